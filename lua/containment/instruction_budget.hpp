#pragma once
// Every run of script code from the event loop (a hook session or a future
// resumed, a hook chunk loaded) may do a bounded amount of work before it
// waits or ends: a hook stuck in a loop would otherwise hold the event loop,
// and with it every other connection and the daemon's own stop. A run past
// its budget is left where it stands (below), or, where it cannot be left,
// gets a Lua error, raised again at every following instruction, so a pcall
// in the script cannot keep it going.
//
// The budget is counted in units of about one Lua instruction's cost. Lua's
// count hook sees instructions only, not the work inside one; that work is
// charged in the same units: the bytes every allocation of the run grows by
// (the state's allocator sees them all, before the copy that fills them),
// and, before the call starts, what a library function will visit
// (library_work.hpp) or a pattern function steps through. What the prices
// miss, the clock of the loop's thread bounds (run_clock.hpp): a run past
// either ends the same way, with the error of whichever it met first.
#include <cstddef>
#include <memory>
#include <optional>

#include <lua.hpp>

#include "lua/containment/run_clock.hpp"

namespace kv::lua {

// Far above what a sane hook does between two waits, yet about a tenth of a
// second of work on a current machine. A run past it fails with
// "instruction budget of <budget> exceeded without a wait", after the
// position Lua gives.
inline constexpr long long instruction_budget = 20'000'000;

// Bytes allocated per unit charged. Growing a block is followed by filling
// it: a fresh block costs its page faults and a copy, about as much per
// byte as an instruction.
inline constexpr long long allocated_bytes_per_unit = 1;
// Bytes of heap a full collection walks per unit charged.
inline constexpr long long collected_bytes_per_unit = 16;

// A run of L from the event loop: installs the count hook on L (threads
// created by L's code inherit it) and, unless another run encloses this one
// (a future started or woken by a running coroutine), gives a fresh budget.
// Nested runs draw on the enclosing run's budget and clock; an outermost
// run posts its account's turn mark when it ends. The script code of the run
// is bounded even where the daemon's bookkeeping encloses it (below). A run that ends
// by an allocation the budget refused ends with the budget's error, not
// Lua's "not enough memory". An outermost run's time counts for `account`,
// the hook it belongs to (run_clock.hpp).
class budget_scope_t {
public:
    explicit budget_scope_t(lua_State* L, std::shared_ptr<hold_account_t> account = nullptr,
                            run_clock_t::start_t start = run_clock_t::start_t::fresh);
    ~budget_scope_t();
    budget_scope_t(const budget_scope_t&) = delete;
    budget_scope_t& operator=(const budget_scope_t&) = delete;

    // Of an outermost run: its hook's account, made during the run when it
    // started a coroutine; null otherwise.
    std::shared_ptr<hold_account_t> account() const;
    lua_State* thread() const noexcept { return L_; }
    // What the scope of a new run would do here.
    void renew();

private:
    lua_State* L_;
    lua_State* main_ = nullptr;
    lua_State* outer_thread_;
    long long refusals_at_start_;
    int outer_bookkeeping_;
    std::optional<run_clock_t> clock_;
    running_thread_t running_;
};

// A run past its budget or time is stopped where it stands when its thread
// can yield there: the count hook yields it, and it is never resumed again.
// Elsewhere (a C call that cannot yield, the main thread) it gets the error
// described above until it reaches a point where it can yield.
//
// After lua_resume(T, resumer, ...) returned LUA_YIELD: tells whether T
// yielded because its run was stopped, not for a wait, and if so settles the
// stop: takes its mark, so T is left for good, and has resumer (null for
// none), of the same run, stop at its next instruction.
bool settle_stop_yield(lua_State* T, lua_State* resumer) noexcept;
// Pushes the error of the run stopped last onto L.
void push_stop_error(lua_State* L);

// True while a run is going on (on this thread).
bool in_budgeted_run() noexcept;
// True inside a run its budget or its clock has ended: the daemon calls no
// more script code in it (safe_tostring gives such values their type's text).
bool run_ended() noexcept;

// The outermost run, of L, goes on as a new one would after a wait: with a
// fresh budget, counted from here. For a wait answered before its yield.
void renew_budget(lua_State* L);

// While one lives (on this thread), the daemon's own bookkeeping is served
// past the memory limit and the budget, also in a run: what it takes lets
// it free more than that, or end a run cleanly. A run it starts (a
// budget_scope_t) is bounded all the same.
class bookkeeping_scope_t {
public:
    bookkeeping_scope_t() noexcept;
    ~bookkeeping_scope_t();
    bookkeeping_scope_t(const bookkeeping_scope_t&) = delete;
    bookkeeping_scope_t& operator=(const bookkeeping_scope_t&) = delete;
};
bool in_bookkeeping() noexcept;

// What the daemon does with a hook's values right after the hook's run
// (their texts for a log line or an error) is that run going on: the budget
// and the clock the run left, and the account of its hook, for all of it
// together. Inside it, the daemon's own work is bookkeeping and each call of
// script code (safe_tostring) draws on it; once it has ended, no more script
// code is called. Open it only where no other run came after the hook's.
// L: a thread of the hook with nothing on its stack that the scope's end
// could take for the run's error.
class after_run_scope_t {
public:
    after_run_scope_t(lua_State* L, std::shared_ptr<hold_account_t> account);
    after_run_scope_t(const after_run_scope_t&) = delete;
    after_run_scope_t& operator=(const after_run_scope_t&) = delete;

private:
    budget_scope_t run_;
    bookkeeping_scope_t native_;
};

// Charges work done inside a C function called by L, in units about as costly
// as a Lua instruction, to the budget of the current run; past the budget,
// or with the run past its time, raises the run's error, and the count hook
// stops the thread at its next instruction. Nothing is charged outside a run.
void charge_budget(lua_State* L, long long work);

// For the state's allocator: charges a block growing by `bytes` during a run.
// False when the budget cannot pay for it, or the run is past its time: the
// allocation must then fail (Lua raises its memory error, which the run
// turns into the run's own), and the count hook stops the run at the
// script's next instruction. Small blocks are always served, so a spent run
// can still build its error.
bool charge_allocation(std::size_t bytes) noexcept;


} // namespace kv::lua
