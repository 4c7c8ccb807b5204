#pragma once
// Raw string-keyed access to the Lua registry and references that keep one
// Lua value alive from native code.
#include <lua.hpp>

#include "lua/binding/registry_keys.hpp"

namespace kv::lua {

// Pushes registry[key] (raw).
void get_registry(lua_State* L, const char* key);
// registry[key] = the value on top (raw); pops it.
void set_registry(lua_State* L, const char* key);

// A host object the bindings reach, under its key (registry_keys.hpp). Kept
// with the state's allocator (host_objects_t, memory_limit.hpp), not in the
// registry, where the debug library would hand it to scripts. Only a state
// made by new_limited_state holds host objects: set_host_pointer throws
// std::logic_error for any other (or past the entries it has room for), and
// host_pointer answers null there, and for a key never set.
void set_host_pointer(lua_State* L, const char* key, void* pointer);
void* host_pointer(lua_State* L, const char* key) noexcept;
template <typename T>
T* host_pointer(lua_State* L, const char* key)
{
    return static_cast<T*>(host_pointer(L, key));
}

// The main thread of L's state.
lua_State* main_state(lua_State* L);

// Keeps one value alive through a registry reference on the main state.
class registry_ref_t {
public:
    registry_ref_t() noexcept = default;
    // Pops the value on top of L's stack and references it.
    explicit registry_ref_t(lua_State* L);
    registry_ref_t(registry_ref_t&& other) noexcept;
    registry_ref_t& operator=(registry_ref_t&& other) noexcept;
    registry_ref_t(const registry_ref_t&) = delete;
    registry_ref_t& operator=(const registry_ref_t&) = delete;
    ~registry_ref_t();

    // Pushes the value onto any thread of the state.
    void push(lua_State* L) const;
    // Drops the reference now (a no-op when empty).
    void reset() noexcept;
    // Takes over the reference ref of main's registry.
    static registry_ref_t adopt(lua_State* main, int ref) noexcept;
    // Gives the reference up without dropping it: the caller owns it now.
    int release() noexcept;
    lua_State* state() const noexcept { return main_; }
    int ref() const noexcept { return ref_; }

private:
    lua_State* main_ = nullptr;
    int ref_ = LUA_NOREF;
};

} // namespace kv::lua
