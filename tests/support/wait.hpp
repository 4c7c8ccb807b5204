#pragma once
// Waiting for a condition in a test instead of for a time: polled until it
// holds, or until a bound with the margin a loaded machine needs has passed;
// asked every `every` (longer where asking runs a program).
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
