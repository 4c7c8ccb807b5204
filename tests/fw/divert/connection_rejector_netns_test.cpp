// The rejector against the kernel: a rejected SYN ends the client's connect
// with ECONNREFUSED, the reset carries the rejector's marks and the SYN's
// security option, and the socket mark is set again by every configuration.
#include "fw/divert/connection_rejector.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <boost/system/system_error.hpp>

#include "fw/service/marks.hpp"
#include "linux_firewall_config.pb.h"
#include "net/ip_options.hpp"
#include "net/ipv4_header.hpp"
#include "net/tcp_header.hpp"
#include "tests/common/fork.hpp"
#include "tests/fw/net_capabilities.hpp"
#include "tests/net/raw_capture.hpp"
#include "tests/support/netns.hpp"

namespace {

using morva_test::sh;

// Both the SYN filter and the reset filter match on this port, and the kernel's own reset for it
// is dropped by SetUp's DROP rule, so only the rejector can end the connect.
constexpr std::uint16_t server_port = 20001; // nothing listens here

// Writes manual values for the three marks into the config; SetUp calls this before
// marks_.configure(), so that the configure step sees the values 1, 2 and 4.
void set_marks(kv::LinuxFirewallConfig& config, std::uint32_t local, std::uint32_t client, std::uint32_t server)
{
    config.mutable_local_delivery_mark()->set_manual(local);
    config.mutable_client_packets_mark()->set_manual(client);
    config.mutable_server_packets_mark()->set_manual(server);
}

// Reads the big-endian 16-bit field at offset inside the TCP header, which starts after the IPv4
// header; its length is the low nibble of byte 0 times 4. For byte 0 = 0x45 the TCP header is at
// 20, and for 0x46 (4 option bytes) it is at 24. Offset 0 gives the source port and offset 2 gives
// the destination port.
std::uint16_t port_at(const std::vector<std::uint8_t>& packet, std::size_t offset)
{
    const std::size_t tcp = (packet[0] & 0x0f) * 4u;
    return static_cast<std::uint16_t>(packet[tcp + offset] << 8 | packet[tcp + offset + 1]);
}

// Byte 13 of the TCP header holds the flag bits, found with the same header-length arithmetic as
// port_at.
std::uint8_t flags_of(const std::vector<std::uint8_t>& packet) { return packet[(packet[0] & 0x0f) * 4u + 13]; }

// Each test gets a fresh io_ context and config_, plus two OUTPUT rules; TearDown flushes OUTPUT,
// so the rules and their counters never carry over into the next test.
class ConnectionRejector : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_marks(config_, 1, 2, 4);
        marks_.configure();
        // The kernel's own resets (unmarked) are dropped, so only the
        // rejector's reset, marked 2|4, can refuse the connection.
        sh("iptables-legacy -A OUTPUT -p tcp --tcp-flags RST RST -m mark --mark 0x6 -j ACCEPT");
        // iptables checks rules in order, and this DROP is appended after the ACCEPT, so a reset
        // marked 0x6 is accepted before it can reach this rule.
        sh("iptables-legacy -A OUTPUT -p tcp --tcp-flags RST RST -j DROP");
    }
    void TearDown() override { sh("iptables-legacy -F OUTPUT"); }

    // With -v -x -n, the third line of the listing is the first rule, the ACCEPT for mark 0x6. Its
    // first column is its exact packet count, so this returns the number of marked resets sent so
    // far.
    long marked_resets() { return std::stol(sh("iptables-legacy -L OUTPUT -v -x -n | sed -n 3p | awk '{print $1}'")); }

    boost::asio::io_context io_;
    kv::LinuxFirewallConfig config_;
    // Members are built in declaration order, so config_ exists, already default-initialised, when
    // marks_ is built from it.
    fw::service::marks_t marks_{config_};
};

struct reject_case_t {
    const char* name;
    std::vector<std::uint8_t> client_ip_options; // set with IP_OPTIONS on the client socket
    std::vector<std::uint8_t> reset_options;     // the options area expected in the reset
};

TEST_F(ConnectionRejector, RejectedSynRefusesTheClientsConnect)
{
    // In the second case, bytes set on the client socket are expected back unchanged in the reset;
    // the first case expects an empty options area.
    const reject_case_t cases[] = {
        {"no option", {}, {}},
        {"security option", {0x82, 0x03, 0xab, 0x00}, {0x82, 0x03, 0xab, 0x00}},
    };
    fw::service::connection_rejector_t rejector(io_, marks_);
    // Configured once for both cases; the ACCEPT counter is not cleared between cases, so resets
    // counts the total across them.
    rejector.configure();
    long resets = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened before connect, so the SYN sent by connect is already captured.
        morva_test::raw_capture_t capture(IPPROTO_TCP);
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        if (!c.client_ip_options.empty()) {
            ASSERT_EQ(::setsockopt(client, IPPROTO_IP, IP_OPTIONS, c.client_ip_options.data(),
                                   static_cast<socklen_t>(c.client_ip_options.size())),
                      0);
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(server_port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A non-blocking connect returns -1 with EINPROGRESS while the SYN is in flight; it stays
        // pending because the kernel's own reset is dropped.
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), -1);
        ASSERT_EQ(errno, EINPROGRESS);

        // Matches the destination port and a flags byte with SYN set and ACK clear; the 0x12 mask
        // covers both bits.
        const auto syn = capture.next_matching([](const auto& p) {
            return port_at(p, 2) == server_port && (flags_of(p) & 0x12) == 0x02;
        });
        ASSERT_TRUE(syn);
        const auto& ip = fw::net::ipv4_header_t::at(syn->data());
        const auto& tcp = fw::net::tcp_header_t::after(ip);
        // The options area is the header length minus the fixed 20 bytes, so it is 0 bytes in the
        // first case. The assertion requires a found option exactly when the case expects one in
        // the reset.
        const std::uint8_t* option = fw::net::find_security_option(ip.options(), ip.header_length() - 20);
        ASSERT_EQ(option != nullptr, !c.reset_options.empty());
        rejector.reject(ip, option, tcp);
        // An earlier run() that ran out of work leaves the io_context stopped; restart() is needed
        // before run() can process the rejector's work again.
        io_.restart();
        io_.run();

        pollfd p{client, POLLOUT, 0};
        // The socket turns writable once the connect finishes, whether it failed or not; SO_ERROR
        // then reports how it ended.
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(morva_test::event_bound.count())), 1);
        int error = 0;
        socklen_t length = sizeof error;
        ASSERT_EQ(::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &length), 0);
        EXPECT_EQ(error, ECONNREFUSED);

        // The client socket was never bound, so its port is taken from the captured SYN.
        const std::uint16_t client_port = tcp.source_port();
        const auto reset = capture.next_matching([&](const auto& p) {
            return (flags_of(p) & 0x04) && port_at(p, 0) == server_port && port_at(p, 2) == client_port;
        });
        ASSERT_TRUE(reset);
        // The reset's options area is the bytes from offset 20 up to its header length; it is
        // empty when byte 0 gives a length of 20.
        EXPECT_EQ(std::vector<std::uint8_t>(reset->begin() + 20, reset->begin() + (reset->at(0) & 0x0f) * 4),
                  c.reset_options);
        // Each case must add exactly one marked reset, so after the n-th case the counter reads n.
        EXPECT_EQ(marked_resets(), ++resets);
        ::close(client);
    }
}

// Runs in a child so that dropping capabilities leaves the test process itself unchanged.
TEST_F(ConnectionRejector, SetsItsMarkOnEveryConfiguration)
{
    // Without the privilege to mark sockets, a configuration with unchanged
    // marks still fails: the rejector sets its mark every time.
    const auto result = morva_test::run_in_child([this] {
        fw::service::connection_rejector_t rejector(io_, marks_);
        // This first configure still has the privilege and succeeds; the second runs with
        // identical marks after the privilege is dropped.
        rejector.configure();
        morva_test::drop_net_capabilities();
        try {
            rejector.configure();
            // Either outcome is written to stderr, which the parent compares; _exit skips exit
            // handlers and static destructors in the forked copy.
            std::fputs("no error\n", stderr);
        } catch (const boost::system::system_error& e) {
            std::fprintf(stderr, "%d %s\n", e.code().value(), e.what());
        }
        ::_exit(0);
    });
    EXPECT_EQ(result.status, 0);
    // The expected line is the errno value followed by what(), which appends the system message to
    // the rejector's own text.
    EXPECT_EQ(result.err, std::to_string(EPERM) + " cannot set socket mark: Operation not permitted\n");
}

} // namespace
