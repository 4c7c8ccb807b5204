#pragma once
// A native object that owns a Lua thread and runs it as a program coroutine:
// a binding that has to wait yields the thread with the registry's private
// tag; its completion hands the answer over and resumes.
//
// The yield protocol trusts no script: a wait starts only where its yield
// reaches this coroutine (through coroutine.make's layers, never through a
// script's coroutine.resume or wrap, which would swallow it); while it waits,
// the threads between the waiting one and this coroutine's are kept alive
// and no script may resume them; the answer stays native until the wait's
// continuation, running in the waiting thread, pushes it there.
//
// Whether a coroutine still lives is settled in one of three ways, each for
// its own case:
// - work inside resume (the run and what follows it: a stop's or a failure's
//   clean-up, on_finished and on_failed, the wake of waiters) holds the
//   coroutine (hold_t behind deleter_t): a delete asked for meanwhile waits
//   until resume returns, and none of that code asks;
// - what runs later outside it and names the coroutine natively (a
//   resumption queued by continue_wait, a future's canceller of a waiter's
//   entry, which names the waited future) asks an alive_probe_t first;
// - a completion handed to other code (a timer, quisad, the process finder)
//   is wrapped (callback_wrapper_t): disarmed when the wait ends, and the
//   wait's canceller has that code forget it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <lua.hpp>

#include "common/callback_wrapper.hpp"
#include "lua/binding/registry.hpp"
#include "lua/containment/run_clock.hpp"

namespace kv::lua {

class coroutine_t : public kv::util::callback_wrapper_t {
public:
    // How an owner deletes a coroutine it holds (a future's userdata, which
    // Lua may free at any allocation; a session's owner), the only way one is
    // deleted: destructors are not public. While the runtime works on the
    // coroutine (its run, and what follows it: a stop's or a failure's
    // cleanup, a wait's set-up, the wake of waiters), the delete waits until
    // that work returns, so none of it ever runs on a freed object and no
    // site needs to ask whether it still lives.
    struct deleter_t {
        void operator()(coroutine_t* co) const noexcept;
    };
    template <typename T>
    using owner_t = std::unique_ptr<T, deleter_t>;

    // The one way to make a coroutine of type T: each befriends coroutine_t
    // and keeps its constructors and destructor from everyone else.
    template <typename T, typename... Args>
    static owner_t<T> make(Args&&... args)
    {
        return owner_t<T>(new T(std::forward<Args>(args)...));
    }

    coroutine_t(const coroutine_t&) = delete;
    coroutine_t& operator=(const coroutine_t&) = delete;

    // Pushes onto the waiting thread, inside its continuation, what a wait
    // answered (nothing when empty); Lua errors raised there are the hook's.
    using answer_t = std::function<void(lua_State*)>;

    // A wait of a binding, for its completion: hands the answer over and has
    // the coroutine resumed. A binding waits only this way: begin_wait before
    // any work starts, yield_wait to suspend, take_answer first in the
    // continuation. Completions run from the event loop or from a
    // coroutine's end; resumptions they cause while another is under way run
    // after it, one by one, so a chain of waits needs no native recursion.
    // Wrap the completion with the coroutine (wrap), which disarms it when
    // the coroutine ends or starts another wait.
    //
    // An answer may come before the yield, inside the binding's own call,
    // where the ticket allows it: the coroutine's run was not started by
    // script code, so no script runs between its yield and its resumption,
    // and the wait goes on without the yield (and its cost) as if it had
    // yielded and been answered at once: the run goes on with a new budget.
    struct wait_ticket_t {
        coroutine_t* co;
        std::uint64_t id;
        bool answer_inside;
        void answer(answer_t answer) const { co->answer_wait(id, std::move(answer)); }
    };

    lua_State* thread() const noexcept { return thread_; }

    // Tells, later, whether a coroutine still lives; it stays valid after
    // the coroutine is gone. A plain object: no allocation per run.
    class alive_probe_t {
    public:
        explicit alive_probe_t(std::shared_ptr<bool> destroyed) : destroyed_(std::move(destroyed)) {}
        bool operator()() const noexcept { return !*destroyed_; }

    private:
        std::shared_ptr<bool> destroyed_;
    };

    // Cancels the wait this coroutine suspends on when the coroutine ends
    // first (its owner let it go) or starts another wait, so that what the
    // wait holds natively goes now, not when it would have been answered: a
    // sleep's timer, the entry a waited future keeps, a quisad job or a
    // process finder's request. The answer drops it unused: with the answer
    // those went already. An empty one cancels nothing.
    void set_wait_canceller(std::function<void()> cancel);
    // Called when a new wait starts: disarms the completions of earlier waits
    // and cancels the last one.
    void end_earlier_waits();

    // Starts a wait of the running coroutine on the thread L: raises a Lua
    // error, before any work starts, when no program coroutine runs ("No
    // coroutine is running"), when a yield of L cannot reach it, or when L
    // cannot yield; disarms the completions of earlier waits.
    static wait_ticket_t begin_wait(lua_State* L);
    // Pops the value on top of L and keeps it alive until the wait ends: what
    // the wait's work needs of the state (a sleep's timer).
    static void anchor_for_wait(lua_State* L, const wait_ticket_t& ticket);
    // Yields L for the wait with continuation k (called with the ticket's
    // id as context). An answer that came already continues at once.
    static int yield_wait(lua_State* L, const wait_ticket_t& ticket, lua_KFunction k);
    // First step of every continuation: checks that the wait's own
    // completion resumed L (a Lua error otherwise), cuts L's stack back to
    // what it held before the yield and pushes the answer.
    static void take_answer(lua_State* L, lua_KContext id);

    // The program coroutine whose thread runs now (on this thread), or null.
    static coroutine_t* running() noexcept;

    // Waits started and not yet continued or abandoned, in every state.
    static std::size_t pending_waits() noexcept;

    // A script on L got hold of its thread: when L is the thread of the
    // running coroutine, it is not kept for another coroutine after this one.
    static void note_thread_held(lua_State* L);

protected:
    // Moves the function at index of L's stack into a thread of its own (not
    // started): a new one, or one kept from a coroutine that ended normally.
    coroutine_t(lua_State* L, int index);
    virtual ~coroutine_t();

    // Starts the thread with the nargs values on top of its stack; later
    // runs come only from the completions of its waits. A delete that what
    // runs asks for (Lua freed the future's userdata, a session's owner let
    // go) waits until resume returns; the outermost resumption then releases
    // what values Lua freed held (userdata_owners.hpp), which may delete the
    // object. A coroutine that has ended (or is running) is not resumed again.
    void resume(int nargs);

    // The thread returned; its results are on its stack.
    virtual void on_finished() = 0;
    // The thread raised an error or yielded without the tag; the error object is on top.
    virtual void on_failed() = 0;
    // The thread yielded with the tag and waits for a completion.
    virtual void on_suspended() = 0;
    // Called just before every resumption.
    virtual void on_coroutine_resume() {}

    // The probe of this coroutine.
    alive_probe_t alive_probe() const;

    // The account of this coroutine's hook: made when one of its runs starts
    // another coroutine; null otherwise.
    const std::shared_ptr<hold_account_t>& hold_account() const noexcept { return hold_account_; }

private:
    enum class state_t { created, running, suspended, ended };

    // Keeps the coroutine from deleter_t while it lives.
    class hold_t;

    struct wait_t;
    void answer_wait(std::uint64_t id, answer_t answer);
    void continue_wait(std::uint64_t id);
    // The coroutine's current wait is over: forgets it; threads it held
    // while suspended stay out of scripts' reach for good.
    void drop_wait() noexcept;
    void hold_threads() noexcept;
    void release_threads() noexcept;
    // The thread finished or failed.
    void end_run();
    // How a run that will not go on ended.
    enum class run_end_t {
        failed,  // its error is on top of the thread
        stopped, // left where the budget or the clock stopped it: nothing of its own on top
    };
    // The thread's frames go: a fresh thread takes its registry slot holding
    // only what is read later, the failed run's error or the stop's.
    void shed_frames(run_end_t end) noexcept;
    // The coroutine ends with its thread idle: keeps the thread for a later
    // coroutine where no one can tell it was used.
    bool keep_thread() noexcept;

    std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
    // Holds on the native stack (hold_t), and a delete asked for meanwhile.
    int holds_ = 0;
    bool delete_when_let_go_ = false;
    lua_State* thread_ = nullptr;
    registry_ref_t thread_ref_;
    registry_ref_t environment_ref_;
    state_t state_ = state_t::created;
    // A script got hold of the thread: it is never kept for another coroutine.
    bool thread_held_ = false;
    // The current run was started inside another (by script code: a future
    // started or woken while a run goes on).
    bool enclosed_ = false;
    std::function<void()> cancel_wait_;
    std::unique_ptr<wait_t> wait_;
    // What the runs of the hook this coroutine belongs to took of the event
    // loop; made when a run of it starts another coroutine.
    std::shared_ptr<hold_account_t> hold_account_;
};

// Pushes a new table for the registry's coroutine tag; it also keeps the
// texts of the failures of a yield without the tag.
void push_coroutine_tag(lua_State* L);

} // namespace kv::lua
