#include "lua/binding/native_errors.hpp"

#include <cstdlib>
#include <utility>

#include "lua/binding/registry.hpp"
#include "lua/binding/registry_keys.hpp"
#include "lua/containment/userdata_owners.hpp"

namespace kv::lua {

void push_exception(lua_State* L, std::exception_ptr e)
{
    push_holder(L, registry_key::exception_ptr_metatable, std::move(e));
}

const std::exception_ptr* test_exception(lua_State* L, int index)
{
    return static_cast<const std::exception_ptr*>(luaL_testudata(L, index, registry_key::exception_ptr_metatable));
}

void raise_error(lua_State* L, const std::string& text)
{
    // luaL_error, without cutting the text at a zero byte
    luaL_where(L, 1);
    lua_pushlstring(L, text.data(), text.size());
    lua_concat(L, 2);
    lua_error(L);
    std::abort(); // not reached: a Lua error unwinds
}

} // namespace kv::lua
