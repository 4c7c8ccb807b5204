#pragma once
// The allocator of the daemon's Lua state. Script code may hold at most a
// fixed amount of memory: an allocation that would take the state past it
// fails like Lua's own out-of-memory (after an emergency collection), so a
// hook that grows without bound gets the Lua error "not enough memory" and
// fails its run, instead of taking the host's memory.
#include <array>
#include <cstddef>

#include <lua.hpp>

#include "lua/containment/instruction_budget.hpp" // bookkeeping_scope_t

namespace kv::lua {

// Hundreds of times what a real hook holds (its context, a few tables and
// strings, the results of lookups), yet a bound any host can afford.
inline constexpr std::size_t memory_limit = 256 * 1024 * 1024;

// A state whose allocator counts every block and, while a run of script code
// is going on, charges growth to the run's budget and refuses growth past
// `limit` or past what the budget can pay (see instruction_budget.hpp).
// Between runs the daemon's own small allocations are always served: Lua
// aborts on an allocation failure outside a protected call. The allocator
// tells the state's userdata owners (userdata_owners.hpp) of every free, and
// frees the buffer a box of the auxiliary library still holds (buffer_boxes.hpp).
// Runs of script code on the thread that makes the state are bounded by the
// thread's clock (run_clock.hpp), which this starts; std::system_error when
// it cannot. Null when the state cannot be created. Close it with
// close_limited_state, which releases what the owners hold first.
lua_State* new_limited_state(std::size_t limit = memory_limit);
void close_limited_state(lua_State* L);

// Bytes held now by the allocator of a state made by new_limited_state.
std::size_t memory_in_use(lua_State* L);

// How many buffers the allocator has freed with the auxiliary library's box
// that still held them (buffer_boxes.hpp).
std::size_t buffers_freed_with_their_box(lua_State* L);

// What the host keeps with a state made by new_limited_state, beside its
// allocator, where no script reaches it: the registry is within reach of the
// debug library, so a raw pointer there is a script's to read and hand back.
struct host_objects_t {
    struct entry_t {
        const char* key = nullptr;
        void* pointer = nullptr;
    };
    // The objects the bindings reach, by key (registry.hpp).
    std::array<entry_t, 8> entries{};
};

// Null for a state not made by new_limited_state.
host_objects_t* host_objects(lua_State* L) noexcept;

} // namespace kv::lua
