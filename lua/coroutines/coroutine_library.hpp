#pragma once
// The coroutine library's resume and wrap as scripts get them, and the resume
// of coroutine.make's layers. They work as Lua's own, except that a thread
// the daemon holds (one suspended in a daemon wait, or the thread of a
// program coroutine that ended) is not resumed: resume returns false and
// "cannot resume a coroutine that waits for the daemon" (or "cannot resume
// dead coroutine"), a wrapped function raises it. Only the wait's completion
// continues such a thread, so nothing a script passes is read as a result.
#include <lua.hpp>

namespace kv::lua {

// coroutine.resume and coroutine.wrap as scripts get them. The thread marks
// (thread_marks.hpp) of the main state start cleared.
int script_resume(lua_State* L);
int script_wrap(lua_State* L);
// coroutine.running: notes that the script holds its thread (coroutine.hpp).
int script_running(lua_State* L);

// Pushes the resume of coroutine.make's layers: Lua's resume, which also
// records that the resumed thread's yields reach the caller's layer, so a
// wait inside it is known to reach the program coroutine.
void push_passing_resume(lua_State* L);

} // namespace kv::lua
