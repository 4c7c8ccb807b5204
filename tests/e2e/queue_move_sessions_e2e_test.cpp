// A revision that moves the forward divert to another queue while a hook
// still decides a connection held on the old one: the divert that moved keeps
// the old queue bound until it has answered, the client's repeated SYNs come
// to the new one meanwhile, and the hook waits until the test lets it answer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/scoped_fd.hpp"
#include "tests/e2e/handover_kit.hpp"
#include "tests/e2e/hook_config.hpp"
#include "tests/e2e/namespace_thread.hpp"
#include "tests/e2e/stack.hpp"
#include "tests/support/wait.hpp"

namespace {

using morva_test::connect_from;
using morva_test::held_server_t;
using morva_test::receive;
using morva_test::topology_t;

class queue_move_sessions_e2e : public morva_test::checked_connection_test_t {
protected:
    // Connections to the held server wait in the hook until the file `go`
    // exists, and then get the verdict it holds; the others are checked.
    void start()
    {
        const std::string hook = "local morva = require('morva')\n"
                                 "function intercept_hook(ctx)\n"
                                 "  morva.info('hook: ' .. ctx.divert .. ' ' .. ctx.src .. ' -> ' .. ctx.dst)\n"
                                 "  if ctx.dst.port ~= "
            + std::to_string(held_server_t::port)
            + " then return 'check' end\n"
              "  while true do\n"
              "    local go = io.open('"
            + stack_.path("go")
            + "')\n"
              "    if go then local verdict = go:read('l') go:close() return verdict end\n"
              "    morva.sleep(0.05)\n"
              "  end\n"
              "end\n";
        config_ = morva_test::config_with_hook(stack_, morva_test::write_hook(stack_, hook));
        stack_.start(config_);
        old_queue_ = rule_queue();
        ASSERT_TRUE(old_queue_) << stack_.iptables_save();
    }

    // A client from `from` to the held server, whose hook now waits.
    fw::util::scoped_fd_t connect_held(const std::string& from)
    {
        auto fd = connect_from(stack_.hosts.client, topology_t::server_address, held_server_t::port, from);
        EXPECT_TRUE(morva_test::wait_until([&] { return hook_runs(from) == 1; }))
            << stack_.daemon_output();
        return fd;
    }

    // The revision that moves the forward divert to another queue, applied.
    void move_forward_queue()
    {
        const std::string from = "forward_divert_nfqueue_number { auto {} }";
        std::string text = config_;
        text.replace(text.find(from), from.size(),
                     "forward_divert_nfqueue_number { manual: " + std::to_string(*old_queue_ + 10) + " }");
        stack_.write_config(text);
        stack_.marend().signal(SIGHUP);
        ASSERT_TRUE(stack_.marend().wait_for("MY_INFO_NOTIFICATION: revision 2"))
            << stack_.daemon_output();
        ASSERT_EQ(rule_queue(), *old_queue_ + 10) << stack_.iptables_save();
        ASSERT_TRUE(bound_queues().contains(*old_queue_)) << "the moved divert let go of what it holds";
    }

    void go(const std::string& verdict) const { std::ofstream(stack_.path("go")) << verdict << "\n"; }

    // The queue the forward chain sends new connections to.
    std::optional<unsigned> rule_queue() const
    {
        const std::string rules = stack_.iptables_save();
        std::smatch m;
        if (std::regex_search(rules, m, std::regex("-A FORWARD .*-j NFQUEUE --queue-num (\\d+)")))
            return std::stoul(m[1]);
        return std::nullopt;
    }

    std::string queue_table() const
    {
        return topology_t::sh_in(stack_.hosts.firewall, "cat /proc/net/netfilter/nfnetlink_queue");
    }

    std::set<unsigned> bound_queues() const
    {
        std::istringstream lines(queue_table());
        std::set<unsigned> queues;
        for (std::string line; std::getline(lines, line);) {
            unsigned queue = 0;
            if (std::istringstream(line) >> queue)
                queues.insert(queue);
        }
        return queues;
    }

    // The packets the kernel holds in the queue for a verdict.
    std::optional<unsigned> packets_held(unsigned queue) const
    {
        std::istringstream lines(queue_table());
        for (std::string line; std::getline(lines, line);) {
            unsigned number = 0, port = 0, total = 0;
            if (std::istringstream(line) >> number >> port >> total && number == queue)
                return total;
        }
        return std::nullopt;
    }

    std::size_t count(const std::string& text)
    {
        const std::string out = stack_.daemon_output();
        std::size_t n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    }

    std::size_t hook_runs(const std::string& from)
    {
        return count(std::string("hook: forward ") + topology_t::client_address + ":" + from + " -> ");
    }

    std::string config_;
    std::optional<unsigned> old_queue_;
};

TEST_F(queue_move_sessions_e2e, a_connection_is_decided_once_across_the_move)
{
    start();
    held_server_t server(stack_.hosts.server, topology_t::server_address);
    const std::string from = "41801";
    const std::string client = std::string(topology_t::client_address) + ":" + from;
    auto fd = connect_held(from);
    move_forward_queue();

    // The client's SYN comes again, now to the new queue.
    ASSERT_TRUE(morva_test::wait_until(
        [&] { return hook_runs(from) > 1 || count("for client " + client + " is already requested") > 0; }))
        << stack_.daemon_output();
    EXPECT_EQ(hook_runs(from), 1u) << "a second session decides the same connection\n" << stack_.daemon_output();

    go("check");
    ASSERT_EQ(morva_test::connect_result(fd.get()), 0) << stack_.daemon_output();
    const int held = server.hold();
    ASSERT_GE(held, 0) << stack_.daemon_output();
    ASSERT_EQ(::send(fd.get(), "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(receive(held, 4), "ping") << stack_.pellad().output();
    EXPECT_TRUE(morva_test::wait_until([&] { return !bound_queues().contains(*old_queue_); }))
        << queue_table();
    EXPECT_EQ(hook_runs(from), 1u) << stack_.daemon_output();
    EXPECT_EQ(count("connected to " + std::string(topology_t::server_address) + ":"
                    + std::to_string(held_server_t::port) + " for client " + client),
              1u)
        << "the daemon connected to the server more than once\n" << stack_.daemon_output();
}

// Unregistering any netfilter hook in the namespace, as another program's
// base chain added and deleted does, makes the kernel drop every queued
// packet: the verdict on the held SYN is refused.
TEST_F(queue_move_sessions_e2e, a_refused_last_verdict_lets_the_old_queue_go)
{
    start();
    const auto fd = connect_held("41802");
    move_forward_queue();
    ASSERT_EQ(packets_held(*old_queue_), 1u) << queue_table();

    const std::string table = "morva_e2e_" + std::to_string(::getpid());
    const std::string nft = "ip netns exec " + stack_.hosts.firewall + " nft ";
    const int made = morva_test::sh_status(nft + "add table ip " + table + " && " + nft + "add chain ip " + table
                                           + " c '{ type filter hook forward priority 0; }'");
    morva_test::sh_status(nft + "delete table ip " + table);
    if (made != 0)
        GTEST_SKIP() << "nftables base chains cannot be made in this namespace";
    ASSERT_EQ(packets_held(*old_queue_), 0u) << "the kernel still holds the SYN\n" << queue_table();

    go("drop");
    ASSERT_TRUE(morva_test::wait_until([&] { return count(": verdict refused") > 0; }))
        << stack_.daemon_output();
    EXPECT_TRUE(morva_test::wait_until([&] { return !bound_queues().contains(*old_queue_); },
                                       morva_test::event_bound, std::chrono::milliseconds(100)))
        << "the moved divert's queue stays bound\n" << queue_table() << stack_.daemon_output();
}

} // namespace
