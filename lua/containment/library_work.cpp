#include "lua/containment/library_work.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/memory_limit.hpp"

namespace kv::lua {

namespace {

// Lua refuses to push more values than its stack holds (LUAI_MAXSTACK): a
// call asked for more fails at once, before any work.
constexpr long double most_pushed_values = 1'000'000;

// A price in units, however large the counts that gave it: past the budget
// it only has to raise.
long long units(long double price)
{
    constexpr long double ceiling = 4.0L * instruction_budget;
    if (!(price > 0))
        return 0;
    return price >= ceiling ? static_cast<long long>(ceiling) : static_cast<long long>(std::ceil(price));
}

long double bytes_price(long double bytes)
{
    return bytes / scanned_bytes_per_unit;
}

long double values_price(long double values)
{
    return values * value_price;
}

// Values pushed onto the stack: a count Lua refuses costs nothing.
long double pushed_price(long double values)
{
    return values < most_pushed_values ? values_price(values) : 0;
}

// The integer argument at `index`, or `absent` when there is none; false
// when it is not an integer (the library's function then raises its error).
bool integer_argument(lua_State* L, int index, lua_Integer absent, lua_Integer& value)
{
    if (lua_isnoneornil(L, index)) {
        value = absent;
        return true;
    }
    int is_integer = 0;
    value = lua_tointegerx(L, index, &is_integer);
    return is_integer != 0;
}

// The length of a string argument; 0 for anything else (a number's text is short).
long double string_length(lua_State* L, int index)
{
    return lua_type(L, index) == LUA_TSTRING ? static_cast<long double>(lua_rawlen(L, index)) : 0;
}

// The length the table functions take: a table's, "__len" honoured.
bool table_length(lua_State* L, int index, lua_Integer& length)
{
    if (lua_type(L, index) != LUA_TTABLE)
        return false;
    length = luaL_len(L, index);
    return true;
}

long double arguments_from(lua_State* L, int first)
{
    return lua_gettop(L) >= first ? lua_gettop(L) - first + 1 : 0;
}

// Positions [first, last] of a string of `length` bytes as string.byte and
// the utf8 functions read them (negative counts from the end), clipped to the
// string: the number of bytes between.
long double span(lua_Integer first, lua_Integer last, long double length)
{
    const auto absolute = [length](lua_Integer position) -> long double {
        if (position >= 0)
            return static_cast<long double>(position);
        return -static_cast<long double>(position) > length ? 0 : length + static_cast<long double>(position) + 1;
    };
    const long double from = std::max<long double>(absolute(first), 1);
    const long double to = std::min(absolute(last), length);
    return to >= from ? to - from + 1 : 0;
}

// The number of integers from `first` to `last`.
long double range(lua_Integer first, lua_Integer last)
{
    return last >= first ? static_cast<long double>(last) - static_cast<long double>(first) + 1 : 0;
}

long double heap_bytes(lua_State* L)
{
    return static_cast<long double>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0);
}

// ---------------------------------------------------------------------------
// Prices, read from the arguments before the call: 0 where the arguments are
// wrong (the library's function raises its own error then).

// string.byte(s [, i [, j]]), utf8.codepoint(s [, i [, j]])
long double byte_values(lua_State* L)
{
    lua_Integer first = 0, last = 0;
    if (!integer_argument(L, 2, 1, first) || !integer_argument(L, 3, first, last))
        return 0;
    return pushed_price(span(first, last, string_length(L, 1)));
}

// string.char(...), table.pack(...), utf8.char(...)
long double each_argument(lua_State* L)
{
    return values_price(arguments_from(L, 1));
}

// string.rep(s, n [, sep]): a copy per repetition, short ones dearer per
// byte than their allocation pays; copies of nothing cost the same. A result
// past the memory limit is refused before any copy.
long double repetitions(lua_State* L)
{
    lua_Integer count = 0;
    if (!integer_argument(L, 2, 0, count))
        return 0;
    const long double bytes = static_cast<long double>(count) * (string_length(L, 1) + string_length(L, 3));
    return bytes <= static_cast<long double>(memory_limit) ? static_cast<long double>(count) : 0;
}

// string.upper, lower, reverse; utf8.offset walks the string too.
long double whole_string(lua_State* L)
{
    return bytes_price(string_length(L, 1));
}

// string.format(fmt, ...), string.pack(fmt, ...)
long double format_and_values(lua_State* L)
{
    return bytes_price(string_length(L, 1)) + values_price(arguments_from(L, 2));
}

// string.packsize(fmt)
long double format_only(lua_State* L)
{
    return bytes_price(string_length(L, 1));
}

// string.unpack(fmt, s [, pos]): each option may push a value; "z" scans
// the data for its end.
long double unpacked(lua_State* L)
{
    std::size_t size = 0;
    const char* format = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &size) : nullptr;
    const bool scans = format != nullptr && std::memchr(format, 'z', size) != nullptr;
    return values_price(static_cast<long double>(size)) + (scans ? bytes_price(string_length(L, 2)) : 0);
}

// utf8.len(s [, i [, j]])
long double decoded_bytes(lua_State* L)
{
    lua_Integer first = 0, last = 0;
    if (!integer_argument(L, 2, 1, first) || !integer_argument(L, 3, -1, last))
        return 0;
    return bytes_price(span(first, last, string_length(L, 1)));
}

// table.concat(t [, sep [, i [, j]]])
long double concatenated(lua_State* L)
{
    lua_Integer length = 0, first = 0, last = 0;
    if (lua_isnoneornil(L, 4) && !table_length(L, 1, length))
        return 0;
    if (!integer_argument(L, 3, 1, first) || !integer_argument(L, 4, length, last))
        return 0;
    return values_price(range(first, last));
}

// table.insert(t, [pos,] value): a position moves the elements after it up.
long double inserted(lua_State* L)
{
    lua_Integer length = 0, position = 0;
    if (lua_gettop(L) != 3 || !table_length(L, 1, length) || !integer_argument(L, 2, 0, position))
        return 0;
    return values_price(range(position, length));
}

// table.remove(t [, pos]): the elements after the position move down.
long double removed(lua_State* L)
{
    lua_Integer length = 0, position = 0;
    if (!table_length(L, 1, length) || !integer_argument(L, 2, length, position))
        return 0;
    return values_price(range(position, length));
}

// table.move(a1, f, e, t [, a2])
long double moved(lua_State* L)
{
    lua_Integer first = 0, last = 0;
    if (!integer_argument(L, 2, 0, first) || !integer_argument(L, 3, 0, last))
        return 0;
    return values_price(range(first, last));
}

// table.unpack(t [, i [, j]])
long double unpacked_values(lua_State* L)
{
    lua_Integer length = 0, first = 0, last = 0;
    if (lua_isnoneornil(L, 3)) {
        if (lua_type(L, 1) == LUA_TSTRING)
            length = static_cast<lua_Integer>(lua_rawlen(L, 1));
        else if (!table_length(L, 1, length))
            return 0;
    }
    if (!integer_argument(L, 2, 1, first) || !integer_argument(L, 3, length, last))
        return 0;
    return pushed_price(range(first, last));
}

// table.sort(t [, comp]): a comparator's own work is counted as it runs.
long double sorted(lua_State* L)
{
    lua_Integer length = 0;
    if (!table_length(L, 1, length) || length < 2 || length >= INT_MAX)
        return 0;
    const long double n = static_cast<long double>(length);
    return values_price(n * std::ceil(std::log2(n)));
}

// collectgarbage(opt [, arg]): a full collection or a step walks the heap.
// The parameters are kept where collection stays paid by allocation.
long double collection(lua_State* L)
{
    const char* option = luaL_optstring(L, 1, "collect");
    lua_Integer value = 0;
    if (std::strcmp(option, "collect") == 0 || std::strcmp(option, "step") == 0)
        return heap_bytes(L) / collected_bytes_per_unit;
    if (std::strcmp(option, "setpause") == 0 && integer_argument(L, 2, 0, value) && value < least_collector_pause) {
        lua_pushinteger(L, least_collector_pause);
        lua_replace(L, 2);
    }
    if (std::strcmp(option, "setstepmul") == 0 && integer_argument(L, 2, 0, value)
        && value > largest_collector_step_multiplier) {
        lua_pushinteger(L, largest_collector_step_multiplier);
        lua_replace(L, 2);
    }
    return 0;
}

// tonumber(s [, base]) reads the whole text.
long double number_text(lua_State* L)
{
    return bytes_price(string_length(L, 1));
}

// select(n, ...): the values from n on are its results.
long double selected(lua_State* L)
{
    lua_Integer n = 0;
    if (lua_type(L, 1) == LUA_TSTRING || !integer_argument(L, 1, 0, n))
        return 0;
    const long double given = arguments_from(L, 2);
    const long double results = n < 0 ? -static_cast<long double>(n) : given - static_cast<long double>(n) + 1;
    return values_price(std::min(std::max<long double>(results, 0), given));
}

// print(...), io.write(...): every value converted and written.
long double written_from(lua_State* L, int first)
{
    long double price = values_price(arguments_from(L, first));
    for (int i = first; i <= lua_gettop(L); ++i)
        price += bytes_price(string_length(L, i));
    return price;
}

long double written(lua_State* L)
{
    return written_from(L, 1);
}

// file:write(...): the file is the first argument.
long double written_to_file(lua_State* L)
{
    return written_from(L, 2);
}

// os.date([format [, time]]): a conversion per character at most.
long double date_format(lua_State* L)
{
    return values_price(string_length(L, 1));
}

// ---------------------------------------------------------------------------

using price_t = long double (*)(lua_State*);

// Upvalue 1: the library's own function, run in this frame.
template <price_t price>
int charged(lua_State* L)
{
    charge_budget(L, units(price(L)));
    return lua_tocfunction(L, lua_upvalueindex(1))(L);
}

} // namespace

void charge_copied_value(lua_State* L, std::size_t bytes)
{
    charge_budget(L, units(values_price(1) + bytes_price(static_cast<long double>(bytes))));
}

std::span<const charged_function_t> charged_functions()
{
    static const charged_function_t functions[] = {
        {nullptr, "collectgarbage", charged<collection>},
        {nullptr, "tonumber", charged<number_text>},
        {nullptr, "select", charged<selected>},
        {nullptr, "print", charged<written>},
        {"string", "byte", charged<byte_values>},
        {"string", "char", charged<each_argument>},
        {"string", "rep", charged<repetitions>},
        {"string", "upper", charged<whole_string>},
        {"string", "lower", charged<whole_string>},
        {"string", "reverse", charged<whole_string>},
        {"string", "format", charged<format_and_values>},
        {"string", "pack", charged<format_and_values>},
        {"string", "packsize", charged<format_only>},
        {"string", "unpack", charged<unpacked>},
        {"table", "concat", charged<concatenated>},
        {"table", "insert", charged<inserted>},
        {"table", "remove", charged<removed>},
        {"table", "move", charged<moved>},
        {"table", "pack", charged<each_argument>},
        {"table", "unpack", charged<unpacked_values>},
        {"table", "sort", charged<sorted>},
        {"utf8", "char", charged<each_argument>},
        {"utf8", "codepoint", charged<byte_values>},
        {"utf8", "len", charged<decoded_bytes>},
        {"utf8", "offset", charged<whole_string>},
        {"os", "date", charged<date_format>},
        {"io", "write", charged<written>},
        {"file", "write", charged<written_to_file>},
    };
    return functions;
}

} // namespace kv::lua
