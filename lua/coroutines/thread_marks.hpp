#pragma once
// Every Lua thread carries one pointer of extra space. The runtime keeps
// there who resumed a thread that runs now, and whether the daemon holds a
// suspended one, so that it can tell where a yield will go and refuse a
// script's resumption of a thread it holds. A thread made by a script starts
// unmarked (the main thread's space, which new threads copy, stays empty).
#include <lua.hpp>

namespace kv::lua {

class coroutine_t;

// Who resumed a running thread; lives on the native stack of that resumption.
struct resume_link_t {
    enum class kind_t {
        program, // a program coroutine's own thread, resumed by the daemon
        passing, // resumed by a coroutine.make layer, which passes other yields outward
    };
    kind_t kind;
    coroutine_t* co = nullptr;     // program: whose thread it is
    lua_State* resumer = nullptr; // passing: the thread of the layer
};

// Clears the main thread's space, which Lua leaves as it found it; threads
// made later copy it.
void clear_thread_marks(lua_State* main) noexcept;

// The link of a thread that runs now, null when nothing the runtime knows of resumed it.
const resume_link_t* running_link(lua_State* T) noexcept;

// Marks T with the link for the length of one resumption (T is suspended or
// new before it, so it is unmarked then and again after).
class running_mark_t {
public:
    running_mark_t(lua_State* T, const resume_link_t& link) noexcept;
    ~running_mark_t();
    running_mark_t(const running_mark_t&) = delete;
    running_mark_t& operator=(const running_mark_t&) = delete;

private:
    lua_State* thread_;
};

// A suspended thread the daemon holds: part of a wait that only its
// completion continues.
void hold_for_wait(lua_State* T) noexcept;
// A thread the daemon let go of for good (its coroutine ended, or its wait
// was abandoned): scripts may not resume it either.
void mark_ended(lua_State* T) noexcept;
// Lets the thread be resumed again (by the completion that follows).
void release_hold(lua_State* T) noexcept;

// A kept thread handed to a new coroutine starts unmarked, as a new one does.
void clear_mark(lua_State* T) noexcept;

bool held_for_wait(lua_State* T) noexcept;
bool marked_ended(lua_State* T) noexcept;

} // namespace kv::lua
