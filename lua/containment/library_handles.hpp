#pragma once
// The C libraries a state's require loaded. Lua's package library unloads
// them from the "__gc" of a table it keeps in the registry, which the debug
// library hands to scripts: called on that table, or on any other, it closes
// whatever handles it finds, and the next call into such a library (or
// dlclose given no handle) crashes the process. The table loses that "__gc";
// the daemon unloads the libraries itself when the state closes.
#include <vector>

#include <lua.hpp>

namespace kv::lua {

// After luaL_openlibs: takes the unloading from the package library's table.
void take_library_unloading(lua_State* L);

// The handles of the libraries loaded, to unload once the state is closed
// (a finalizer Lua runs at the close may still call into them); none where
// take_library_unloading did not take the unloading.
std::vector<void*> loaded_libraries(lua_State* L);

// Unloads them, the last loaded first, as Lua would.
void unload_libraries(const std::vector<void*>& handles) noexcept;

} // namespace kv::lua
