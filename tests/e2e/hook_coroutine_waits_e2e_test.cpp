// Hooks that reach the daemon's waits through the plain coroutine library
// (a wait whose yield a script's coroutine.resume takes, then drops; a
// session's own thread resumed from a future while it waits) and a chain of
// 100,000 futures each waiting on the one before. The daemon stays up: it
// decides the next connection and stops cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/hook_config.hpp"
#include "tests/e2e/stack.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/wait.hpp"

namespace {

using morva_test::stack_t;
using morva_test::topology_t;

// 9131 swallows a wait and drops its coroutine, 9132 resumes the session
// from a future, 9133 waits on a long chain; 9134 just passes.
const std::vector<std::string> ports{"9131", "9132", "9133", "9134"};

const char* const hook = R"lua(
local morva = require("morva")
local lookup = require("morva.lookup")
KEEP = {}

local by_port = {
  [9131] = function()
    local G = morva.async(function() morva.sleep(0.3) return 1 end)
    KEEP[#KEEP + 1] = G
    KEEP[#KEEP + 1] = morva.async(function()
      local C = coroutine.create(function() return G.wait() end)
      local ok, err = coroutine.resume(C)
      morva.info("plain resume of a wait: " .. tostring(ok) .. ", " .. (tostring(err):gsub("^.-:%d+: ", "")))
      C = nil
      collectgarbage() collectgarbage()
      return "done"
    end)
    KEEP[#KEEP + 1] = morva.async(function() G.wait() morva.info("the slow future was waited for") end)
  end,
  [9132] = function(ctx)
    local W = setmetatable({}, {__mode = "k"})
    local _, e = pcall(lookup.check, 5, "a@b")
    W[e] = true; e = nil; collectgarbage()
    local empty = next(W)
    local me = coroutine.running()
    morva.async(function()
      morva.sleep(0)
      local ok = coroutine.resume(me, empty)
      morva.info("resume of the session: " .. tostring(ok))
    end)
    local pid = ctx.pid
  end,
  [9133] = function()
    -- One run cannot pay for 100,000 threads: the chain is made over
    -- several, and its first future ends once the whole chain stands.
    local chained = false
    local prev = morva.async(function() while not chained do morva.sleep(0.01) end return 1 end)
    for i = 1, 100000 do
      local before = prev
      prev = morva.async(function() return before.wait() end)
      if i % 2000 == 0 then morva.sleep(0) end
    end
    chained = true
    morva.info("the chain gave " .. tostring(prev.wait()))
  end,
}

function intercept_hook(ctx)
  local run = by_port[math.tointeger(ctx.dst.port)]
  if run then run(ctx) end
  return "pass"
end
)lua";

// A connection from the client host the hook passes: the server sees the client itself.
// `seconds`: the client's bound, which only catches a hang.
void expect_passed(stack_t& stack, const std::string& port, const std::string& text,
                   const std::string& seconds = morva_test::client_bound)
{
    const auto c = stack.connect(stack.hosts.client, topology_t::server_address, port, text, seconds);
    ASSERT_EQ(c.status, 0) << c.output << stack.daemon_output();
    EXPECT_EQ(c.reply.find("peer " + c.local + " "), 0u) << c.output;
}

// The daemon's CPU time the long chain's connection may take: over four
// times the 7 s the sanitizer build's daemon spends making and settling it.
constexpr std::chrono::seconds chain_cpu{30};

// The long chain's connection, passed once the daemon has made and settled
// the chain. Its wait is bounded by the daemon's CPU time, as
// expect_stop_within bounds a stop: a busy machine stretches that work in
// wall time without end. It ends once the daemon has spent `cpu`, or has
// stalled: less than a second of CPU time in an event_bound of wall time.
// Nothing else may end it first: its SYN is held while the hook decides, and
// the client's kernel, which gives up about 127 s after the connect with six
// retries, is told to keep trying; the client's own time is this program's
// timeout (tests/CMakeLists.txt).
void expect_passed_within_cpu(stack_t& stack, const std::string& port, const std::string& text,
                              std::chrono::seconds cpu)
{
    using namespace std::chrono_literals;
    topology_t::sh_in(stack.hosts.client, "sysctl -q -w net.ipv4.tcp_syn_retries=127");
    const pid_t daemon = stack.daemon_pid();
    const auto start = morva_test::cpu_time(daemon);
    ASSERT_TRUE(start) << stack.daemon_output();
    auto client = stack.start_connect(stack.hosts.client, topology_t::server_address, port, text, "1800");
    std::chrono::milliseconds taken{0};
    auto window = std::chrono::steady_clock::now();
    auto window_cpu = *start;
    bool stalled = false;
    std::optional<int> status;
    while (!(status = client->wait(50ms)) && taken <= cpu && !stalled) {
        const auto now_cpu = morva_test::cpu_time(daemon);
        if (!now_cpu)
            break; // the daemon has ended
        taken = *now_cpu - *start;
        if (const auto now = std::chrono::steady_clock::now(); now - window >= morva_test::event_bound) {
            stalled = *now_cpu - window_cpu < 1s;
            window = now;
            window_cpu = *now_cpu;
        }
    }
    ASSERT_TRUE(status) << "not passed within " << cpu.count() << " s of the daemon's CPU time (" << taken.count()
                        << " ms taken" << (stalled ? ", then stalled" : "") << ")\n"
                        << client->output() << stack.daemon_output();
    const auto c = stack_t::finish_connect(*client, 0ms);
    ASSERT_EQ(c.status, 0) << c.output << stack.daemon_output();
    EXPECT_EQ(c.reply.find("peer " + c.local + " "), 0u) << c.output;
}

bool logged(stack_t& stack, const std::string& text)
{
    return morva_test::wait_until([&] { return stack.daemon_output().find(text) != std::string::npos; },
                                  morva_test::event_bound, std::chrono::milliseconds(50));
}

TEST(hook_coroutine_waits_e2e, waits_reached_through_coroutines_spare_the_daemon)
{
    stack_t stack("", ports);
    stack.start(morva_test::config_with_hook(stack, morva_test::write_hook(stack, hook)));

    expect_passed(stack, "9131", "swallowed wait");
    EXPECT_TRUE(logged(stack, "Lua: plain resume of a wait: false, Cannot wait in a coroutine run by "
                              "coroutine.resume"))
        << stack.daemon_output();
    // The slow future's waiters have run once this one has.
    EXPECT_TRUE(logged(stack, "Lua: the slow future was waited for")) << stack.daemon_output();
    expect_passed(stack, "9134", "after the swallowed wait");

    expect_passed(stack, "9132", "session resumed");
    EXPECT_TRUE(logged(stack, "Lua: resume of the session: false")) << stack.daemon_output();
    expect_passed(stack, "9134", "after the resumed session");

    expect_passed_within_cpu(stack, "9133", "long chain", chain_cpu);
    EXPECT_TRUE(logged(stack, "Lua: the chain gave 1")) << stack.daemon_output();
    expect_passed(stack, "9134", "after the long chain");

    stack.expect_stop_within(std::chrono::seconds(30));
}

} // namespace
