#include "lua/containment/library_handles.hpp"

#include <dlfcn.h>

namespace kv::lua {

namespace {

// Pushes the package library's table of loaded libraries: the registry's one
// table under a raw pointer key. Pushes nothing and returns false without one.
bool push_library_table(lua_State* L)
{
    lua_checkstack(L, 3);
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
        if (lua_type(L, -2) == LUA_TLIGHTUSERDATA && lua_type(L, -1) == LUA_TTABLE) {
            lua_remove(L, -2);
            return true;
        }
        lua_pop(L, 1);
    }
    return false;
}

} // namespace

void take_library_unloading(lua_State* L)
{
    if (!push_library_table(L))
        return;
    if (lua_getmetatable(L, -1)) {
        lua_pushnil(L);
        lua_setfield(L, -2, "__gc");
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

std::vector<void*> loaded_libraries(lua_State* L)
{
    std::vector<void*> handles;
    if (!push_library_table(L))
        return handles;
    // Where the table kept its "__gc", Lua unloads them itself.
    if (luaL_getmetafield(L, -1, "__gc") != LUA_TNIL) {
        lua_pop(L, 2);
        return handles;
    }
    for (lua_Integer i = 1; lua_rawgeti(L, -1, i) != LUA_TNIL; ++i) {
        if (lua_type(L, -1) == LUA_TLIGHTUSERDATA && lua_touserdata(L, -1) != nullptr)
            handles.push_back(lua_touserdata(L, -1));
        lua_pop(L, 1);
    }
    lua_pop(L, 2);
    return handles;
}

void unload_libraries(const std::vector<void*>& handles) noexcept
{
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
        ::dlclose(*it);
}

} // namespace kv::lua
