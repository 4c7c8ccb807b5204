/*
 * Keeps one pointer per Lua thread in its extra space, read and written only through slot: null is
 * unmarked, a resume link's address means the thread runs under that link, and the address of
 * either private char marks a suspended thread as held for a wait or ended; running_link hides
 * both markers from callers.
 */
#include "lua/coroutines/thread_marks.hpp"

namespace kv::lua {

namespace {

static_assert(LUA_EXTRASPACE >= sizeof(void*), "a thread's extra space holds one pointer");

// Marks of suspended threads: addresses no link can have.
char waiting_marker;
char ended_marker;

void*& slot(lua_State* T) noexcept
{
    return *static_cast<void**>(lua_getextraspace(T));
}

bool is_marker(const void* value) noexcept
{
    return value == &waiting_marker || value == &ended_marker;
}

} // namespace

void clear_thread_marks(lua_State* main) noexcept
{
    slot(main) = nullptr;
}

const resume_link_t* running_link(lua_State* T) noexcept
{
    const void* value = slot(T);
    return is_marker(value) ? nullptr : static_cast<const resume_link_t*>(value);
}

running_mark_t::running_mark_t(lua_State* T, const resume_link_t& link) noexcept : thread_(T)
{
    slot(T) = const_cast<resume_link_t*>(&link);
}

running_mark_t::~running_mark_t()
{
    slot(thread_) = nullptr;
}

void hold_for_wait(lua_State* T) noexcept
{
    slot(T) = &waiting_marker;
}

void mark_ended(lua_State* T) noexcept
{
    slot(T) = &ended_marker;
}

void release_hold(lua_State* T) noexcept
{
    // Only a held thread is released: an ended mark stays, so a later release cannot make an ended
    // thread resumable again.
    if (slot(T) == &waiting_marker)
        slot(T) = nullptr;
}

void clear_mark(lua_State* T) noexcept
{
    slot(T) = nullptr;
}

bool held_for_wait(lua_State* T) noexcept
{
    return slot(T) == &waiting_marker;
}

bool marked_ended(lua_State* T) noexcept
{
    return slot(T) == &ended_marker;
}

} // namespace kv::lua
