#include "lua/script_state.hpp"

#include <stdexcept>
#include <string>

#include "lua/binding/registry.hpp"
#include "lua/binding/runtime.hpp"
#include "lua/containment/chunk_loading.hpp"
#include "lua/containment/file_handles.hpp"
#include "lua/containment/finalizer_guard.hpp"
#include "lua/containment/library_handles.hpp"
#include "lua/containment/library_own.hpp"
#include "lua/containment/library_work.hpp"
#include "lua/containment/string_patterns.hpp"
#include "lua/coroutines/coroutine.hpp"
#include "lua/coroutines/coroutine_library.hpp"
#include "lua/coroutines/coroutine_make.hpp"
#include "lua/coroutines/spare_threads.hpp"
#include "lua/coroutines/thread_marks.hpp"
#include "lua/intercept/intercept_driver.hpp"
#include "lua/modules/lookup.hpp"
#include "lua/modules/morva.hpp"

namespace kv::lua {

namespace {

// Ending the process from a hook would skip the daemon's clean-up: its
// rules, route and state file would stay behind.
int refuse_exit(lua_State* L)
{
    return luaL_error(L, "os.exit is not allowed in a hook");
}

// A function of the standard libraries that scripts get from the daemon.
struct library_change_t {
    const char* library; // the global library table, null for the basic functions
    const char* name;
    lua_CFunction function;
    // The daemon's function runs the library's own (library_own.hpp) in its frame.
    bool wraps_own;
};

// What scripts see of the standard library where it is not Lua's own.
const library_change_t library_changes[] = {
    // Every chunk loaded is checked first: Lua does not verify bytecode.
    {nullptr, "load", checked_load, false},
    {nullptr, "loadfile", checked_loadfile, false},
    {nullptr, "dofile", checked_dofile, false},
    // No finalizers: Lua runs them from wherever its collector steps, outside the budget.
    {nullptr, "setmetatable", guarded_setmetatable, false},
    {"debug", "setmetatable", guarded_debug_setmetatable, false},
    // The files a script opens are closed even when Lua skips their finalizer.
    {"io", "open", watching_opener, true},
    {"io", "tmpfile", watching_opener, true},
    {"io", "popen", watching_opener, true},
    {"io", "lines", watching_opener_by_name, true},
    {"io", "input", watching_opener_by_name, true},
    {"io", "output", watching_opener_by_name, true},
    // The daemon's own pattern functions, whose matching work the budget pays.
    {"string", "find", string_find, false},
    {"string", "match", string_match, false},
    {"string", "gmatch", string_gmatch, false},
    {"string", "gsub", string_gsub, false},
    // A script's coroutines do not resume the threads the daemon holds.
    {"coroutine", "resume", script_resume, false},
    {"coroutine", "wrap", script_wrap, false},
    // A thread a script may keep is never handed to another coroutine.
    {"coroutine", "running", script_running, false},
    // A hook cannot end the daemon.
    {"os", "exit", refuse_exit, false},
};

// Pushes the table a change applies to: a library table (the one
// package.loaded holds too), the global table, or the methods of io's files.
void push_library(lua_State* L, const char* library)
{
    int type = LUA_TNIL;
    if (library == nullptr)
        type = lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    else if (std::string(library) == "file") {
        luaL_getmetatable(L, LUA_FILEHANDLE);
        type = lua_getfield(L, -1, "__index");
        lua_remove(L, -2);
    } else
        type = lua_getglobal(L, library);
    if (type != LUA_TTABLE)
        throw std::runtime_error("The " + std::string(library != nullptr ? library : "base") + " library is not loaded");
}

// Sets name in the table on top to function, over the library's own
// function when it wraps it. Only the library's own can be wrapped: a
// function the daemon replaced charges its own work.
void set_function(lua_State* L, const char* name, lua_CFunction function, bool wraps_own)
{
    if (wraps_own) {
        lua_getfield(L, -1, name);
        const lua_CFunction own = lua_tocfunction(L, -1);
        if (own == nullptr || lua_getupvalue(L, -1, 1) != nullptr)
            throw std::logic_error(std::string("Cannot wrap ") + name + ", which is not the library's own");
        lua_pop(L, 1);
        push_wrapper(L, function, own);
    } else
        lua_pushcfunction(L, function);
    lua_setfield(L, -2, name);
}

} // namespace

void open_libraries(lua_State* L)
{
    lua_checkstack(L, 4);
    luaL_openlibs(L);
    // The order: what moves a library's functions first, then the
    // replacements, then the charges of the library functions still Lua's
    // own, which wrap them.
    clear_thread_marks(L);
    protect_file_handles(L);
    take_library_unloading(L);
    for (const auto& change : library_changes) {
        push_library(L, change.library);
        set_function(L, change.name, change.function, change.wraps_own);
        lua_pop(L, 1);
    }
    check_lua_searcher(L);
    for (const auto& charged : charged_functions()) {
        push_library(L, charged.library);
        set_function(L, charged.name, charged.wrapper, true);
        lua_pop(L, 1);
    }
}

void init_registry(lua_State* L)
{
    init_runtime_registry(L);

    push_coroutine_tag(L);
    set_registry(L, registry_key::coroutine_tag);

    lua_newtable(L);
    set_registry(L, registry_key::coroutine_environment);

    init_spare_threads(L);
}

void open_hook_state(lua_State* L, boost::asio::io_context& io, fw::lua::intercept::process_finder_t* process_finder,
                     lookup::delegate_t* lookups)
{
    open_libraries(L);
    init_registry(L);
    register_coroutine_make(L);
    morva::init_registry(L, io);
    morva::register_module(L);
    fw::lua::intercept::register_intercept_module(L, process_finder);
    lookup::set_delegate(L, lookups);
    lookup::register_module(L);
}

} // namespace kv::lua
