#include "lua/containment/library_work.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/library_own.hpp"
#include "lua/containment/memory_limit.hpp"
#include "lua/containment/string_patterns.hpp"

namespace kv::lua {

namespace {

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

// ---------------------------------------------------------------------------
// Arguments as the library reads them. Each price below asks what the
// library's own function checks before it starts working, and is 0 where
// that refuses the call: the library's function then raises its own error,
// and a pcall in the script catches it as it would in Lua.

// The integer argument at `index`, or `absent` when there is none; false
// when it is not an integer.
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

bool required_integer(lua_State* L, int index, lua_Integer& value)
{
    return !lua_isnone(L, index) && integer_argument(L, index, 0, value);
}

// The length of a string argument; 0 for anything else (a number's text is short).
long double string_length(lua_State* L, int index)
{
    return lua_type(L, index) == LUA_TSTRING ? static_cast<long double>(lua_rawlen(L, index)) : 0;
}

// A string argument, or a number, which the library reads as its text: its
// length. The number is measured on a copy, so the argument stays as given.
bool text_argument(lua_State* L, int index, std::size_t& length)
{
    if (lua_type(L, index) == LUA_TSTRING) {
        length = lua_rawlen(L, index);
        return true;
    }
    if (lua_type(L, index) != LUA_TNUMBER)
        return false;
    lua_pushvalue(L, index);
    lua_tolstring(L, -1, &length);
    lua_pop(L, 1);
    return true;
}

bool optional_text(lua_State* L, int index, std::size_t& length)
{
    length = 0;
    return lua_isnoneornil(L, index) || text_argument(L, index, length);
}


// What the table functions need of a value that is not a table: a metatable
// with these fields.
enum table_use_t : unsigned { reads = 1, writes = 2, measured = 4 };

bool table_like(lua_State* L, int index, unsigned use)
{
    if (lua_type(L, index) == LUA_TTABLE)
        return true;
    if (lua_getmetatable(L, index) == 0)
        return false;
    bool has_all = true;
    const std::pair<table_use_t, const char*> fields[] = {
        {reads, "__index"}, {writes, "__newindex"}, {measured, "__len"}};
    for (const auto& [needed, field] : fields) {
        if (has_all && (use & needed) != 0) {
            lua_pushstring(L, field);
            has_all = lua_rawget(L, -2) != LUA_TNIL;
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    return has_all;
}

// The length a table function reads, "__len" honoured (the library calls it
// again when it runs).
bool table_length(lua_State* L, int index, unsigned use, lua_Integer& length)
{
    if (!table_like(L, index, use | measured))
        return false;
    length = luaL_len(L, index);
    return true;
}

// Lua's length of any value that has one.
bool any_length(lua_State* L, int index, lua_Integer& length)
{
    if (lua_type(L, index) == LUA_TSTRING) {
        length = static_cast<lua_Integer>(lua_rawlen(L, index));
        return true;
    }
    if (lua_type(L, index) != LUA_TTABLE && luaL_getmetafield(L, index, "__len") == LUA_TNIL)
        return false;
    if (lua_type(L, index) != LUA_TTABLE)
        lua_pop(L, 1);
    length = luaL_len(L, index);
    return true;
}

// Whether t[i] can be read at all: Lua fails at the first read otherwise.
bool indexable(lua_State* L, int index)
{
    if (lua_type(L, index) == LUA_TTABLE)
        return true;
    if (luaL_getmetafield(L, index, "__index") == LUA_TNIL)
        return false;
    lua_pop(L, 1);
    return true;
}

// What the library's `(int)` of an integer argument gives (the low 32 bits,
// as the compilers that build Lua here convert).
int library_int(lua_Integer value)
{
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<lua_Unsigned>(value)));
}

long double arguments_from(lua_State* L, int first)
{
    return lua_gettop(L) >= first ? lua_gettop(L) - first + 1 : 0;
}

// `count` values to push: Lua refuses a count past an int or past what its
// stack can still hold. The same check as the library's own, on the same
// stack, which it grows as the library would.
long double pushed_price(lua_State* L, lua_Unsigned count)
{
    if (count == 0 || count > static_cast<lua_Unsigned>(INT_MAX) || lua_checkstack(L, static_cast<int>(count)) == 0)
        return 0;
    return values_price(static_cast<long double>(count));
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
// Prices, read from the arguments before the call.

// (s [, i [, j]]) of string.byte and utf8.codepoint: false where Lua refuses
// the arguments; j defaults to i.
bool range_arguments(lua_State* L, std::size_t& length, lua_Integer& first, lua_Integer& last)
{
    if (!text_argument(L, 1, length) || !integer_argument(L, 2, 1, first))
        return false;
    first = relative_position(first, length);
    if (!integer_argument(L, 3, first, last))
        return false;
    last = relative_position(last, length);
    return true;
}

// string.byte(s [, i [, j]]): the range is clipped to the string.
long double byte_values(lua_State* L)
{
    std::size_t length = 0;
    lua_Integer first = 0, last = 0;
    if (!range_arguments(L, length, first, last))
        return 0;
    first = std::max<lua_Integer>(first, 1);
    last = std::min<lua_Integer>(last, static_cast<lua_Integer>(length));
    return first <= last ? pushed_price(L, static_cast<lua_Unsigned>(last - first) + 1) : 0;
}

// utf8.codepoint(s [, i [, j]]): a range past the string is refused.
long double code_points(lua_State* L)
{
    std::size_t length = 0;
    lua_Integer first = 0, last = 0;
    if (!range_arguments(L, length, first, last))
        return 0;
    if (first < 1 || last > static_cast<lua_Integer>(length) || first > last)
        return 0;
    return pushed_price(L, static_cast<lua_Unsigned>(last - first) + 1);
}

// table.pack(...)
long double each_argument(lua_State* L)
{
    return values_price(arguments_from(L, 1));
}

// string.char(...), utf8.char(...): every argument a code up to `largest`.
template <lua_Unsigned largest>
long double codes(lua_State* L)
{
    for (int i = 1; i <= lua_gettop(L); ++i) {
        lua_Integer code = 0;
        if (!required_integer(L, i, code) || static_cast<lua_Unsigned>(code) > largest)
            return 0;
    }
    return each_argument(L);
}

// string.rep(s, n [, sep]): a copy per repetition, short ones dearer per
// byte than their allocation pays; copies of nothing cost the same. A result
// past the memory limit is refused before any copy.
long double repetitions(lua_State* L)
{
    std::size_t length = 0, separator = 0;
    lua_Integer count = 0;
    if (!text_argument(L, 1, length) || !required_integer(L, 2, count) || !optional_text(L, 3, separator)
        || count <= 0)
        return 0;
    const long double bytes = static_cast<long double>(count) * (static_cast<long double>(length) + separator);
    return bytes <= static_cast<long double>(memory_limit) ? static_cast<long double>(count) : 0;
}

// string.upper, lower, reverse
long double whole_string(lua_State* L)
{
    return bytes_price(string_length(L, 1));
}

// utf8.offset(s, n [, i]): the position must be in the string, and not
// inside a character unless n is 0.
long double offset_walk(lua_State* L)
{
    std::size_t length = 0;
    lua_Integer n = 0, position = 0;
    if (!text_argument(L, 1, length) || !required_integer(L, 2, n))
        return 0;
    if (!integer_argument(L, 3, n >= 0 ? 1 : static_cast<lua_Integer>(length) + 1, position))
        return 0;
    position = relative_position(position, length);
    if (position < 1 || position - 1 > static_cast<lua_Integer>(length))
        return 0;
    if (n != 0 && lua_type(L, 1) == LUA_TSTRING) {
        const auto byte = static_cast<unsigned char>(lua_tostring(L, 1)[position - 1]);
        if ((byte & 0xC0) == 0x80)
            return 0;
    }
    return bytes_price(static_cast<long double>(length));
}

// string.format(fmt, ...), string.pack(fmt, ...): the format is checked as
// it is read, so a call refused at a later option pays for it all.
long double format_and_values(lua_State* L)
{
    std::size_t format = 0;
    if (!text_argument(L, 1, format))
        return 0;
    return bytes_price(static_cast<long double>(format)) + values_price(arguments_from(L, 2));
}

// string.packsize(fmt)
long double format_only(lua_State* L)
{
    return bytes_price(string_length(L, 1));
}

// string.unpack(fmt, s [, pos]): each option may push a value; "z" scans
// the data for its end. The position must be in the data or just past it.
long double unpacked(lua_State* L)
{
    std::size_t format = 0, data = 0;
    lua_Integer position = 0;
    if (!text_argument(L, 1, format) || !text_argument(L, 2, data) || !integer_argument(L, 3, 1, position))
        return 0;
    if (static_cast<std::size_t>(relative_position(position, data)) - 1 > data)
        return 0;
    const bool scans = lua_type(L, 1) == LUA_TSTRING && std::memchr(lua_tostring(L, 1), 'z', format) != nullptr;
    return values_price(static_cast<long double>(format)) + (scans ? bytes_price(static_cast<long double>(data)) : 0);
}

// utf8.len(s [, i [, j]]): both ends must be in the string.
long double decoded_bytes(lua_State* L)
{
    std::size_t length = 0;
    lua_Integer first = 0, last = 0;
    if (!text_argument(L, 1, length) || !integer_argument(L, 2, 1, first) || !integer_argument(L, 3, -1, last))
        return 0;
    first = relative_position(first, length);
    last = relative_position(last, length);
    if (first < 1 || first - 1 > static_cast<lua_Integer>(length) || last > static_cast<lua_Integer>(length))
        return 0;
    return bytes_price(range(first, last));
}

// Of table.concat over a table that reads its values raw: the values from
// `first` on that it joins before one it refuses (no string, no number).
// Counted no further than the budget can pay for.
long double joined_values(lua_State* L, lua_Integer first, lua_Integer last)
{
    constexpr lua_Unsigned most_counted = instruction_budget / value_price + 1;
    const lua_Unsigned span = static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(first);
    lua_Unsigned joined = 0;
    while (joined < most_counted) {
        const auto key = static_cast<lua_Integer>(static_cast<lua_Unsigned>(first) + joined);
        const int type = lua_rawgeti(L, 1, key);
        lua_pop(L, 1);
        if (type != LUA_TSTRING && type != LUA_TNUMBER)
            return values_price(static_cast<long double>(joined));
        if (joined == span)
            break;
        ++joined;
    }
    return values_price(range(first, last));
}

// table.concat(t [, sep [, i [, j]]]): the values are checked as they are
// joined; where the table reads them raw, the price stops at the first it
// refuses, as the join does.
long double concatenated(lua_State* L)
{
    lua_Integer length = 0, first = 0, last = 0;
    std::size_t separator = 0;
    if (!table_like(L, 1, reads | measured))
        return 0;
    if (lua_isnoneornil(L, 4) && !table_length(L, 1, reads, length))
        return 0;
    if (!optional_text(L, 2, separator) || !integer_argument(L, 3, 1, first) || !integer_argument(L, 4, length, last)
        || first > last)
        return 0;
    if (lua_type(L, 1) == LUA_TTABLE) {
        if (luaL_getmetafield(L, 1, "__index") == LUA_TNIL)
            return joined_values(L, first, last);
        lua_pop(L, 1);
    }
    return values_price(range(first, last));
}

// table.insert(t, [pos,] value): a position moves the elements after it up.
long double inserted(lua_State* L)
{
    lua_Integer length = 0, position = 0;
    if (lua_gettop(L) != 3 || !table_length(L, 1, reads | writes, length) || !required_integer(L, 2, position))
        return 0;
    const auto end = static_cast<lua_Integer>(static_cast<lua_Unsigned>(length) + 1);
    if (position < 1 || position > end)
        return 0;
    return values_price(range(position, length));
}

// table.remove(t [, pos]): the elements after the position move down. A
// position given must be in the table or just past it.
long double removed(lua_State* L)
{
    lua_Integer length = 0, position = 0;
    if (!table_length(L, 1, reads | writes, length) || !integer_argument(L, 2, length, position))
        return 0;
    const auto end = static_cast<lua_Integer>(static_cast<lua_Unsigned>(length) + 1);
    if (position != length && (position < 1 || position > end))
        return 0;
    return values_price(range(position, length));
}

// table.move(a1, f, e, t [, a2]): a range that would run past the integers,
// at either end, is refused.
long double moved(lua_State* L)
{
    lua_Integer first = 0, last = 0, to = 0;
    if (!required_integer(L, 2, first) || !required_integer(L, 3, last) || !required_integer(L, 4, to))
        return 0;
    const int destination = lua_isnoneornil(L, 5) ? 1 : 5;
    if (!table_like(L, 1, reads) || !table_like(L, destination, writes) || last < first)
        return 0;
    if (first <= 0 && last >= LUA_MAXINTEGER + first)
        return 0;
    const lua_Integer count = last - first + 1;
    if (to > LUA_MAXINTEGER - count + 1)
        return 0;
    return values_price(static_cast<long double>(count));
}

// table.unpack(t [, i [, j]])
long double unpacked_values(lua_State* L)
{
    lua_Integer first = 0, last = 0;
    if (!integer_argument(L, 2, 1, first))
        return 0;
    if (lua_isnoneornil(L, 3) ? !any_length(L, 1, last) : !required_integer(L, 3, last))
        return 0;
    if (first > last || !indexable(L, 1))
        return 0;
    return pushed_price(L, static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(first) + 1);
}

// table.sort(t [, comp]): a comparator's own work is counted as it runs.
long double sorted(lua_State* L)
{
    lua_Integer length = 0;
    if (!table_length(L, 1, reads | writes, length) || length < 2 || length >= INT_MAX)
        return 0;
    if (!lua_isnoneornil(L, 2) && lua_type(L, 2) != LUA_TFUNCTION)
        return 0;
    const long double n = static_cast<long double>(length);
    return values_price(n * std::ceil(std::log2(n)));
}

// collectgarbage(opt [, arg]): a full collection or a step walks the heap.
// The parameters are kept where collection stays paid by allocation.
long double collection(lua_State* L)
{
    const char* option = "collect";
    if (!lua_isnoneornil(L, 1)) {
        if (lua_type(L, 1) != LUA_TSTRING)
            return 0;
        option = lua_tostring(L, 1);
    }
    lua_Integer value = 0;
    if (!integer_argument(L, 2, 0, value))
        return 0;
    if (std::strcmp(option, "collect") == 0 || std::strcmp(option, "step") == 0)
        return heap_bytes(L) / collected_bytes_per_unit;
    // The library keeps (int) of the integer it reads: the bounds hold for
    // that, not for the integer given (2^32 would be a pause of 0). A value
    // left out is 0 to the library, which is past the least pause.
    const int kept = library_int(value);
    const auto bound = [L](int to) {
        lua_settop(L, std::max(lua_gettop(L), 2));
        lua_pushinteger(L, to);
        lua_replace(L, 2);
    };
    if (std::strcmp(option, "setpause") == 0 && kept < least_collector_pause)
        bound(least_collector_pause);
    if (std::strcmp(option, "setstepmul") == 0 && kept > largest_collector_step_multiplier)
        bound(largest_collector_step_multiplier);
    return 0;
}

// tonumber(s [, base]) reads the whole text; in a base, only a string, and
// a base from 2 to 36.
long double number_text(lua_State* L)
{
    if (lua_isnoneornil(L, 2))
        return bytes_price(string_length(L, 1));
    lua_Integer base = 0;
    if (!required_integer(L, 2, base) || lua_type(L, 1) != LUA_TSTRING || base < 2 || base > 36)
        return 0;
    return bytes_price(string_length(L, 1));
}

// select(n, ...): the values from n on are its results; n counts back from
// the end when negative, and must name one of them.
long double selected(lua_State* L)
{
    const lua_Integer given = lua_gettop(L);
    lua_Integer n = 0;
    if (lua_type(L, 1) == LUA_TSTRING && lua_tostring(L, 1)[0] == '#')
        return 0;
    if (!required_integer(L, 1, n))
        return 0;
    if (n < 0)
        n = n < -given ? 0 : given + n;
    else if (n > given)
        n = given;
    return n >= 1 ? values_price(static_cast<long double>(given - n)) : 0;
}

// print(...): every value converted and written.
long double written(lua_State* L)
{
    long double price = values_price(arguments_from(L, 1));
    for (int i = 1; i <= lua_gettop(L); ++i)
        price += bytes_price(string_length(L, i));
    return price;
}

// io.write(...), file:write(...): the strings and numbers from `first` on
// that are written before one that is refused.
long double written_from(lua_State* L, int first)
{
    long double price = 0;
    for (int i = first; i <= lua_gettop(L) && lua_isstring(L, i) != 0; ++i)
        price += values_price(1) + bytes_price(string_length(L, i));
    return price;
}

// A file of io's that is still open.
bool open_file(const luaL_Stream* file)
{
    return file != nullptr && file->closef != nullptr;
}

long double written_to_output(lua_State* L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, "_IO_output");
    const bool open = open_file(static_cast<const luaL_Stream*>(lua_touserdata(L, -1)));
    lua_pop(L, 1);
    return open ? written_from(L, 1) : 0;
}

// file:write(...): the file is the first argument.
long double written_to_file(lua_State* L)
{
    return open_file(static_cast<const luaL_Stream*>(luaL_testudata(L, 1, LUA_FILEHANDLE))) ? written_from(L, 2) : 0;
}

// os.date([format [, time]]): a conversion per character at most. The time
// must be one the calendar functions can convert.
long double date_format(lua_State* L)
{
    std::size_t format = 0;
    if (!optional_text(L, 1, format))
        return 0;
    std::time_t time = std::time(nullptr);
    if (!lua_isnoneornil(L, 2)) {
        lua_Integer given = 0;
        if (!required_integer(L, 2, given))
            return 0;
        time = static_cast<std::time_t>(given);
    }
    std::tm fields {};
    const bool universal = format > 0 && lua_type(L, 1) == LUA_TSTRING && lua_tostring(L, 1)[0] == '!';
    if ((universal ? ::gmtime_r(&time, &fields) : ::localtime_r(&time, &fields)) == nullptr)
        return 0;
    return values_price(string_length(L, 1));
}

// ---------------------------------------------------------------------------

using price_t = long double (*)(lua_State*);

// Runs the library's own function (library_own.hpp) in this frame.
template <price_t price>
int charged(lua_State* L)
{
    const lua_CFunction own = library_own(L);
    charge_budget(L, units(price(L)));
    return own(L);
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
        {"string", "char", charged<codes<UCHAR_MAX>>},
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
        {"utf8", "char", charged<codes<0x10FFFF>>},
        {"utf8", "codepoint", charged<code_points>},
        {"utf8", "len", charged<decoded_bytes>},
        {"utf8", "offset", charged<offset_walk>},
        {"os", "date", charged<date_format>},
        {"io", "write", charged<written_to_output>},
        {"file", "write", charged<written_to_file>},
    };
    return functions;
}

} // namespace kv::lua
