#pragma once
// The library's own functions that the daemon's wrappers run in their frame
// (to price their work, to watch the files they open). They are kept here,
// natively, and a wrapper's upvalue holds only the index of its own: the
// debug library hands scripts every upvalue, and an own function called
// directly would skip its price (an own string.rep of 2^50 empty strings
// holds the event loop inside one call, which the clock cannot stop).
//
// The index keeps the own functions from being read, not from being swapped:
// debug.setupvalue can give a wrapper the index of another own function,
// which then runs at the wrapper's price. Writing through the debug library
// is beyond the line the hook guide draws (HOOKS.md, "The debug library"):
// the daemon does not defend against it.
#include <lua.hpp>

namespace kv::lua {

// Pushes `function` as a closure over the library's own function `own`,
// which it finds with library_own.
void push_wrapper(lua_State* L, lua_CFunction function, lua_CFunction own);

// The own function of the wrapper that runs now (a Lua error when its
// upvalue names none).
lua_CFunction library_own(lua_State* L);

} // namespace kv::lua
