#include "lua/containment/instruction_budget.hpp"

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace kv::lua {

namespace {

// The hook runs once per this many instructions.
constexpr int count_step = 1000;

// Blocks up to this size are served even to a spent run: raising and
// catching its error must still work.
constexpr std::size_t always_served = 4096;

// The texts Lua gives a refused allocation: its own, and that of its
// auxiliary library's buffers (after the position).
constexpr std::string_view memory_error = "not enough memory";
constexpr std::string_view buffer_memory_error = "not enough memory for buffer allocation";

// Outside every run (depth 0) nothing is counted.
thread_local int depth = 0;
thread_local long long instructions_left = 0;
// The error of the run once its budget is spent, raised again unchanged.
thread_local std::string exceeded;
// The thread of the innermost run: the one that goes on after an allocation
// the budget refused, wherever the allocation was made.
thread_local lua_State* run_thread = nullptr;
// The thread the count hook last left for a stop, until its resumer tells.
thread_local lua_State* left_thread = nullptr;
// Allocations refused for the budget, ever.
thread_local long long refusals = 0;
// The outermost run's scope.
thread_local budget_scope_t* outermost = nullptr;
thread_local int bookkeeping = 0;

void count_hook(lua_State* L, lua_Debug*);

// Why the run ends: the clock, or the budget.
std::string exceeded_text()
{
    if (run_held_too_long())
        return hold_exceeded_text();
    return "instruction budget of " + std::to_string(instruction_budget) + " exceeded without a wait";
}

bool run_spent() noexcept
{
    return instructions_left < 0 || run_held_too_long();
}

// The run's error, named once, after the position of the function at level.
void name_exceeded(lua_State* L, int level)
{
    if (exceeded.empty()) {
        luaL_where(L, level);
        exceeded = std::string(lua_tostring(L, -1)) + exceeded_text();
        lua_pop(L, 1);
    }
}

// level: of the function whose position the error names.
[[noreturn]] void raise_exceeded(lua_State* L, int level)
{
    name_exceeded(L, level);
    // From now on the hook runs at every instruction of this thread, so a
    // pcall that catches the error cannot go on: at the first instruction
    // where the thread can yield, the hook leaves it by a yield (below); on
    // a thread that never can (the main thread's run of a chunk) the error
    // is raised again until it has left the run.
    lua_sethook(L, count_hook, LUA_MASKCOUNT, 1);
    lua_pushlstring(L, exceeded.data(), exceeded.size());
    lua_error(L);
    std::abort(); // not reached: a Lua error unwinds
}

void count_hook(lua_State* L, lua_Debug*)
{
    if (depth == 0)
        return;
    instructions_left -= lua_gethookcount(L);
    if (!run_spent())
        return;
    if (!lua_isyieldable(L))
        raise_exceeded(L, 0); // the running function's position
    // The run is left where it stands, not unwound: an error would be
    // caught again by every pcall below, each catch walking the whole
    // stack, which takes minutes on a deep one. Its resumer tells the
    // yield from a wait's and never resumes the thread again.
    name_exceeded(L, 0);
    left_thread = L;
    lua_yield(L, 0);
}

// The value on top of L is Lua's memory error.
bool memory_error_on_top(lua_State* L)
{
    if (lua_gettop(L) == 0 || lua_type(L, -1) != LUA_TSTRING)
        return false;
    std::size_t size = 0;
    const char* data = lua_tolstring(L, -1, &size);
    const std::string_view text(data, size);
    return text == memory_error
           || (text.size() >= buffer_memory_error.size()
               && text.substr(text.size() - buffer_memory_error.size()) == buffer_memory_error);
}

} // namespace

budget_scope_t::budget_scope_t(lua_State* L, std::shared_ptr<hold_account_t> account, run_clock_t::start_t start)
    : L_(L), outer_thread_(run_thread), refusals_at_start_(refusals),
      outer_bookkeeping_(std::exchange(bookkeeping, 0)), running_(L)
{
    lua_sethook(L, count_hook, LUA_MASKCOUNT, count_step);
    if (depth++ == 0) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
        main_ = lua_tothread(L, -1);
        lua_pop(L, 1);
        // A run that goes on keeps what the last one left of its budget and
        // its error.
        if (start == run_clock_t::start_t::fresh) {
            instructions_left = instruction_budget;
            exceeded.clear();
        }
        // A stop whose resumer never asked (a test's own lua_resume) names
        // no thread of this run.
        left_thread = nullptr;
        clock_.emplace(L, std::move(account), count_hook, start);
        outermost = this;
    }
    run_thread = L;
}

std::shared_ptr<hold_account_t> budget_scope_t::account() const
{
    return clock_ ? clock_->account() : nullptr;
}

budget_scope_t::~budget_scope_t()
{
    bookkeeping = outer_bookkeeping_;
    if (--depth == 0) {
        outermost = nullptr;
        // Whatever run this was, the ticks it took for its hook are cleared
        // once the loop has turned after it.
        post_turn_mark(main_, account());
    }
    run_thread = outer_thread_;
    // A run that failed after an allocation the budget refused (with its
    // memory error, or whatever a handler made of it before the budget's
    // error reached it) ends with the budget's error. Building the text is
    // the daemon's own work: always served, also where an enclosing run
    // goes on with the state's memory full.
    const bool failed = lua_status(L_) > LUA_YIELD && lua_gettop(L_) > 0;
    if (refusals != refusals_at_start_ && (failed || memory_error_on_top(L_))) {
        const bookkeeping_scope_t bookkeeping_scope;
        lua_pop(L_, 1);
        const std::string text = exceeded.empty() ? exceeded_text() : exceeded;
        lua_pushlstring(L_, text.data(), text.size());
    }
}

bool in_budgeted_run() noexcept
{
    return depth > 0;
}

bool run_ended() noexcept
{
    return depth > 0 && run_spent();
}

after_run_scope_t::after_run_scope_t(lua_State* L, std::shared_ptr<hold_account_t> account)
    : run_(L, std::move(account), run_clock_t::start_t::continued)
{
}

void budget_scope_t::renew()
{
    lua_sethook(L_, count_hook, LUA_MASKCOUNT, count_step);
    instructions_left = instruction_budget;
    exceeded.clear();
    refusals_at_start_ = refusals;
}

void renew_budget(lua_State* L)
{
    if (depth == 1 && outermost != nullptr && outermost->thread() == L)
        outermost->renew();
}

bookkeeping_scope_t::bookkeeping_scope_t() noexcept { ++bookkeeping; }

bookkeeping_scope_t::~bookkeeping_scope_t() { --bookkeeping; }

bool in_bookkeeping() noexcept
{
    return bookkeeping > 0;
}

void charge_budget(lua_State* L, long long work)
{
    if (depth == 0)
        return;
    instructions_left -= work;
    if (run_spent())
        raise_exceeded(L, 1); // the position of the Lua code that called the C function
}

namespace {

// The run's thread stops at its next instruction (count_hook: left by a
// yield, or the run's error where it cannot yield), every other thread of
// the run at its next count.
void end_run_soon() noexcept
{
    lua_sethook(run_thread, count_hook, LUA_MASKCOUNT, 1);
}

// The run's error, named after the innermost Lua code of the run's thread,
// built without Lua's allocator (which is the caller).
void name_exceeded_here()
{
    if (!exceeded.empty())
        return;
    lua_Debug ar;
    for (int level = 0; lua_getstack(run_thread, level, &ar) != 0; ++level) {
        if (lua_getinfo(run_thread, "Sl", &ar) != 0 && ar.currentline > 0) {
            exceeded = std::string(ar.short_src) + ":" + std::to_string(ar.currentline) + ": ";
            break;
        }
    }
    exceeded += exceeded_text();
}

} // namespace

bool charge_allocation(std::size_t bytes) noexcept
{
    if (depth == 0)
        return true;
    const long long price = static_cast<long long>(bytes / allocated_bytes_per_unit);
    const bool affordable = price <= instructions_left && !run_held_too_long();
    if (!affordable && bytes > always_served) {
        // The allocating code unwinds with Lua's memory error.
        ++refusals;
        instructions_left = -1;
        try {
            name_exceeded_here();
        } catch (const std::bad_alloc&) {
            exceeded.clear(); // named without a position at the run's end
        }
        end_run_soon();
        return false;
    }
    instructions_left -= price;
    if (!affordable)
        end_run_soon();
    return true;
}

bool settle_stop_yield(lua_State* T, lua_State* resumer) noexcept
{
    if (left_thread != T)
        return false;
    left_thread = nullptr;
    // The thread that resumed T belongs to the same run: it stops at its
    // next instruction, not after up to a count step more.
    if (resumer != nullptr && depth > 0)
        lua_sethook(resumer, count_hook, LUA_MASKCOUNT, 1);
    return true;
}

void push_stop_error(lua_State* L)
{
    const bookkeeping_scope_t bookkeeping;
    try {
        const std::string text = exceeded.empty() ? exceeded_text() : exceeded;
        lua_pushlstring(L, text.data(), text.size());
    } catch (const std::bad_alloc&) {
        lua_pushliteral(L, "run stopped");
    }
}

} // namespace kv::lua
