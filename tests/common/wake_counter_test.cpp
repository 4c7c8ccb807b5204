// The process finder's two threads hand requests and answers over with these
// counters: a lost wake-up would leave the worker asleep with work queued.
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/wake_counter.hpp"
#include "tests/support/wait.hpp"

namespace {

using fw::util::wake_counter_t;
using namespace std::chrono_literals;

// Waits until the counter has moved past `seen`, as a caller looking at its state would.
void wait_past(wake_counter_t& counter, std::uint32_t seen)
{
    while (counter.value() == seen)
        counter.wait(seen);
}

TEST(WakeCounter, AMoveSinceTheReadEndsTheWaitAtOnce)
{
    wake_counter_t counter;
    const std::uint32_t seen = counter.value();
    counter.move();
    counter.wait(seen);              // would sleep for ever if the move were missed
    counter.wait_for(seen, 1h);
    EXPECT_EQ(counter.value(), seen + 1);
}

TEST(WakeCounter, ALimitedWaitEndsWithNothingMoved)
{
    wake_counter_t counter;
    const std::uint32_t seen = counter.value();
    counter.wait_for(seen, 1ms);
    counter.wait_for(seen, 0ms);
    counter.wait_for(seen, -1ms);
    EXPECT_EQ(counter.value(), seen);
}

// Two threads take turns many times: each turn a thread may be asleep, about
// to sleep or still running when the other moves, and none may be missed.
// A missed move leaves both asleep: they are let go, and the test fails.
TEST(WakeCounter, TwoThreadsTakingTurnsNeverMissAMove)
{
    constexpr std::uint32_t turns = 20000;
    struct shared_t {
        wake_counter_t ping, pong;
        std::promise<void> done;
    };
    const auto shared = std::make_shared<shared_t>();
    std::thread answering([shared] {
        for (std::uint32_t i = 0; i < turns; ++i) {
            wait_past(shared->ping, i);
            shared->pong.move();
        }
    });
    std::thread asking([shared] {
        for (std::uint32_t i = 0; i < turns; ++i) {
            const std::uint32_t seen = shared->pong.value();
            shared->ping.move();
            wait_past(shared->pong, seen);
        }
        shared->done.set_value();
    });
    if (shared->done.get_future().wait_for(morva_test::event_bound) != std::future_status::ready) {
        answering.detach();
        asking.detach();
        FAIL() << "a move was missed: ping " << shared->ping.value() << ", pong " << shared->pong.value();
    }
    answering.join();
    asking.join();
    EXPECT_EQ(shared->ping.value(), turns);
    EXPECT_EQ(shared->pong.value(), turns);
}

} // namespace
