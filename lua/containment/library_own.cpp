#include "lua/containment/library_own.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>

namespace kv::lua {

namespace {

// The library's functions are the same in every state: one table for the
// process, written once per function, read by every call of a wrapper.
constexpr std::size_t most_wrapped = 64;
std::array<std::atomic<lua_CFunction>, most_wrapped> own_functions{};
std::atomic<std::size_t> own_count{0};
std::mutex adding;

std::size_t index_of(lua_CFunction own)
{
    const std::lock_guard lock(adding);
    const std::size_t count = own_count.load();
    for (std::size_t i = 0; i < count; ++i)
        if (own_functions[i].load() == own)
            return i;
    if (count == most_wrapped)
        throw std::logic_error("Too many library functions wrapped");
    own_functions[count].store(own);
    own_count.store(count + 1);
    return count;
}

} // namespace

void push_wrapper(lua_State* L, lua_CFunction function, lua_CFunction own)
{
    lua_pushinteger(L, static_cast<lua_Integer>(index_of(own)));
    lua_pushcclosure(L, function, 1);
}

lua_CFunction library_own(lua_State* L)
{
    int valid = 0;
    const lua_Integer index = lua_tointegerx(L, lua_upvalueindex(1), &valid);
    if (valid == 0 || index < 0 || static_cast<std::size_t>(index) >= own_count.load())
        luaL_error(L, "not a wrapper of the library's own function");
    return own_functions[static_cast<std::size_t>(index)].load();
}

} // namespace kv::lua
