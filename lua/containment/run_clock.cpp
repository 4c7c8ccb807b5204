#include "lua/containment/run_clock.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>


namespace kv::lua {

class hold_account_t {
public:
    // Ticks landed in the hook's runs since the loop last turned.
    std::atomic<int> ticks{0};
    // The hook met the limit: every later run of it fails.
    std::atomic<bool> spent{false};
    // A mark waits on the loop to clear the ticks once it has turned.
    bool turn_awaited = false;
};

namespace {

// The timer ticks this many times per limit. The tick that lands past this
// many in one run or hook stops it: after between the limit and an eighth
// more of CPU time (the first tick of a run comes after part of a period).
constexpr int ticks_per_limit = 8;

// A real-time signal, which nothing else in the process uses.
int tick_signal()
{
    return SIGRTMIN + 3;
}

// What the tick handler reads and writes. It runs on this thread, in the
// middle of whatever the thread does: lock-free atomics, initialised before
// the thread runs anything.
constinit thread_local std::atomic<bool> in_run{false};
constinit thread_local std::atomic<int> run_ticks{0};
constinit thread_local std::atomic<bool> over{false};
constinit thread_local std::atomic<hold_account_t*> run_account{nullptr};
constinit thread_local std::atomic<lua_State*> running{nullptr};
constinit thread_local std::atomic<lua_Hook> interrupt{nullptr};

// The account of the run going on, kept alive while it runs.
thread_local std::shared_ptr<hold_account_t> account_held;
thread_local bool clock_in_run = false;

// The thread's CPU-time timer, deleted when the thread ends.
class thread_timer_t {
public:
    thread_timer_t() = default;
    thread_timer_t(const thread_timer_t&) = delete;
    thread_timer_t& operator=(const thread_timer_t&) = delete;
    ~thread_timer_t()
    {
        if (made_)
            ::timer_delete(timer_);
    }

    void make()
    {
        if (made_)
            return;
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = tick_signal();
        event._sigev_un._tid = ::gettid();
        if (::timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer_) != 0)
            throw std::system_error(errno, std::system_category(), "Cannot create the run clock");
        made_ = true;
        arm();
    }

    std::chrono::nanoseconds set_limit(std::chrono::nanoseconds limit)
    {
        const auto previous = std::exchange(limit_, std::max(limit, std::chrono::nanoseconds(0)));
        if (made_)
            arm();
        return previous;
    }

    std::chrono::nanoseconds limit() const noexcept { return limit_; }
    bool ticking() const noexcept { return made_ && limit_.count() > 0; }

private:
    // Ticks for as long as the thread runs; an idle thread takes no CPU
    // time and gets none.
    void arm() noexcept
    {
        const auto period = limit_ / ticks_per_limit;
        itimerspec spec{};
        spec.it_interval.tv_sec = static_cast<time_t>(period.count() / 1'000'000'000);
        spec.it_interval.tv_nsec = static_cast<long>(period.count() % 1'000'000'000);
        spec.it_value = spec.it_interval;
        ::timer_settime(timer_, 0, &spec, nullptr);
    }

    timer_t timer_{};
    bool made_ = false;
    std::chrono::nanoseconds limit_ = hold_limit;
};

thread_local thread_timer_t timer;

void interrupt_now(lua_State* T) noexcept
{
    if (T != nullptr)
        lua_sethook(T, interrupt.load(std::memory_order_relaxed), LUA_MASKCOUNT, 1);
}

void on_tick(int)
{
    if (!in_run.load(std::memory_order_relaxed))
        return;
    const bool run_over = run_ticks.fetch_add(1, std::memory_order_relaxed) + 1 > ticks_per_limit;
    hold_account_t* account = run_account.load(std::memory_order_relaxed);
    const bool hook_over =
        account != nullptr && account->ticks.fetch_add(1, std::memory_order_relaxed) + 1 > ticks_per_limit;
    if (run_over || hook_over || over.load(std::memory_order_relaxed)) {
        over.store(true, std::memory_order_relaxed);
        if (account != nullptr)
            account->spent.store(true, std::memory_order_relaxed);
        // At every later tick again: the script may have switched it off.
        interrupt_now(running.load(std::memory_order_relaxed));
    }
}

void install_tick_handler()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_handler = on_tick;
        // Calls the loop's thread makes are resumed, not failed.
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (::sigaction(tick_signal(), &action, nullptr) != 0)
            throw std::system_error(errno, std::system_category(), "Cannot install the run clock");
    });
}

} // namespace

std::string hold_exceeded_text()
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timer.limit());
    return "held the event loop past its limit of " + std::to_string(ms.count()) + " ms";
}

void start_run_clock()
{
    install_tick_handler();
    timer.make();
}

std::chrono::nanoseconds set_hold_limit(std::chrono::nanoseconds limit)
{
    return timer.set_limit(limit);
}

bool in_clocked_run() noexcept
{
    return clock_in_run;
}

std::shared_ptr<hold_account_t> current_hold_account()
{
    if (!clock_in_run)
        return nullptr;
    if (!account_held) {
        account_held = std::make_shared<hold_account_t>();
        run_account.store(account_held.get(), std::memory_order_relaxed);
    }
    return account_held;
}

std::function<void()> turn_mark(const std::shared_ptr<hold_account_t>& account)
{
    if (!account || account->turn_awaited || account->ticks.load(std::memory_order_relaxed) == 0)
        return nullptr;
    account->turn_awaited = true;
    return [weak = std::weak_ptr<hold_account_t>(account)] {
        if (const auto turned = weak.lock()) {
            turned->ticks.store(0, std::memory_order_relaxed);
            turned->turn_awaited = false;
        }
    };
}

namespace {
turn_poster_t turn_poster = nullptr;
} // namespace

void set_turn_poster(turn_poster_t poster) noexcept
{
    turn_poster = poster;
}

void post_turn_mark(lua_State* main, const std::shared_ptr<hold_account_t>& account) noexcept
{
    if (turn_poster == nullptr || main == nullptr)
        return;
    try {
        if (auto mark = turn_mark(account))
            turn_poster(main, std::move(mark));
    } catch (const std::exception&) {
        // Without the memory for the mark the ticks stay: the hook's later
        // runs are bounded sooner, never later.
        if (account)
            account->turn_awaited = false;
    }
}

run_clock_t::run_clock_t(lua_State* L, std::shared_ptr<hold_account_t> account, lua_Hook hook, start_t start)
{
    const bool continued = start == start_t::continued;
    const bool over_before = continued && over.load(std::memory_order_relaxed);
    over.store(false, std::memory_order_relaxed);
    clock_in_run = timer.ticking();
    if (!clock_in_run)
        return;
    account_held = std::move(account);
    const bool spent = over_before || (account_held && account_held->spent.load(std::memory_order_relaxed));
    if (!continued)
        run_ticks.store(0, std::memory_order_relaxed);
    over.store(spent, std::memory_order_relaxed);
    run_account.store(account_held.get(), std::memory_order_relaxed);
    interrupt.store(hook, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    in_run.store(true, std::memory_order_relaxed);
    if (spent)
        lua_sethook(L, hook, LUA_MASKCOUNT, 1);
}

run_clock_t::~run_clock_t()
{
    if (!clock_in_run)
        return;
    in_run.store(false, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    run_account.store(nullptr, std::memory_order_relaxed);
    clock_in_run = false;
    account_held.reset();
}

std::shared_ptr<hold_account_t> run_clock_t::account() const
{
    return account_held;
}

bool run_held_too_long() noexcept
{
    return over.load(std::memory_order_relaxed);
}

running_thread_t::running_thread_t(lua_State* T) noexcept : outer_(running.exchange(T, std::memory_order_relaxed))
{
    if (over.load(std::memory_order_relaxed))
        interrupt_now(T);
}

running_thread_t::~running_thread_t()
{
    running.store(outer_, std::memory_order_relaxed);
    if (over.load(std::memory_order_relaxed))
        interrupt_now(outer_);
}

} // namespace kv::lua
