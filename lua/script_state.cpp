#include "lua/script_state.hpp"

#include "lua/containment/chunk_loading.hpp"
#include "lua/containment/file_handles.hpp"
#include "lua/containment/finalizer_guard.hpp"
#include "lua/containment/library_work.hpp"
#include "lua/containment/string_patterns.hpp"
#include "lua/core/registry.hpp"
#include "lua/core/runtime.hpp"
#include "lua/coroutines/coroutine.hpp"
#include "lua/coroutines/coroutine_library.hpp"

namespace kv::lua {

namespace {

// Ending the process from a hook would skip the daemon's clean-up: its
// rules, route and state file would stay behind.
int refuse_exit(lua_State* L)
{
    return luaL_error(L, "os.exit is not allowed in a hook");
}

} // namespace

void open_libraries(lua_State* L)
{
    luaL_openlibs(L);
    check_every_chunk_loaded(L);
    refuse_script_finalizers(L);
    watch_file_handles(L);
    register_string_patterns(L);
    replace_coroutine_resume(L);
    // The library table is the one package.loaded holds too.
    if (lua_getglobal(L, "os") == LUA_TTABLE) {
        lua_pushcfunction(L, refuse_exit);
        lua_setfield(L, -2, "exit");
    }
    lua_pop(L, 1);
    charge_library_work(L);
}

void init_registry(lua_State* L)
{
    init_runtime_registry(L);

    push_coroutine_tag(L);
    set_registry(L, registry_key::coroutine_tag);

    lua_pushlightuserdata(L, nullptr);
    set_registry(L, registry_key::coroutine);

    lua_newtable(L);
    set_registry(L, registry_key::coroutine_environment);
}

} // namespace kv::lua
