#include "lua/binding/registry.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "lua/containment/memory_limit.hpp"

namespace kv::lua {

void get_registry(lua_State* L, const char* key)
{
    lua_pushstring(L, key);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

void set_registry(lua_State* L, const char* key)
{
    lua_pushstring(L, key);
    lua_insert(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

namespace {

// The entry of key: the callers pass the constants of registry_keys.hpp, so
// the address almost always matches; an equal text also does.
host_objects_t::entry_t* find_entry(host_objects_t& hosts, const char* key) noexcept
{
    for (auto& entry : hosts.entries)
        if (entry.key == key)
            return &entry;
    for (auto& entry : hosts.entries)
        if (entry.key != nullptr && std::strcmp(entry.key, key) == 0)
            return &entry;
    return nullptr;
}

} // namespace

void set_host_pointer(lua_State* L, const char* key, void* pointer)
{
    host_objects_t* hosts = host_objects(L);
    if (hosts == nullptr)
        throw std::logic_error(std::string("Cannot keep the host object ") + key + ": the state has no place for it");
    host_objects_t::entry_t* entry = find_entry(*hosts, key);
    for (auto& free : hosts->entries)
        if (entry == nullptr && free.key == nullptr)
            entry = &free;
    if (entry == nullptr)
        throw std::logic_error(std::string("Cannot keep the host object ") + key + ": no entry left");
    entry->key = key;
    entry->pointer = pointer;
}

void* host_pointer(lua_State* L, const char* key) noexcept
{
    host_objects_t* hosts = host_objects(L);
    if (hosts == nullptr)
        return nullptr;
    const host_objects_t::entry_t* entry = find_entry(*hosts, key);
    return entry != nullptr ? entry->pointer : nullptr;
}

lua_State* main_state(lua_State* L)
{
    // Lua keeps the main thread at a fixed index: no key to look up.
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main;
}

registry_ref_t::registry_ref_t(lua_State* L) : main_(main_state(L)), ref_(luaL_ref(L, LUA_REGISTRYINDEX)) {}

registry_ref_t::registry_ref_t(registry_ref_t&& other) noexcept
    : main_(other.main_), ref_(std::exchange(other.ref_, LUA_NOREF))
{
}

registry_ref_t& registry_ref_t::operator=(registry_ref_t&& other) noexcept
{
    if (this != &other) {
        reset();
        main_ = other.main_;
        ref_ = std::exchange(other.ref_, LUA_NOREF);
    }
    return *this;
}

registry_ref_t::~registry_ref_t()
{
    reset();
}

registry_ref_t registry_ref_t::adopt(lua_State* main, int ref) noexcept
{
    registry_ref_t adopted;
    adopted.main_ = main;
    adopted.ref_ = ref;
    return adopted;
}

int registry_ref_t::release() noexcept
{
    main_ = nullptr;
    return std::exchange(ref_, LUA_NOREF);
}

void registry_ref_t::push(lua_State* L) const
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
}

// Not luaL_unref, whose free list may add a key to the registry: an
// allocation, which fails with a hook's memory full. The release may run on
// the main thread while a coroutine runs, where no protected call catches
// the error: it would end the process. Clearing the slot allocates nothing,
// and luaL_ref finds cleared slots again (past a border of the registry's
// integer keys).
void registry_ref_t::reset() noexcept
{
    if (main_ != nullptr && ref_ >= 0) {
        lua_pushnil(main_);
        lua_rawseti(main_, LUA_REGISTRYINDEX, ref_);
    }
    ref_ = LUA_NOREF;
}

} // namespace kv::lua
