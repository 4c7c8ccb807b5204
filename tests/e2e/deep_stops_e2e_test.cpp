// A hook that recurses 200,000 levels deep, a pcall at every level and a
// wait every 150 (which gives the C stack back), then works on without a wait
// at the bottom: the budget or the clock stops it there, and the daemon is
// free again at once. Unwinding such a run took minutes, during which no
// other connection was decided and a stop was not served.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/failing_hook.hpp"
#include "tests/e2e/stack.hpp"

namespace {

using morva_test::stack_t;

std::string deep(const std::string& bottom)
{
    return "local function f(n)\n"
           "  if n % 150 == 0 then morva.sleep(0) end\n"
           "  if n < 200000 then pcall(f, n + 1) return end\n"
           "  morva.info('work starts')\n"
           "  " + bottom + "\n"
           "end\n"
           "f(1)";
}

TEST(deep_stops_e2e, a_run_stopped_deep_in_pcalls_frees_the_loop_at_once)
{
    const struct {
        const char* name;
        std::string body;
        const char* failure;
    } cases[] = {
        {"by the budget", deep("while true do end"), "instruction budget of 20000000 exceeded without a wait"},
        // Two 4 MiB strings that differ in their last byte, made in runs of
        // their own: a loop comparing them keeps within its budget.
        {"by the clock",
         "if not A then\n"
         "  local s = string.rep('xxxxxxxx', 2^19) morva.sleep(0)\n"
         "  A = s .. 'a' morva.sleep(0)\n"
         "  B = s .. 'b' morva.sleep(0)\n"
         "end\n" +
             deep("while true do local _ = A < B end"),
         "held the event loop past its limit of 2000 ms"},
    };
    // The test daemon's clock ends a hold after 2 s of its CPU time; the
    // stop is bounded in the daemon's CPU time too, never the wall clock.
    stack_t stack("", morva_test::failing_hook_ports);
    stack.use_daemon(morva_test::built("tests/morva-firewall-clocked"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        morva_test::expect_work_spares_the_daemon(stack, c.body, c.failure, std::chrono::seconds(20));
        if (testing::Test::HasFailure())
            break;
    }
}

} // namespace
