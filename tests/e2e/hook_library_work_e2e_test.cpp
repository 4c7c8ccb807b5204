// Hooks whose work lies inside library calls, operators and collections
// rather than in their count of instructions: each such run ends with the
// budget's error (CHECK) instead of holding the event loop, a connection to
// another port is decided while such a session is under way, and a stop
// that comes in the middle of one is served at once, leaving nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/failing_hook.hpp"
#include "tests/e2e/stack.hpp"

namespace {

using morva_test::stack_t;

TEST(hook_library_work_e2e, library_work_holds_neither_other_connections_nor_the_stop)
{
    const struct {
        const char* name;
        const char* body;
    } cases[] = {
        {"full collections of a heap of 200,000 tables",
         "HEAP = HEAP or {}\n"
         "for i = 1, 200000 do HEAP[i] = {i} end\n"
         "for i = 1, 100000 do collectgarbage() end"},
        {"string.upper of 64 MiB",
         "local s = string.rep('x', 64 * 1024 * 1024)\n"
         "for k = 1, 200 do local u = s:upper() end"},
        {"concatenation of 64 MiB",
         "local s = string.rep('x', 64 * 1024 * 1024)\n"
         "for k = 1, 200 do local u = s .. k end"},
        {"table.move of a range without memory", "for k = 1, 50 do table.move({}, 1, 100000000, 1, {}) end"},
    };
    // One set of hosts and peers; a daemon of its own for each case.
    stack_t stack("", morva_test::failing_hook_ports);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Its run pays for its work and ends within about a tenth of a second
        // of CPU time (seconds in the test build).
        morva_test::expect_work_spares_the_daemon(
            stack, "morva.info('work starts')\n" + std::string(c.body),
            "hook.lua:[0-9]+: instruction budget of 20000000 exceeded without a wait", std::chrono::seconds(20));
        if (testing::Test::HasFailure())
            break;
    }
}

} // namespace
