#include "lua/containment/memory_limit.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "common/exit.hpp"
#include "error.pb.h"
#include "lua/containment/buffer_boxes.hpp"
#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/library_handles.hpp"
#include "lua/containment/run_clock.hpp"
#include "lua/containment/small_blocks.hpp"
#include "lua/containment/userdata_owners.hpp"

namespace kv::lua {

namespace {

struct allocation_count_t {
    std::size_t in_use = 0;
    std::size_t limit = 0;
    userdata_owners_t owners;
    small_blocks_t blocks;
    host_objects_t hosts;
    buffer_boxes_t boxes;
    void* newest = nullptr; // the block of the last new allocation
};

void* allocate(void* ud, void* block, std::size_t old_size, std::size_t new_size)
{
    auto* count = static_cast<allocation_count_t*>(ud);
    // For a new block Lua passes the kind of object instead of a size.
    const std::size_t held = block != nullptr ? old_size : 0;
    if (new_size == 0) {
        if (block != nullptr) {
            count->owners.on_free(block, held);
            const buffer_boxes_t::buffer_t left = count->boxes.take_buffer(block, held);
            count->blocks.release(left.block, left.size);
            count->in_use -= left.size;
        }
        count->blocks.release(block, held);
        count->in_use -= held;
        return nullptr;
    }
    if (new_size > held && in_budgeted_run() && !in_bookkeeping()) {
        if (new_size - held > count->limit - std::min(count->limit, count->in_use))
            return nullptr;
        // Paid before the block is filled.
        if (!charge_allocation(new_size - held))
            return nullptr;
    }
    void* moved = count->blocks.resize(block, held, new_size);
    if (moved != nullptr)
        count->in_use = count->in_use - held + new_size;
    if (block == nullptr)
        count->newest = moved;
    return moved;
}

// Lua reports here an error that no protected call caught, then aborts if we
// return. The state is left unusable, and the daemon's decisions with it: log
// the error and end with a status that names where it came from.
[[noreturn]] int panic(lua_State* L)
{
    const char* text = lua_tostring(L, -1);
    abort_with_status(kv::EC_EXTERNAL_LIBRARY_ERROR, "Lua PANIC, an error outside every protected call: ",
                      text != nullptr ? text : "(not a text)");
}

// Every limited state by its main thread, for the host objects of a state
// whose allocator another was put in front of (lua_setallocf: a test that
// watches the state's allocations).
std::mutex states_mutex;
std::map<lua_State*, allocation_count_t*> states;

allocation_count_t* count_of(lua_State* L)
{
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    return static_cast<allocation_count_t*>(ud);
}

} // namespace

lua_State* new_limited_state(std::size_t limit)
{
    // The state's runs take place on this thread: its clock bounds them.
    start_run_clock();
    auto* count = new allocation_count_t{0, limit, {}, {}, {}, {}, nullptr};
    lua_State* L = lua_newstate(allocate, count);
    if (L == nullptr) {
        delete count;
        return nullptr;
    }
    lua_atpanic(L, panic);
    count->boxes.learn(L, count->newest);
    const std::lock_guard lock(states_mutex);
    states[L] = count;
    return L;
}

void close_limited_state(lua_State* L)
{
    allocation_count_t* count = count_of(L);
    // What the owners hold may need the state to be released (a future's
    // thread, a file's close function): release it all while the state lives.
    count->owners.release_all(L);
    {
        const std::lock_guard lock(states_mutex);
        states.erase(L);
    }
    const std::vector<void*> libraries = loaded_libraries(L);
    lua_close(L);
    unload_libraries(libraries);
    // Lua frees everything it made; a block left is one the daemon or a
    // library lost track of (a box's buffer the allocator did not free with
    // its box, buffer_boxes.hpp).
    assert(count->in_use == 0 && "a block of the closed Lua state was never freed");
    delete count;
}

std::size_t memory_in_use(lua_State* L)
{
    return count_of(L)->in_use;
}

std::size_t buffers_freed_with_their_box(lua_State* L)
{
    return count_of(L)->boxes.released();
}

namespace {

// The count of a limited state, also behind an allocator another was put in
// front of; null for any other state.
allocation_count_t* limited_count(lua_State* L) noexcept
{
    void* ud = nullptr;
    if (lua_getallocf(L, &ud) == allocate)
        return static_cast<allocation_count_t*>(ud);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    const std::lock_guard lock(states_mutex);
    const auto found = states.find(main);
    return found != states.end() ? found->second : nullptr;
}

} // namespace

userdata_owners_t* userdata_owners(lua_State* L) noexcept
{
    allocation_count_t* count = limited_count(L);
    return count != nullptr ? &count->owners : nullptr;
}

host_objects_t* host_objects(lua_State* L) noexcept
{
    allocation_count_t* count = limited_count(L);
    return count != nullptr ? &count->hosts : nullptr;
}

} // namespace kv::lua
