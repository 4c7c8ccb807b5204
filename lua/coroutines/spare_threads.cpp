#include "lua/coroutines/spare_threads.hpp"

#include "lua/binding/registry_keys.hpp"

namespace kv::lua {

namespace {

// Enough for the sessions that end while others wait; more would only hold memory.
constexpr int room = 16;

// Pushes the table, or nothing and returns false in a state without one.
// lua_getfield on the registry, which has no metatable, finds the interned
// key: it allocates nothing and steps no collection, unlike lua_pushstring.
bool push_table(lua_State* L) noexcept
{
    if (lua_getfield(L, LUA_REGISTRYINDEX, registry_key::spare_threads) == LUA_TTABLE)
        return true;
    lua_pop(L, 1);
    return false;
}

} // namespace

bool idle_thread(lua_State* T) noexcept
{
    lua_Debug frame;
    return lua_status(T) == LUA_OK && lua_gettop(T) == 0 && lua_getstack(T, 0, &frame) == 0;
}

void init_spare_threads(lua_State* L)
{
    lua_createtable(L, room, 0);
    set_registry(L, registry_key::spare_threads);
}

registry_ref_t take_spare_thread(lua_State* L)
{
    if (!lua_checkstack(L, 2) || !push_table(L))
        return {};
    const auto count = static_cast<lua_Integer>(lua_rawlen(L, -1));
    if (count == 0) {
        lua_pop(L, 1);
        return {};
    }
    lua_rawgeti(L, -1, count);
    const bool is_ref = lua_isinteger(L, -1);
    const auto ref = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_rawseti(L, -2, count);
    lua_pop(L, 1);
    // The registry is within a script's reach (debug.getregistry): only an
    // idle thread is taken, whatever a script put there.
    if (!is_ref)
        return {};
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_State* const T = lua_tothread(L, -1);
    if (T == nullptr || T == L || !idle_thread(T)) {
        lua_pop(L, 1);
        return {};
    }
    return registry_ref_t::adopt(main_state(L), ref);
}

bool keep_spare_thread(registry_ref_t& thread) noexcept
{
    lua_State* const main = thread.state();
    if (main == nullptr || !lua_checkstack(main, 2) || !push_table(main))
        return false;
    // The table's array part has its room from the start: a store there
    // allocates nothing.
    const auto count = static_cast<lua_Integer>(lua_rawlen(main, -1));
    if (count >= room) {
        lua_pop(main, 1);
        return false;
    }
    lua_pushinteger(main, thread.release());
    lua_rawseti(main, -2, count + 1);
    lua_pop(main, 1);
    return true;
}

int drop_spare_threads(lua_State* L) noexcept
{
    if (!lua_checkstack(L, 2) || !push_table(L))
        return 0;
    const auto kept = static_cast<lua_Integer>(lua_rawlen(L, -1));
    for (auto count = kept; count > 0; --count) {
        lua_rawgeti(L, -1, count);
        luaL_unref(L, LUA_REGISTRYINDEX, static_cast<int>(lua_tointeger(L, -1)));
        lua_pop(L, 1);
        lua_pushnil(L);
        lua_rawseti(L, -2, count);
    }
    lua_pop(L, 1);
    return static_cast<int>(kept);
}

} // namespace kv::lua
