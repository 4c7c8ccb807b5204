#pragma once
// Waiting for a condition in a test instead of for a time: polled until it
// holds, or until a bound with the margin a loaded machine needs has passed;
// asked every `every` (longer where asking runs a program).
//
// A test keeps a duration of its own only where these bounds cannot serve,
// and says why beside it:
// - a cap that must end before a kernel's or the product's timer ends the
//   state it waits for: the acceptor's reaped TIME_WAIT and FIN_WAIT2
//   sockets and the handover's TIME_WAIT (30 s; the kernel ends them at
//   60 s), the hostile traffic pool check (120 s; the pool's expiry is 300 s)
//   and its drop rule, which must go before the client's last SYN (about
//   63 s after its connect), and the TIME_WAIT test's local server and proxy
//   (their 60 s cap its waits, which find them at once);
// - a kernel's retry time added before event_bound: the client's next SYN
//   (32 s), a retransmission after the daemon's restart (the longest, 120 s);
// - the daemon's own CPU work: bounded by the daemon's CPU time
//   (tests/e2e/stack.hpp's expect_stop_within, the long chain of
//   tests/e2e/hook_coroutine_waits_e2e_test.cpp), or, in failing_hook.hpp
//   and hook_limits_e2e_test.cpp, by a client's "300" seconds of wall time;
// - a period or window of the product that a test sets or waits out (a
//   reaper's period, the 5 s rate-limit window), the step of a poll loop,
//   and a program's CTest TIMEOUT, which only catches a hang.
#include <time.h>

#include <chrono>
#include <thread>

namespace morva_test {

// How long a test waits for an event that must come: a line, an applied
// revision, a connection, a process's exit. Only a fault spends it whole, so
// it is sized for a sanitizer build's daemon on a machine several times
// oversubscribed (its first apply then takes a minute or more), not for the
// time the event takes. Every wait for such an event uses it.
inline constexpr std::chrono::milliseconds event_bound = std::chrono::seconds(180);

// How long a test watches for an event that must not come (a frame, a byte,
// an early exit): every passing run spends it whole, so it stays short.
inline constexpr std::chrono::milliseconds quiet_window = std::chrono::milliseconds(200);

// How much CPU time the test's own process may spend on work it runs and
// waits for (a script's run, a loop of coroutines). A busy machine stretches
// such work's wall time without end, so it is bounded by what it spends:
// four times the heaviest such wait of a sanitizer build.
inline constexpr std::chrono::milliseconds work_bound = std::chrono::minutes(5);

// CPU time of every thread of this process so far.
inline std::chrono::milliseconds process_cpu_time()
{
    timespec spent{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(spent.tv_sec)
                                                                 + std::chrono::nanoseconds(spent.tv_nsec));
}

// The bound of a wait for such work: it ends once the work has spent
// work_bound, or has stalled: less than a second of CPU time in an
// event_bound of wall time, as a wait for a timer or an answer that never
// comes spends. Loops ask `going()` after each turn they run.
class work_watch_t {
public:
    bool going()
    {
        const auto now = std::chrono::steady_clock::now();
        const auto cpu = process_cpu_time();
        if (cpu - start_cpu_ >= work_bound)
            return false;
        if (now - window_ >= event_bound) {
            if (cpu - window_cpu_ < std::chrono::seconds(1))
                return false;
            window_ = now;
            window_cpu_ = cpu;
        }
        return true;
    }

private:
    std::chrono::milliseconds start_cpu_ = process_cpu_time();
    std::chrono::steady_clock::time_point window_ = std::chrono::steady_clock::now();
    std::chrono::milliseconds window_cpu_ = start_cpu_;
};

template <typename Condition>
bool wait_until(Condition&& holds, std::chrono::milliseconds bound = event_bound,
                std::chrono::milliseconds every = std::chrono::milliseconds(5))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // The clock is read first: a thread the machine left waiting past the bound still asks once more.
        const bool past = std::chrono::steady_clock::now() >= end;
        if (holds())
            return true;
        if (past)
            return false;
        std::this_thread::sleep_for(every);
    }
}

} // namespace morva_test
