#pragma once
// string.find, string.match, string.gmatch and string.gsub with the semantics
// and error texts of Lua 5.3's own, whose matching work is charged to the
// instruction budget of the run (instruction_budget.hpp). Lua's count hook
// does not see work inside a C function, so a backtracking pattern such as
// ("a"):rep(30000):find(".-.-.-.-.-.-b") would otherwise hold the event loop
// for minutes.
#include <cstddef>

#include <lua.hpp>

namespace kv::lua {

// A position in a string of `length` bytes as the string and utf8 functions
// take it: a negative one counts from the end, and one before the start is 0.
lua_Integer relative_position(lua_Integer position, std::size_t length);

// The four functions, for the string library's table (script_state.cpp).
int string_find(lua_State* L);
int string_match(lua_State* L);
int string_gmatch(lua_State* L);
int string_gsub(lua_State* L);

// The four by name (null-terminated), for tools that set them in the string
// library of a plain state, to compare them with Lua's own.
extern const luaL_Reg string_pattern_functions[];

} // namespace kv::lua
