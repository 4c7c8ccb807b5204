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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "lua/containment/instruction_budget.hpp"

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
// it runs on the instruction budget of a run: the enclosing one (after a
// hook's run: after_run_texts_t), else one of its own. Inside a run that has
// ended no "__tostring" is called: the value gets its type's name. A value
// without one is converted as luaL_tolstring would, with no call. At most
// `limit` bytes of the text are copied, cut as cut_text does.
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

// The texts the daemon takes of a hook's values right after the hook's run
// (its error, the fields a log line shows): the first one that calls script
// code (a "__tostring") lets the run go on (after_run_scope_t), and every
// later one draws on it too, until this object goes; once the run has ended,
// the values left get their type's text. Values without a "__tostring" cost
// no run. L: as after_run_scope_t's; account: of the hook.
class after_run_texts_t {
public:
    // account: lives as long as this object (the coroutine's own).
    after_run_texts_t(lua_State* L, const std::shared_ptr<hold_account_t>& account);
    ~after_run_texts_t();
    after_run_texts_t(const after_run_texts_t&) = delete;
    after_run_texts_t& operator=(const after_run_texts_t&) = delete;

    // message_text of the value at index of T.
    std::string message_text(lua_State* T, int index);

private:
    lua_State* L_;
    const std::shared_ptr<hold_account_t>& account_;
    std::optional<after_run_scope_t> scope_;
};

} // namespace kv::lua
