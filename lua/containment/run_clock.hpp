#pragma once
// The clock behind the instruction budget. The budget prices work, and a
// price list misses some: the work inside one instruction on a value paid for
// earlier, Lua's own collection of the heap after an allocation the memory
// limit refused, a run whose script switched the count off. The clock bounds
// them all: script code may take a limited CPU time of the event loop's
// thread, per run between two waits, and per hook (a session or a future and
// every future started by its runs) between two turns of the loop, so that
// many runs taking turns cannot add up to a hold either.
//
// A CPU-time timer of the loop's thread (CLOCK_THREAD_CPUTIME_ID, so an idle
// thread gets no ticks) ticks at an eighth of the limit with the real-time
// signal SIGRTMIN+3, which nothing else in the process uses. A tick that
// lands in a run counts for that run and for its hook: a run is stopped after
// between the limit and an eighth more of CPU time (its first tick comes
// after part of a period); a hook's many short runs are counted by the ticks
// that happen to land in them.
//
// The tick that takes either past the limit interrupts the run from outside,
// as Lua's own interpreter does on a signal: it sets the budget's count hook
// on the running Lua thread with a count of one, whatever hook the script
// left there. At the next instruction that hook stops the run as it stops
// one past its budget (instruction_budget.hpp): where the thread can yield,
// it yields from the count hook, so no pcall of the script catches the stop
// and nothing is unwound. The resumer that sees that yield
// (settle_stop_yield) never resumes the thread again: the daemon's resume
// ends the session or future; a script's resume of one of its coroutines
// has its own thread stop at its next instruction, out to the run's thread.
// Where the thread cannot yield (inside a C call that calls back into Lua,
// the main thread's run of a chunk) the hook raises the run's error instead,
// again at every instruction, until the thread reaches a point where it can
// yield, or, on the main thread, until the error has left the run. A hook
// that met the limit fails every later run at its start.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <lua.hpp>

namespace kv::lua {

#ifdef NDEBUG
// Ten times what a run's budget lets it work, so that no real hook meets it
// on a slow or loaded machine; small enough that a connection waiting behind
// a hook that meets it is decided within about a second.
inline constexpr std::chrono::milliseconds hold_limit{1000};
#else
// Without optimisation (the sanitized test build) the daemon's own code that
// a budget's worth of work may run (its pattern functions, allocator and
// bindings) takes up to fifty times longer: the limit keeps its margin.
inline constexpr std::chrono::milliseconds hold_limit{20000};
#endif

// "held the event loop past its limit of <limit> ms"
std::string hold_exceeded_text();

// Starts the clock of this thread (once): the runs started on it from then on
// are bounded. Throws std::system_error when the thread's timer cannot be made.
void start_run_clock();

// The limit of the runs this thread starts from now on; returns the one it
// replaces. Zero stops the clock. For tests and the benchmark.
std::chrono::nanoseconds set_hold_limit(std::chrono::nanoseconds limit);

// What the runs of one hook took of the loop since it last turned.
class hold_account_t;

// True while an outermost run goes on and the clock ticks.
bool in_clocked_run() noexcept;

// The account of the outermost run going on, made now when it has none;
// null outside every run. A coroutine started by a run shares it.
std::shared_ptr<hold_account_t> current_hold_account();

// Once a hook's runs took ticks, its account waits for the loop to turn: the
// work returned, posted to the event loop after the run, clears them when it
// runs, which is after everything the loop had ready then, its next poll
// included. Empty when there is nothing to clear or a mark is on its way.
std::function<void()> turn_mark(const std::shared_ptr<hold_account_t>& account);

// How a mark reaches the event loop of the state whose main thread is given
// (it does nothing for a state without one). Set by the runtime that makes
// accounts; every outermost run posts its account's mark when it ends,
// whatever run it was (a session's, a future's, a chunk's while it loads).
using turn_poster_t = void (*)(lua_State* main, std::function<void()> mark);
void set_turn_poster(turn_poster_t poster) noexcept;
// Posts the mark of account, if it has one.
void post_turn_mark(lua_State* main, const std::shared_ptr<hold_account_t>& account) noexcept;

// The clock of one outermost run of script code on L, charged to `account`
// (null: the run alone is bounded). `interrupt` is the count hook the clock
// sets on the running thread to stop the run: the budget's, which yields the
// thread for good or, where it cannot yield, raises the run's error.
class run_clock_t {
public:
    // What a clock does at its start.
    enum class start_t {
        fresh,    // counts from here
        continued // goes on from the last run of this thread, as if it had not ended
    };
    run_clock_t(lua_State* L, std::shared_ptr<hold_account_t> account, lua_Hook interrupt,
                start_t start = start_t::fresh);
    ~run_clock_t();
    run_clock_t(const run_clock_t&) = delete;
    run_clock_t& operator=(const run_clock_t&) = delete;

    // The run's account: the one given, or one made during the run.
    std::shared_ptr<hold_account_t> account() const;
};

// True once the run going on has held the loop past its limit.
bool run_held_too_long() noexcept;

// While one lives, T is the Lua thread that runs now (a run's own, or a
// coroutine resumed inside a run): the one the clock interrupts. A run past
// its limit interrupts T at once, and the thread it returns to after T.
class running_thread_t {
public:
    explicit running_thread_t(lua_State* T) noexcept;
    ~running_thread_t();
    running_thread_t(const running_thread_t&) = delete;
    running_thread_t& operator=(const running_thread_t&) = delete;

private:
    lua_State* outer_;
};

} // namespace kv::lua
