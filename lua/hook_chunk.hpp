#pragma once
// The chunk that gives a state its hook: loaded, run once, and its global
// function intercept_hook taken. The Lua service does it at every revision of
// the configuration, and the hook guide's test with each of the guide's
// samples, both through load_hook: a sample then meets the budget, clock and
// memory limit the daemon's load does.
#include <string>
#include <string_view>
#include <variant>

#include <lua.hpp>

namespace kv::lua {

// A chunk held in memory (source or precompiled) and its chunk name, as
// luaL_loadbuffer takes it ("@hook.lua" reads as a file hook.lua in Lua's
// messages; the text itself as [string "..."]).
struct hook_buffer_t {
    std::string_view text;
    const char* name;
};

// A chunk in a file, read once: the bytes checked are the bytes loaded.
struct hook_file_t {
    std::string path;
};

using hook_chunk_t = std::variant<hook_buffer_t, hook_file_t>;

// Loads the chunk, sets the global intercept_hook to nil (a chunk that no
// longer defines the hook must not leave the previous one deciding), runs
// the chunk and pushes the function it left in intercept_hook. Loading and
// running are a run each (instruction_budget.hpp: a budget, the clock and
// the memory limit); the text of a failed one's error is taken inside that
// same run, so a "__tostring" of the error object spends what the run has
// left. Throws std::runtime_error, the stack left as it was:
// "Cannot load chunk: <error>" (a buffer), "Cannot load file <path>: <error>",
// "Cannot execute chunk: <error>", "Cannot find function intercept_hook".
void load_hook(lua_State* L, const hook_chunk_t& chunk);

} // namespace kv::lua
