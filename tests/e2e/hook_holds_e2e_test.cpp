// Hooks whose every run keeps to its budget of units, or that switch the
// count off, yet would hold the event loop for minutes: the work inside one
// instruction grows with a value paid for earlier, Lua's own collection after
// a refused allocation is not an instruction, many futures take turns, the
// count hook is gone. The clock ends each such hook (CHECK); a connection to
// another port is decided while one is under way, and a stop that comes in
// the middle of one is served, leaving nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/failing_hook.hpp"
#include "tests/e2e/stack.hpp"

namespace {

using morva_test::stack_t;

TEST(hook_holds_e2e, no_hook_holds_the_event_loop_whatever_its_runs_do)
{
    const struct {
        const char* name;
        const char* body;
    } cases[] = {
        // Two 4 MiB strings that differ in their last byte, made in runs of
        // their own; each comparison reads them to the end and is one instruction.
        {"comparisons of long strings",
         "if not A then\n"
         "  local s = string.rep('xxxxxxxx', 2^19) morva.sleep(0)\n"
         "  A = s .. 'a' morva.sleep(0)\n"
         "  B = s .. 'b' morva.sleep(0)\n"
         "end\n"
         "morva.info('work starts')\n"
         "local n = 0\n"
         "for i = 1, 1e9 do if A < B then n = n + 1 end end"},
        // The state filled up to its memory limit over many runs, with many
        // small tables for the collector to walk; then each allocation the
        // limit refuses is followed by a full collection Lua makes on its own.
        {"collections after refused allocations",
         "if not SMALL then SMALL = {} for i = 1, 100000 do SMALL[i] = {} end morva.sleep(0) end\n"
         "BIG = BIG or {}\n"
         "while true do\n"
         "  local ok, s = pcall(string.rep, 'xxxxxxxx', 2^20)\n"
         "  if not ok then break end\n"
         "  BIG[#BIG + 1] = s\n"
         "  morva.sleep(0)\n"
         "end\n"
         "morva.info('work starts')\n"
         "local big = BIG[1]\n"
         "for i = 1, 1e9 do pcall(function() return big .. big end) end"},
        // Three thousand futures, each run of each well within its budget,
        // all ready at every turn of the loop, without end.
        {"futures taking turns",
         "local futures = {}\n"
         "for i = 1, 3000 do\n"
         "  futures[i] = morva.async(function()\n"
         "    while true do\n"
         "      morva.sleep(0)\n"
         "      local x = 0 for k = 1, 8000000 do x = x + k end\n"
         "    end\n"
         "  end)\n"
         "end\n"
         "morva.info('work starts')\n"
         "for i = 1, #futures do futures[i].wait() end"},
        {"a loop with the count switched off", "morva.info('work starts')\ndebug.sethook()\nwhile true do end"},
    };
    // One set of hosts and peers; a daemon of its own for each case, whose
    // clock ends a hold after two seconds of its CPU time: the test build's
    // own limit, tens of seconds of it, takes minutes on a busy machine.
    // Without the clock each hold would last for hours.
    stack_t stack("", morva_test::failing_hook_ports);
    stack.use_daemon(morva_test::built("tests/morva-firewall-clocked"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        morva_test::expect_work_spares_the_daemon(stack, c.body, "held the event loop past its limit of 2000 ms",
                                                  std::chrono::seconds(20));
        if (testing::Test::HasFailure())
            break;
    }
}

} // namespace
