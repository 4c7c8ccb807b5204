/*
 * The window's start is stored as steady-clock nanoseconds in one atomic; elapsed compares the
 * clock with it, and restart overwrites it.
 */
#include "common/rate_limit.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace {

constinit std::atomic<std::int64_t> stamp{0}; // steady clock, ns

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool rate_limit_elapsed()
{
    // More than 4,999,999,999 ns means at least 5 s: a stamp taken at 1 s elapses at 6 s.
    return now_ns() - stamp > 4'999'999'999;
}

void rate_limit_restart()
{
    stamp = now_ns();
}

bool rate_limit_claim()
{
    if (!rate_limit_elapsed())
        return false;
    rate_limit_restart();
    return true;
}
