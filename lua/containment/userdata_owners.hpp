#pragma once
// What the daemon's userdata own outside the Lua state (a future, a timer, an
// exception, a shared pointer, an open file) is released even when Lua skips
// their finalizer. Lua skips a "__gc" for good when its protected call cannot
// start (the code that triggered the collection is nested at the C-call
// limit, or the call's stack cannot grow at the memory limit) and frees the
// block later without it. The state's allocator sees every free: when a block
// that holds a watched value is freed, the value's owner is taken out of it,
// without any Lua call, and released at the next safe point, where no script
// code runs (the end of the outermost coroutine run, after the Lua service's
// own calls of script code, and before the state closes).
//
// Native code never points into a userdata: what timers, waiters and
// completions reach lives on the heap (a future is held through a pointer in
// its userdata). A "__gc" forgets its value and leaves the userdata empty, not
// destroyed: Lua code can still reach a finalized userdata (a weak-keyed
// table keeps it as a key until the next cycle), and bindings refuse an empty one.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include <lua.hpp>

#include "lua/containment/finalizer_guard.hpp"

namespace kv::lua {

class userdata_owners_t {
public:
    // What one userdata owns.
    class owner_t {
    public:
        virtual ~owner_t() = default;
        // Moves what the userdata at data owns into this owner, leaving the
        // userdata empty. Called from the allocator: no Lua call, no allocation.
        virtual void take(void* data) noexcept = 0;
        // Releases what was taken. L is the main state, idle: Lua calls are allowed.
        virtual void release(lua_State* L) noexcept = 0;
    };

    userdata_owners_t() = default;
    userdata_owners_t(const userdata_owners_t&) = delete;
    userdata_owners_t& operator=(const userdata_owners_t&) = delete;

    // Watches the userdata whose memory starts at data. Without the memory
    // for the entry it stays unwatched: its finalizer still releases it.
    void watch(void* data, std::unique_ptr<owner_t> owner) noexcept;
    // The finalizer ran: nothing to take any more.
    void forget(void* data) noexcept;
    bool watches(const void* data) const noexcept;

    // The allocator frees the block of `size` bytes at block.
    void on_free(void* block, std::size_t size) noexcept;
    // Releases what was taken from freed blocks (nested calls do nothing).
    void release_orphans(lua_State* L) noexcept;
    // Before the state closes: takes what every watched userdata owns and
    // releases it, so nothing is left to touch the state after it is gone.
    void release_all(lua_State* L) noexcept;

    // Userdata watched now, and values taken from blocks Lua freed without
    // their finalizer since the state was made.
    std::size_t watched() const noexcept { return watched_.size(); }
    std::size_t orphaned() const noexcept { return orphaned_; }

private:
    using entries_t = std::map<std::uintptr_t, std::unique_ptr<owner_t>>;

    entries_t watched_;
    // Same node type as watched_: a node moves over without an allocation.
    // Keyed by address, which a new userdata may take again meanwhile.
    std::multimap<std::uintptr_t, std::unique_ptr<owner_t>> orphans_;
    std::size_t orphaned_ = 0;
    bool releasing_ = false;
};

// The owners of a state made by new_limited_state (they live with its
// allocator, memory_limit.cpp); null for any other state.
userdata_owners_t* userdata_owners(lua_State* L) noexcept;

// Releases what values freed without their finalizer held. Call it only
// where no script code runs.
void release_orphans(lua_State* L) noexcept;

// A userdata holding one value of type T (a smart pointer, an exception
// pointer): nothrow movable, and empty once moved from or reset.
template <typename T>
class held_value_t final : public userdata_owners_t::owner_t {
public:
    void take(void* data) noexcept override { value_.emplace(std::move(*static_cast<T*>(data))); }
    void release(lua_State*) noexcept override { value_.reset(); }

private:
    std::optional<T> value_;
};

// Watches the userdata at data with a new owner of type Owner.
template <typename Owner>
void watch_with(lua_State* L, void* data) noexcept
{
    if (userdata_owners_t* owners = userdata_owners(L))
        owners->watch(data, std::unique_ptr<userdata_owners_t::owner_t>(new (std::nothrow) Owner()));
}

// The "__gc" of such a userdata: releases the value, leaving it empty.
template <typename T>
void finalize_value(lua_State* L, T* data) noexcept
{
    if (userdata_owners_t* owners = userdata_owners(L))
        owners->forget(data);
    *data = T();
}

// The one way a daemon value of type T lives in a userdata: a metatable
// (the registry entry `name`) whose "__gc" releases the value and whose
// "__metatable" keeps it from scripts, and an owner (held_value_t<T>, or one
// that does more when it takes the value) that releases it when Lua skips
// the finalizer.
template <typename T>
int finalize_held(lua_State* L)
{
    finalize_value(L, static_cast<T*>(luaL_checkudata(L, 1, lua_tostring(L, lua_upvalueindex(1)))));
    return 0;
}

// Creates the metatable `name` of userdata holding a T, with `methods`
// (null-terminated, or null) besides "__gc"; leaves it on top.
template <typename T>
void push_holder_metatable(lua_State* L, const char* name, const luaL_Reg* methods = nullptr)
{
    luaL_newmetatable(L, name); // also sets "__name"
    lua_pushstring(L, name);
    lua_pushcclosure(L, finalize_held<T>, 1);
    lua_setfield(L, -2, "__gc");
    if (methods != nullptr)
        luaL_setfuncs(L, methods, 0);
    protect_metatable(L);
}

// Pushes a new userdata of the metatable `name` holding `value`, watched.
template <typename T, typename Owner = held_value_t<T>>
T& push_holder(lua_State* L, const char* name, T value = T())
{
    auto* held = new (lua_newuserdata(L, sizeof(T))) T(std::move(value));
    luaL_setmetatable(L, name);
    watch_with<Owner>(L, held);
    return *held;
}

// The value held by the userdata of the metatable `name` at index (an
// argument error for any other value).
template <typename T>
T& check_holder(lua_State* L, int index, const char* name)
{
    return *static_cast<T*>(luaL_checkudata(L, index, name));
}

} // namespace kv::lua
