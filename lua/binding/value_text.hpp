#pragma once
// Script values as the daemon's own text. Which to use when:
// - inside a binding, for an argument that must be text: to_string_or_meta
//   (honours "__tostring", raises an argument error otherwise), or to_string
//   for a value already known to be a string or a number;
// - inside a protected call, for any value as Lua's tostring shows it: tostring;
// - outside every protected call (completions, a coroutine's end, a log line):
//   safe_tostring, or message_text when the text is copied into a message,
//   and error_text for the error object on top of the stack;
// - for a native text built from script data: cut_text;
// - for type errors: type_name and type_mismatch_text;
// - for a word compared without case (a verdict): lower_case.
#include <cstddef>
#include <string>
#include <string_view>

#include <lua.hpp>

namespace kv::lua {

std::string type_name(int type);
// "Expected <expected>, got <actual>".
std::string type_mismatch_text(int expected, int actual);
// The string (or number, converted in place) at index, embedded zeros kept.
std::string to_string(lua_State* L, int index);
// "__tostring" when the value has one, else a string or number (argument error otherwise).
std::string to_string_or_meta(lua_State* L, int index);
// luaL_tolstring of the value; the value stays.
std::string tostring(lua_State* L, int index);
// luaL_tolstring run in a protected call of its own thread, for code outside
// every protected call (completions, a coroutine's end): a "__tostring" that
// fails gives its error text when that is a string, else "Unexpected error";
// it runs on the instruction budget of a run (Lua's debug hooks do not reach
// "__gc" metamethods, which no budget bounds). At most `limit` bytes of the
// text are copied, cut as cut_text does.
std::string safe_tostring(lua_State* L, int index, std::size_t limit = std::string::npos);
// Lower case by the ctype facet of the global locale.
std::string lower_case(std::string text);
// Text of the error object on top, which is popped, cut at
// copied_text_limit; safe outside every protected call.
std::string error_text(lua_State* L);

// The most the daemon copies of one script value into a text of its own (a
// log line, an error message, a context field it logs): a hook can make
// strings of many MiB, which every copy, log line and log file would repeat.
inline constexpr std::size_t copied_text_limit = 4096;
// The text, or its first `limit` bytes and a mark that gives its full size.
std::string cut_text(std::string_view text, std::size_t limit = copied_text_limit);
// safe_tostring of the value, cut at copied_text_limit.
std::string message_text(lua_State* L, int index);

} // namespace kv::lua
