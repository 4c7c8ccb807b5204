// Revisions that move a divert's queue number, with the daemon held in the
// middle of the apply by a test seam (tests/e2e/held): the connection
// diverter has applied the revision, the steering rules still send packets
// to the old queue numbers. The rules queue with the bypass flag, so a queue
// left unbound at that moment lets connections through undecided.
#include <gtest/gtest.h>

// glibc's networking headers first: they tell the UAPI headers what not to redefine.
#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "linux/nfqueue/nfqueue_config.hpp"
#include "linux/nfqueue/packet_interceptor.hpp"
#include "tests/e2e/namespace_thread.hpp"
#include "tests/e2e/stack.hpp"

namespace {

using morva_test::topology_t;

// True once `done` holds, checked every 50 ms for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = morva_test::event_bound)
{
    return morva_test::wait_until(done, limit, std::chrono::milliseconds(50));
}

bool exists(const std::string& path) { return boost::filesystem::exists(path); }

// A queue of the test's own in a host's namespace, to hold a packet there
// until the test lets it go on.
class held_packets_t {
public:
    held_packets_t(const std::string& ns, std::uint16_t queue) : queue_(queue)
    {
        morva_test::in_namespace(ns, [&] { fd_ = fw::linux::nfqueue::open_queue(queue, 64); });
    }

    // The id of the next packet queued, waiting at most `limit`; nothing when none came.
    std::optional<std::uint32_t> next(std::chrono::milliseconds limit)
    {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1)
            return std::nullopt;
        std::vector<std::uint8_t> buffer(65536);
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (n < static_cast<ssize_t>(NLMSG_HDRLEN + 4))
            return std::nullopt;
        for (std::size_t at = NLMSG_HDRLEN + 4; at + NLA_HDRLEN <= static_cast<std::size_t>(n);) {
            nlattr a;
            std::memcpy(&a, buffer.data() + at, sizeof a);
            if (a.nla_len < NLA_HDRLEN)
                break;
            if ((a.nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR) {
                std::uint32_t id;
                std::memcpy(&id, buffer.data() + at + NLA_HDRLEN, sizeof id);
                return id;
            }
            at += NLA_ALIGN(a.nla_len);
        }
        return std::nullopt;
    }

    void accept(std::uint32_t id)
    {
        const auto payload = fw::linux::nfqueue::verdict_payload(queue_, id, NF_ACCEPT);
        std::vector<std::uint8_t> message(NLMSG_HDRLEN + payload.size());
        nlmsghdr h{};
        h.nlmsg_len = static_cast<std::uint32_t>(message.size());
        h.nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT;
        h.nlmsg_flags = NLM_F_REQUEST;
        std::memcpy(message.data(), &h, sizeof h);
        std::memcpy(message.data() + NLMSG_HDRLEN, payload.data(), payload.size());
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
            != static_cast<ssize_t>(message.size()))
            throw std::runtime_error(std::string("verdict: ") + std::strerror(errno));
    }

private:
    std::uint16_t queue_;
    fw::util::scoped_fd_t fd_;
};

class revisions_e2e : public testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("MORVA_HOLD_APPLY", stack.path("hold").c_str(), 1);
        stack.use_daemon(morva_test::built("tests/morva-firewall-held"));
        stack.start(stack.config());
    }

    void TearDown() override
    {
        // Never leave the daemon held.
        boost::filesystem::remove(stack.path("hold"));
        boost::filesystem::remove(stack.path("hold.route"));
        EXPECT_EQ(stack.stop(), 0) << stack.daemon_output();
        stack.expect_nothing_left();
    }

    // The queue the divert's chain sends new connections to, from the kernel's rules.
    std::optional<unsigned> rule_queue(const std::string& chain) const
    {
        const std::string rules = stack.iptables_save();
        std::smatch m;
        if (std::regex_search(rules, m, std::regex("-A " + chain + " .*-j NFQUEUE --queue-num (\\d+)")))
            return std::stoul(m[1]);
        return std::nullopt;
    }

    // The queues bound in the firewall namespace.
    std::set<unsigned> bound_queues() const
    {
        std::istringstream lines(topology_t::sh_in(stack.hosts.firewall, "cat /proc/net/netfilter/nfnetlink_queue"));
        std::set<unsigned> queues;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            unsigned queue = 0;
            if (fields >> queue)
                queues.insert(queue);
        }
        return queues;
    }

    // The configuration with the given divert on a manual queue number.
    static std::string with_manual(std::string text, const std::string& divert, unsigned queue)
    {
        const std::string from = divert + "_divert_nfqueue_number { auto {} }";
        text.replace(text.find(from), from.size(), divert + "_divert_nfqueue_number { manual: " + std::to_string(queue) + " }");
        return text;
    }

    // Sends the revision and waits until the daemon holds its apply where
    // the diverter has applied it and the rules have not moved yet.
    void send_held_revision(const std::string& text)
    {
        std::ofstream(stack.path("hold")) << "hold\n";
        stack.write_config(text);
        stack.marend().signal(SIGHUP);
        ASSERT_TRUE(eventually([&] { return exists(stack.path("hold.held")); })) << stack.daemon_output();
    }

    void release(const std::string& revision)
    {
        boost::filesystem::remove(stack.path("hold"));
        ASSERT_TRUE(stack.marend().wait_for("MY_INFO_NOTIFICATION: revision " + revision))
            << stack.daemon_output();
    }

    // A connection to a port the hook drops: it must never be answered.
    void expect_dropped(const std::string& host, const std::string& address, const std::string& what)
    {
        const auto conn = stack.connect(host, address, "8002", "must not arrive", "2");
        EXPECT_EQ(conn.status, 4) << what << ": the connection was not dropped\n"
                                  << conn.output << "\ndaemon:\n" << stack.daemon_output();
    }

    // A checked connection whose client started while the apply was held:
    // it went through the pellad stand-in, with its own divert named.
    void expect_checked(morva_test::ns_process_t& client, const std::string& server, const std::string& divert)
    {
        const auto conn = morva_test::stack_t::finish_connect(client);
        const std::string context = conn.output + "\ndaemon:\n" + stack.daemon_output();
        ASSERT_EQ(conn.status, 0) << context;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(conn.reply, m, std::regex("peer (\\S+) sent \"(.*)\""))) << context;
        EXPECT_NE(m[1], conn.local) << "the server saw the client itself: the connection went past the daemon\n"
                                    << context;
        EXPECT_TRUE(stack.pellad().wait_for(morva_test::socket_variable("src_address", conn.local)
                                                + "\n")) << stack.pellad().output();
        const std::string pellad = stack.pellad().output();
        const auto at = pellad.find(morva_test::socket_variable("src_address", conn.local));
        ASSERT_NE(at, std::string::npos) << pellad;
        const std::string label = pellad.substr(pellad.rfind('\n', at) + 1, at - pellad.rfind('\n', at) - 1);
        std::smatch frame;
        ASSERT_TRUE(std::regex_search(label, frame, std::regex("link \\d+ frame \\d+:"))) << label;
        EXPECT_NE(pellad.find(frame.str() + " variable divert: D_" + divert), std::string::npos)
            << server << "\n" << pellad;
    }

    morva_test::stack_t stack;
};

TEST_F(revisions_e2e, moving_a_queue_lets_no_connection_through_undecided)
{
    expect_dropped(stack.hosts.client, topology_t::server_address, "before the revision");
    const auto old_queue = rule_queue("FORWARD");
    ASSERT_TRUE(old_queue) << stack.iptables_save();
    const unsigned new_queue = *old_queue + 10;

    send_held_revision(with_manual(stack.config(), "forward", new_queue));
    // The situation: the rule still points to the old queue.
    ASSERT_EQ(rule_queue("FORWARD"), old_queue) << stack.iptables_save();
    auto checked = stack.start_connect(stack.hosts.client, topology_t::server_address, "8080", "checked");
    expect_dropped(stack.hosts.client, topology_t::server_address, "while the rule moves");
    release("2");

    EXPECT_EQ(rule_queue("FORWARD"), new_queue) << stack.iptables_save();
    expect_checked(*checked, std::string(topology_t::server_address) + ":8080", "FORWARD");
    expect_dropped(stack.hosts.client, topology_t::server_address, "after the revision");
    // The old queue is let go once it has answered what it held.
    EXPECT_TRUE(eventually([&] { return !bound_queues().contains(*old_queue); })) << stack.daemon_output();
    EXPECT_TRUE(bound_queues().contains(new_queue));
}

// A queue number can be bound by one socket only: two diverts that swap
// their numbers hand their queues over to each other, and each packet is
// still decided as a packet of the divert whose chain queued it.
TEST_F(revisions_e2e, diverts_that_swap_queues_let_no_connection_through_undecided)
{
    const auto forward = rule_queue("FORWARD");
    const auto input = rule_queue("INPUT");
    ASSERT_TRUE(forward && input) << stack.iptables_save();

    send_held_revision(with_manual(with_manual(stack.config(), "forward", *input), "input", *forward));
    auto checked = stack.start_connect(stack.hosts.client, topology_t::server_address, "8080", "checked");
    expect_dropped(stack.hosts.client, topology_t::server_address, "forward, while the rules move");
    expect_dropped(stack.hosts.client, topology_t::firewall_client_side, "input, while the rules move");
    release("2");

    EXPECT_EQ(rule_queue("FORWARD"), input) << stack.iptables_save();
    EXPECT_EQ(rule_queue("INPUT"), forward) << stack.iptables_save();
    expect_checked(*checked, std::string(topology_t::server_address) + ":8080", "FORWARD");
    expect_dropped(stack.hosts.client, topology_t::server_address, "forward, after the revision");
    expect_dropped(stack.hosts.client, topology_t::firewall_client_side, "input, after the revision");
}

// A divert switched off lets its traffic go undiverted, as asked: only once
// its rule is gone, never through a rule that still points to its queue.
TEST_F(revisions_e2e, a_divert_turned_off_decides_until_its_rule_is_gone)
{
    std::string text = stack.config();
    const std::string on = "forward_divert_enable: true\n";
    text.replace(text.find(on), on.size(), "forward_divert_enable: false\n");
    send_held_revision(text);
    ASSERT_TRUE(rule_queue("FORWARD")) << stack.iptables_save();
    expect_dropped(stack.hosts.client, topology_t::server_address, "while the rule is still there");
    release("2");

    EXPECT_FALSE(rule_queue("FORWARD")) << stack.iptables_save();
    const auto conn = stack.connect(stack.hosts.client, topology_t::server_address, "8002", "undiverted");
    EXPECT_EQ(conn.status, 0) << "without its divert the connection is not the hook's\n" << conn.output;
}

// The local-delivery route of a checked connection: a revision that changes
// nothing of it must not take it away, even for a moment. The daemon's SYN
// re-sent towards the listener is held on its way in (before the route is
// looked up) until the revision's apply has reached the point where the
// route used to be missing, and let go there.
TEST_F(revisions_e2e, a_checked_connections_resent_syn_meets_its_route_during_a_revision)
{
    std::smatch m;
    const std::string rules = stack.ip_rules();
    ASSERT_TRUE(std::regex_search(rules, m, std::regex("fwmark (0x[0-9a-f]+)/"))) << rules;
    const std::string ld = m[1];
    constexpr std::uint16_t test_queue = 77;
    held_packets_t held(stack.hosts.firewall, test_queue);
    const std::string hold_rule = "-t raw -I PREROUTING -i lo -p tcp --tcp-flags SYN,ACK SYN -m mark --mark " + ld
        + "/" + ld + " -j NFQUEUE --queue-num " + std::to_string(test_queue);
    topology_t::sh_in(stack.hosts.firewall, "iptables-legacy " + hold_rule);

    auto checked = stack.start_connect(stack.hosts.client, topology_t::server_address, "8080", "checked");
    const auto resent = held.next(morva_test::event_bound);
    ASSERT_TRUE(resent) << "the daemon's re-sent SYN never came\n" << stack.daemon_output();

    // The same configuration again: the hook may have changed, nothing else.
    std::ofstream(stack.path("hold.route")) << "hold\n";
    stack.write_config(stack.config());
    stack.marend().signal(SIGHUP);
    ASSERT_TRUE(eventually([&] {
        return exists(stack.path("hold.held"))
            || stack.daemon_output().find("MY_INFO_NOTIFICATION: revision 2") != std::string::npos;
    })) << stack.daemon_output();
    const bool route_was_removed = exists(stack.path("hold.held"));

    held.accept(*resent);
    topology_t::sh_in(stack.hosts.firewall, "iptables-legacy " + std::regex_replace(hold_rule, std::regex("-I "), "-D "));
    // Copies the daemon sent meanwhile go on as well.
    while (const auto more = held.next(std::chrono::milliseconds(0)))
        held.accept(*more);
    boost::filesystem::remove(stack.path("hold.route"));
    ASSERT_TRUE(stack.marend().wait_for("MY_INFO_NOTIFICATION: revision 2"))
        << stack.daemon_output();

    EXPECT_FALSE(route_was_removed) << "the revision took the local-delivery route away";
    expect_checked(*checked, std::string(topology_t::server_address) + ":8080", "FORWARD");
}

} // namespace
