#pragma once
// A Lua state as scripts get it: the standard libraries with the daemon's
// changes, and the registry entries of the runtime and of program coroutines.
#include <lua.hpp>

namespace kv::lua {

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

} // namespace kv::lua
