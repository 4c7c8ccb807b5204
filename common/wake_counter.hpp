#pragma once
// A counter one thread sleeps on until another moves it. Unlike a condition
// variable, it takes no mutex back after a wake-up: glibc marks a mutex taken
// back that way as contended, so its next unlock costs a system call that
// wakes nobody. A move costs a system call only while a thread sleeps.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace fw::util {

class wake_counter_t {
public:
    // Read before looking at the state the counter stands for; a move after
    // the read ends the wait on it.
    std::uint32_t value() const noexcept { return count_.load(); }

    // Moves the counter and wakes its sleepers.
    void move() noexcept;

    // Sleep while the counter still reads `seen` (wait_for: at most `limit`).
    // They return at once when it has moved, and may return early (a signal,
    // a wake-up meant for an earlier wait): the caller looks at its state again.
    void wait(std::uint32_t seen) noexcept;
    void wait_for(std::uint32_t seen, std::chrono::nanoseconds limit) noexcept;

private:
    void sleep(std::uint32_t seen, const void* timeout) noexcept;

    std::atomic<std::uint32_t> count_{0};
    std::atomic<std::uint32_t> sleepers_{0};
};

} // namespace fw::util
