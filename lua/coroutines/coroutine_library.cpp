#include "lua/coroutines/coroutine_library.hpp"

#include "lua/binding/registry.hpp"
#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/run_clock.hpp"
#include "lua/coroutines/coroutine.hpp"
#include "lua/coroutines/thread_marks.hpp"

namespace kv::lua {

namespace {

lua_State* check_thread(lua_State* L, int index)
{
    lua_State* T = lua_tothread(L, index);
    luaL_argcheck(L, T != nullptr, index, "coroutine expected");
    return T;
}

// Resumes T with the nargs values on top of L. On success moves what T
// yielded or returned onto L and returns the count; otherwise leaves the
// error on top of L and returns -1. link: who the resumption counts as, null
// for a script's own resume.
int resume_thread(lua_State* L, lua_State* T, int nargs, const resume_link_t* link)
{
    const char* refusal = nullptr;
    lua_Debug frame;
    // The main thread is never a coroutine; while a program coroutine runs,
    // its stack holds what that run keeps.
    if (T == main_state(L))
        refusal = "cannot resume non-suspended coroutine";
    else if (held_for_wait(T))
        refusal = "cannot resume a coroutine that waits for the daemon";
    else if (marked_ended(T) || (lua_status(T) == LUA_OK && lua_gettop(T) == 0) ||
             (lua_status(T) != LUA_OK && lua_status(T) != LUA_YIELD))
        refusal = "cannot resume dead coroutine";
    // Refused here as Lua would refuse it, before a layer's mark replaces
    // what a running thread's own mark says about where its waits go.
    else if (lua_status(T) == LUA_OK && lua_getstack(T, 0, &frame) != 0)
        refusal = "cannot resume non-suspended coroutine";
    else if (!lua_checkstack(T, nargs))
        refusal = "too many arguments to resume";
    if (refusal != nullptr) {
        lua_pushstring(L, refusal);
        return -1;
    }
    lua_xmove(L, T, nargs);
    int status;
    const running_thread_t running(T);
    if (link != nullptr) {
        const running_mark_t mark(T, *link);
        status = lua_resume(T, L, nargs);
    } else {
        status = lua_resume(T, L, nargs);
    }
    // T's run was stopped where it stood: it never goes on, and its resumer
    // gets the run's error (and stops too at its next instruction).
    if (status == LUA_YIELD && settle_stop_yield(T, L)) {
        mark_ended(T);
        push_stop_error(L);
        return -1;
    }
    if (status != LUA_OK && status != LUA_YIELD) {
        lua_xmove(T, L, 1);
        return -1;
    }
    const int results = lua_gettop(T);
    if (!lua_checkstack(L, results + 1)) {
        lua_pop(T, results);
        lua_pushliteral(L, "too many results to resume");
        return -1;
    }
    lua_xmove(T, L, results);
    return results;
}

// (co, ...) -> true and what co yielded or returned, or false and the error.
int finish_resume(lua_State* L, int results)
{
    if (results < 0) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, 1);
    lua_insert(L, -(results + 1));
    return results + 1;
}

int passing_resume(lua_State* L)
{
    lua_State* T = check_thread(L, 1);
    resume_link_t link{resume_link_t::kind_t::passing};
    link.resumer = L;
    return finish_resume(L, resume_thread(L, T, lua_gettop(L) - 1, &link));
}

int wrapped_call(lua_State* L)
{
    lua_State* T = lua_tothread(L, lua_upvalueindex(1));
    const int results = resume_thread(L, T, lua_gettop(L), nullptr);
    if (results >= 0)
        return results;
    // As Lua's wrap does: a text error gets the caller's position.
    if (lua_type(L, -1) == LUA_TSTRING) {
        luaL_where(L, 1);
        lua_insert(L, -2);
        lua_concat(L, 2);
    }
    return lua_error(L);
}

} // namespace

int script_resume(lua_State* L)
{
    lua_State* T = check_thread(L, 1);
    return finish_resume(L, resume_thread(L, T, lua_gettop(L) - 1, nullptr));
}

int script_wrap(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_State* T = lua_newthread(L);
    lua_pushvalue(L, 1);
    lua_xmove(L, T, 1);
    lua_pushcclosure(L, wrapped_call, 1);
    return 1;
}

int script_running(lua_State* L)
{
    coroutine_t::note_thread_held(L);
    const int main = lua_pushthread(L);
    lua_pushboolean(L, main);
    return 2;
}

void push_passing_resume(lua_State* L)
{
    lua_pushcfunction(L, passing_resume);
}

} // namespace kv::lua
