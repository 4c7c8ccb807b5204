#pragma once
// Files a script opens through io are closed even when Lua skips their
// handle's finalizer: every io function that opens one watches the handle's
// userdata (userdata_owners.hpp). When Lua frees a handle still open, its
// file is closed at the next safe point, by the handle's own close function;
// a handle closed already (by the script or its finalizer) is left alone.
#include <lua.hpp>

namespace kv::lua {

// Wrappers of io's functions that open files (io's own, which library_own
// finds, runs in the wrapper's frame, so they behave as Lua's own, argument
// errors included), which watch the handles they open: io.open, io.tmpfile
// and io.popen always open one; io.lines, io.input and io.output only when
// given a name.
int watching_opener(lua_State* L);
int watching_opener_by_name(lua_State* L);

} // namespace kv::lua
