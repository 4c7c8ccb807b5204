#include "common/wake_counter.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace fw::util {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free,
              "the kernel waits on the counter's own word");

void wake_counter_t::move() noexcept
{
    // Both sequentially consistent, as in sleep: either the sleeper sees the
    // new count, or this sees the sleeper.
    count_.fetch_add(1);
    if (sleepers_.load() != 0)
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void wake_counter_t::wait(std::uint32_t seen) noexcept
{
    sleep(seen, nullptr);
}

void wake_counter_t::wait_for(std::uint32_t seen, std::chrono::nanoseconds limit) noexcept
{
    if (limit <= std::chrono::nanoseconds::zero())
        return;
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(limit.count() / 1000000000);
    timeout.tv_nsec = static_cast<long>(limit.count() % 1000000000);
    sleep(seen, &timeout);
}

void wake_counter_t::sleep(std::uint32_t seen, const void* timeout) noexcept
{
    sleepers_.fetch_add(1);
    // The kernel sleeps only while the word still holds `seen`, so a move
    // between this check and the call is not lost.
    if (count_.load() == seen)
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
    sleepers_.fetch_sub(1);
}

} // namespace fw::util
