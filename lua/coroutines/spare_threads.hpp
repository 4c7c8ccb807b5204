#pragma once
// The threads of program coroutines that ended normally, kept for the next
// coroutines: a new thread costs its allocations (the thread, its stack, its
// call frames), a registry reference and, later, the collector's work to free
// it all, which is much of a short hook session. A thread is kept only when a
// new coroutine cannot tell it from a new thread: its run returned, its stack
// is empty, and no script ever got hold of it (coroutine.running). It is kept
// with the registry reference that keeps it alive.
#include <lua.hpp>

#include "lua/binding/registry.hpp"

namespace kv::lua {

// Whether T has nothing on it that a new coroutine could tell: its status is
// OK, its stack empty and it has no call frames.
bool idle_thread(lua_State* T) noexcept;

// Makes the state's table of spare threads, with its room allocated now:
// keeping a thread allocates nothing later.
void init_spare_threads(lua_State* L);

// Pushes a spare thread of L's state onto L and hands over its reference,
// or pushes nothing and returns an empty reference when none is kept.
registry_ref_t take_spare_thread(lua_State* L);

// Keeps the thread `thread` refers to for a later coroutine when there is
// room: the reference moves into the table, and `thread` is left empty.
// Allocates nothing and runs no collection step.
bool keep_spare_thread(registry_ref_t& thread) noexcept;

// Lets every kept thread go, for the collector to free; returns how many.
int drop_spare_threads(lua_State* L) noexcept;

} // namespace kv::lua
