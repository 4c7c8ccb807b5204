#include "lua/containment/finalizer_guard.hpp"

#include <string_view>

namespace kv::lua {

namespace {

// Raises the argument error when setting the metatable at index 2 on the
// value at index 1 would mark that value for finalization.
void refuse_finalizer(lua_State* L)
{
    const int target = lua_type(L, 1);
    if ((target != LUA_TTABLE && target != LUA_TUSERDATA) || lua_type(L, 2) != LUA_TTABLE)
        return;
    lua_pushliteral(L, "__gc");
    const bool has_gc = lua_rawget(L, 2) != LUA_TNIL;
    lua_pop(L, 1);
    if (has_gc)
        luaL_argerror(L, 2, "'__gc' metamethods are not allowed");
}

// The allocator takes a userdata of the library's buffer metatable for a box
// and frees the buffer it points to (buffer_boxes.hpp): no other userdata
// may get it.
void refuse_buffer_metatable(lua_State* L)
{
    if (lua_type(L, 1) != LUA_TUSERDATA || lua_type(L, 2) != LUA_TTABLE)
        return;
    luaL_getmetatable(L, "LUABOX");
    const bool boxes = lua_rawequal(L, -1, 2);
    lua_pop(L, 1);
    if (boxes)
        luaL_argerror(L, 2, "the metatable of the library's buffers is not allowed");
}

void check_metatable_argument(lua_State* L)
{
    const int type = lua_type(L, 2);
    luaL_argcheck(L, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table expected");
}

} // namespace

// setmetatable(table, metatable or nil) -> table
int guarded_setmetatable(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    check_metatable_argument(L);
    if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL)
        return luaL_error(L, "cannot change a protected metatable");
    refuse_finalizer(L);
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

// debug.setmetatable(value, metatable or nil) -> value
int guarded_debug_setmetatable(lua_State* L)
{
    check_metatable_argument(L);
    refuse_finalizer(L);
    refuse_buffer_metatable(L);
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

// io's file handles carry "__gc" in a metatable getmetatable would hand
// out, whose "__index" (Lua 5.3) is that metatable itself: their methods
// move to a table of their own and the metatable is kept from scripts.
void protect_file_handles(lua_State* L)
{
    if (luaL_getmetatable(L, LUA_FILEHANDLE) != LUA_TTABLE) {
        lua_pop(L, 1);
        return;
    }
    lua_newtable(L);
    lua_pushnil(L);
    while (lua_next(L, -3) != 0) {
        // The methods: every key but the metamethods ("__gc", "__index", "__name", "__tostring").
        if (lua_type(L, -2) == LUA_TSTRING && std::string_view(lua_tostring(L, -2)).substr(0, 2) != "__") {
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_rawset(L, -4);
            // Moved, not copied: what the daemon wraps in the new table is
            // not left in the metatable, which the debug library hands out.
            lua_pushvalue(L, -1);
            lua_pushnil(L);
            lua_rawset(L, -5);
        } else
            lua_pop(L, 1);
    }
    lua_setfield(L, -2, "__index");
    protect_metatable(L);
    lua_pop(L, 1);
}

void protect_metatable(lua_State* L)
{
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "__metatable");
}

} // namespace kv::lua
