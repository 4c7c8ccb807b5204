#pragma once
// The Lua state and the small helpers every script binding rests on: the
// program's registry entries, chunk loading and read-only module proxies.
// The text of script values is in value_text.hpp, the crossing of native
// exceptions and Lua errors in native_errors.hpp.
#include <memory>
#include <string_view>

#include <lua.hpp>

namespace kv::lua {

using state_ptr_t = std::unique_ptr<lua_State, void (*)(lua_State*)>;

// A state with the memory limit of memory_limit.hpp. Throws
// std::runtime_error "Cannot create Lua state: Not enough memory".
state_ptr_t new_state();

// Creates the registry entries of these helpers (script_state.hpp's
// init_registry calls it).
void init_runtime_registry(lua_State* L);

// Replaces the value on top by its read-only proxy.
void apply_make_const(lua_State* L);

// Loads a chunk (source or precompiled) held in memory under the given chunk
// name; pushes the function or the error message and returns Lua's status.
int load_chunk(lua_State* L, const char* name, std::string_view text);

// With a table at 1, a key at 2 and a value on top (3): table[key] = value
// (raw), the value stays on top. Returns 1, the value, for getters.
int cache_field(lua_State* L);

// "__concat" of the program's userdata types; index is 1 when the first
// operand is the calling type's userdata, else 2.
int concat_with_tostring(lua_State* L, int index);

} // namespace kv::lua
