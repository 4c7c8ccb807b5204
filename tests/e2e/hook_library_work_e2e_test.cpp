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
#include "tests/support/wait.hpp"

namespace {

using morva_test::expect_checked;
using morva_test::logged;
using morva_test::stack_t;
using morva_test::topology_t;

// The daemon logged the hook's start of its work since `seen`.
bool work_started(stack_t& stack, std::size_t seen)
{
    return morva_test::wait_until(
        [&] { return stack.daemon_output().find("Lua: work starts", seen) != std::string::npos; },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
}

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
        morva_test::start_with_hook(stack, morva_test::hook_with("morva.info('work starts')\n" + std::string(c.body)
                                                                 + "\nreturn 'drop'"));
        std::size_t seen = stack.daemon_output().size();
        auto held = stack.start_connect(stack.hosts.client, topology_t::server_address, "9101", "held", "20");
        ASSERT_TRUE(work_started(stack, seen)) << stack.daemon_output().substr(seen);
        // Its run pays for its work and ends within about a tenth of a
        // second; the client's bound is a limit, not the time expected.
        const auto pass = stack.connect(stack.hosts.client, topology_t::server_address, "9102", "meanwhile", "10");
        ASSERT_EQ(pass.status, 0) << pass.output << stack.daemon_output().substr(seen);
        EXPECT_EQ(pass.reply.find("peer " + pass.local + " "), 0u) << pass.output;
        expect_checked(stack_t::finish_connect(*held), stack);
        EXPECT_TRUE(logged(stack,
                           "cannot get verdict for intercepted connection: .*hook.lua:[0-9]+: instruction budget of "
                           "20000000 exceeded without a wait; falling back to CHECK",
                           seen))
            << stack.daemon_output().substr(seen);

        // A stop while such a run goes on.
        seen = stack.daemon_output().size();
        auto stopped = stack.start_connect(stack.hosts.client, topology_t::server_address, "9101", "stopped", "20");
        ASSERT_TRUE(work_started(stack, seen)) << stack.daemon_output().substr(seen);
        stack.expect_stop_within(std::chrono::seconds(20));
        stack_t::finish_connect(*stopped);
        if (testing::Test::HasFailure())
            break;
    }
}

} // namespace
