#pragma once
// A Lua state as scripts get it: the standard libraries with the daemon's
// changes, the registry entries of the runtime and of program coroutines,
// and the modules a hook calls, made in one order by open_hook_state.
#include <lua.hpp>

namespace boost::asio {
class io_context;
}

namespace fw::lua::intercept {
class process_finder_t;
}

namespace kv::lua {

namespace lookup {
class delegate_t;
}

// Opens the standard libraries as scripts get them (the table of changes in
// script_state.cpp): binary chunks checked on every load path, no
// finalizers, the files io opens watched (closed even when Lua skips their
// finalizer), the daemon's own pattern functions, a coroutine.resume and
// wrap that do not resume threads the daemon holds (coroutine_library.hpp),
// an os.exit that raises an error instead of ending the process, and the
// work of library functions charged to the run's budget (library_work.hpp).
void open_libraries(lua_State* L);

// Creates the runtime's registry entries; after open_libraries, before any module.
void init_registry(lua_State* L);

// Makes a new state (given empty, as new_state or new_limited_state give
// it) the state a hook gets: open_libraries, init_registry, coroutine.make,
// the module morva on io, the hook session's entries with process_finder,
// and morva.lookup asking lookups. Each step needs the entries of those
// before it. process_finder and lookups may be null: a process lookup or a
// morva.lookup call then fails with a Lua error ("No process finder is set",
// "No lookup delegate is set"). io, the finder and lookups must outlive the
// state.
void open_hook_state(lua_State* L, boost::asio::io_context& io, fw::lua::intercept::process_finder_t* process_finder,
                     lookup::delegate_t* lookups);

} // namespace kv::lua
