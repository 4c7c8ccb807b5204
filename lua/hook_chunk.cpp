#include "lua/hook_chunk.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "lua/binding/runtime.hpp"
#include "lua/binding/value_text.hpp"
#include "lua/containment/chunk_loading.hpp"
#include "lua/containment/instruction_budget.hpp"

namespace kv::lua {

namespace {

// Runs one of Lua's protected calls as a run of script code: the budget and
// the memory limit apply (a corrupt precompiled chunk may announce a huge
// array). Only protected calls run inside: a refused allocation must be
// their error, never one outside every protected call. Returns the text of
// the error of a failed call, taken before the run ends: a "__tostring" of
// the error object draws on the run's budget and clock, not on fresh ones.
template <typename F>
std::optional<std::string> failure_of(lua_State* L, F&& protected_call)
{
    const budget_scope_t run(L);
    int status = LUA_OK;
    {
        // Nested in the run: it ends first and leaves the budget's error in
        // place of a memory error the budget caused (instruction_budget.hpp).
        const budget_scope_t call(L);
        status = protected_call();
    }
    if (status == LUA_OK)
        return std::nullopt;
    return error_text(L);
}

// Reads and loads the hook file inside a protected call (reading goes through
// Lua's allocator). Argument: the path, a string checked as Lua's own
// functions check theirs: a hook the debug library set sees this call and
// may call the function again with anything.
int load_hook_file(lua_State* L)
{
    const char* path = luaL_checkstring(L, 1);
    if (load_checked_file(L, path, nullptr) != LUA_OK)
        return lua_error(L);
    return 1;
}

// Leaves the chunk's function on top.
void load(lua_State* L, const hook_buffer_t& buffer)
{
    if (const auto error = failure_of(L, [&] { return load_chunk(L, buffer.name, buffer.text); }))
        throw std::runtime_error("Cannot load chunk: " + *error);
}

void load(lua_State* L, const hook_file_t& file)
{
    lua_pushcfunction(L, load_hook_file);
    lua_pushstring(L, file.path.c_str());
    if (const auto error = failure_of(L, [&] { return lua_pcall(L, 1, 1, 0); }))
        throw std::runtime_error("Cannot load file " + file.path + ": " + *error);
}

} // namespace

void load_hook(lua_State* L, const hook_chunk_t& chunk)
{
    std::visit([L](const auto& source) { load(L, source); }, chunk);
    // Raw: a metamethod the chunk put on _G must not raise an error here,
    // outside every protected call.
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushliteral(L, "intercept_hook");
    lua_pushnil(L);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    if (const auto error = failure_of(L, [&] { return lua_pcall(L, 0, 0, 0); }))
        throw std::runtime_error("Cannot execute chunk: " + *error);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushliteral(L, "intercept_hook");
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        throw std::runtime_error("Cannot find function intercept_hook");
    }
}

} // namespace kv::lua
