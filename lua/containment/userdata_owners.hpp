#pragma once
// What the daemon's userdata own outside the Lua state (a future, a timer, an
// exception, a shared pointer) is released when Lua frees their memory, never
// by a finalizer: their metatables have no "__gc". A finalizer is a function
// like any other, and the debug library hands it to scripts, which may call
// it on a value still in use (a timer mid-wait, a future that runs or is
// waited on); and Lua itself skips one for good when its protected call
// cannot start (at the C-call limit, or with the stack unable to grow at the
// memory limit). The state's allocator sees every free: when a block that
// holds a watched value is freed, what the value owns moves into its heir,
// without any Lua call, and is released at the next safe point, where no script
// code runs (the end of the outermost coroutine run, after the Lua service's
// own calls of script code, and before the state closes). Only a value
// nothing references any more is released, and nothing a script can call
// releases one.
//
// io's file handles keep Lua's own "__gc", which is their close: a file Lua
// frees without it is watched here too.
//
// Native code never points into a userdata: what timers, waiters and
// completions reach lives on the heap (a future is held through a pointer in
// its userdata).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <lua.hpp>

#include "lua/containment/finalizer_guard.hpp"

namespace kv::lua {

class userdata_owners_t {
public:
    // What a userdata owned moves into when Lua frees it: its heir, which
    // releases it later.
    class heir_t {
    public:
        virtual ~heir_t() = default;
        // Moves what the userdata at data owns into this heir, leaving the
        // userdata empty. Called from the allocator: no Lua call, no allocation.
        virtual void take(void* data) noexcept = 0;
        // Releases what was taken. L is the main state, idle: Lua calls are
        // allowed. Returns the bytes of the state that the release let go
        // of and Lua frees only at its next collection (a future's thread,
        // which its userdata's collection could not free).
        virtual std::size_t release(lua_State* L) noexcept = 0;
    };

    userdata_owners_t() = default;
    userdata_owners_t(const userdata_owners_t&) = delete;
    userdata_owners_t& operator=(const userdata_owners_t&) = delete;

    // Watches the userdata whose memory starts at data; false without the
    // memory for the entry (or with no heir), when it stays unwatched.
    bool watch(void* data, std::unique_ptr<heir_t> heir) noexcept;
    bool watches(const void* data) const noexcept;

    // The allocator frees the block of `size` bytes at block.
    void on_free(void* block, std::size_t size) noexcept;
    // Releases what was taken from freed blocks (nested calls do nothing).
    // What the releases let go of is garbage that the collection which
    // freed the userdata could not take: the collector is given it as work,
    // as if it had just been allocated, so that each cycle does not start
    // from a heap still holding the last cycle's (a hook that drops futures
    // at a steady rate would otherwise take the heap, cycle by cycle, up to
    // the memory limit).
    void release_orphans(lua_State* L) noexcept;
    // Before the state closes: takes what every watched userdata owns and
    // releases it, so nothing is left to touch the state after it is gone.
    void release_all(lua_State* L) noexcept;

    // Userdata watched now, and values taken from blocks Lua freed since the
    // state was made.
    std::size_t watched() const noexcept { return watched_.size(); }
    std::size_t orphaned() const noexcept { return orphaned_; }

private:
    using entries_t = std::map<std::uintptr_t, std::unique_ptr<heir_t>>;

    entries_t watched_;
    // Same node type as watched_: a node moves over without an allocation.
    // Keyed by address, which a new userdata may take again meanwhile.
    std::multimap<std::uintptr_t, std::unique_ptr<heir_t>> orphans_;
    std::size_t orphaned_ = 0;
    bool releasing_ = false;
};

// The owners of a state made by new_limited_state (they live with its
// allocator, memory_limit.cpp); null for any other state.
userdata_owners_t* userdata_owners(lua_State* L) noexcept;

// Releases what values Lua freed held. Call it only where no script code runs.
void release_orphans(lua_State* L) noexcept;

// A userdata holding one value of type T (a smart pointer, an exception
// pointer): nothrow movable, and empty once moved from or reset.
template <typename T>
class held_value_t final : public userdata_owners_t::heir_t {
public:
    void take(void* data) noexcept override { value_.emplace(std::move(*static_cast<T*>(data))); }
    std::size_t release(lua_State*) noexcept override
    {
        value_.reset();
        return 0;
    }

private:
    std::optional<T> value_;
};

// Watches the userdata at data with a new heir of type Heir, where a
// finalizer of Lua's own releases it when the watch cannot be made.
template <typename Heir>
void watch_with(lua_State* L, void* data) noexcept
{
    if (userdata_owners_t* owners = userdata_owners(L))
        owners->watch(data, std::unique_ptr<userdata_owners_t::heir_t>(new (std::nothrow) Heir()));
}

// The one way a daemon value of type T lives in a userdata: a metatable
// (the registry entry `name`) with `methods` (null-terminated, or null) and
// no "__gc", whose "__metatable" keeps it from scripts; leaves it on top.
// What the value holds is released by its heir (push_holder).
template <typename T>
void push_holder_metatable(lua_State* L, const char* name, const luaL_Reg* methods = nullptr)
{
    static_assert(std::is_nothrow_move_constructible_v<T>, "the allocator moves it out");
    luaL_newmetatable(L, name); // also sets "__name"
    if (methods != nullptr)
        luaL_setfuncs(L, methods, 0);
    protect_metatable(L);
}

// Pushes a new userdata of the metatable `name` holding `value`, watched by
// a heir of type Heir (held_value_t<T>, or one that does more when it
// takes the value). Without the memory to watch it, raises Lua's memory
// error before the userdata holds anything: nothing else would release it.
template <typename T, typename Heir = held_value_t<T>>
T& push_holder(lua_State* L, const char* name, T value = T())
{
    auto* held = new (lua_newuserdata(L, sizeof(T))) T();
    luaL_setmetatable(L, name);
    userdata_owners_t* owners = userdata_owners(L);
    if (owners == nullptr)
        luaL_error(L, "The daemon's values need a state of new_limited_state");
    if (!owners->watch(held, std::unique_ptr<userdata_owners_t::heir_t>(new (std::nothrow) Heir()))) {
        // As Lua raises it: the text is interned in every state.
        lua_pushliteral(L, "not enough memory");
        lua_error(L);
    }
    *held = std::move(value);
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
