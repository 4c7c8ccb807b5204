// A client whose SYN comes again while the daemon hands its connection over
// (the listener's SYN-ACK was lost, or the client's retransmission timer fired
// first) is carried: decided once, with one connection to the server. Also
// when the listener answers with SYN cookies, as it does under a SYN flood:
// a cookie leaves nothing on the firewall host for the steering to find.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/scoped_fd.hpp"
#include "tests/e2e/handover_kit.hpp"
#include "tests/e2e/namespace_thread.hpp"
#include "tests/e2e/raw_segments.hpp"
#include "tests/e2e/stack.hpp"
#include "tests/net/raw_capture.hpp"

namespace {

using morva_test::divert_case_t;
using morva_test::diverts;
using morva_test::held_server_t;
using morva_test::topology_t;

enum class client_t {
    // The host's own TCP; the first SYN-ACK it is sent is dropped on its way in.
    loses_first_syn_ack,
    // Raw segments: the SYN again once the first SYN-ACK came, then the ACK
    // of the second and data.
    repeats_syn,
};

struct repeat_case_t {
    const char* name;
    const divert_case_t& divert;
    client_t client;
    bool cookies; // the firewall host's listener answers every SYN with a cookie
};

const repeat_case_t cases[] = {
    {"forward_syn_ack_lost_with_cookies", diverts[0], client_t::loses_first_syn_ack, true},
    {"forward_syn_repeated_with_cookies", diverts[0], client_t::repeats_syn, true},
    {"forward_syn_ack_lost", diverts[0], client_t::loses_first_syn_ack, false},
    {"forward_syn_repeated", diverts[0], client_t::repeats_syn, false},
    {"input_syn_ack_lost_with_cookies", diverts[1], client_t::loses_first_syn_ack, true},
    {"input_syn_repeated_with_cookies", diverts[1], client_t::repeats_syn, true},
    {"input_syn_ack_lost", diverts[1], client_t::loses_first_syn_ack, false},
    {"input_syn_repeated", diverts[1], client_t::repeats_syn, false},
};

std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class repeated_syn_e2e : public morva_test::checked_connection_test_t {
protected:
    // A client of the host's own TCP whose first SYN-ACK is lost: its SYN
    // comes again when its retransmission timer fires.
    void lose_first_syn_ack(const divert_case_t& c, held_server_t& server, const std::string& from,
                            const std::string& text)
    {
        // A quota that the first SYN-ACK (60 bytes with the options this
        // host asks for) uses up: it is dropped, and no other.
        const std::string lose_one = "INPUT -p tcp -s " + std::string(c.address) + " --sport "
                                     + std::to_string(held_server_t::port) + " -d " + c.client_address + " --dport "
                                     + from + " --tcp-flags SYN,ACK SYN,ACK -m quota --quota 100 -j DROP";
        topology_t::sh_in(stack_.hosts.client, "iptables-legacy -w -I " + lose_one);
        fw::util::scoped_fd_t fd = morva_test::connect_from(stack_.hosts.client, c.address, held_server_t::port, from);
        ASSERT_EQ(morva_test::connect_result(fd.get()), 0) << stack_.daemon_output();
        const int held = server.hold();
        ASSERT_GE(held, 0) << "the daemon did not connect to the server\n" << stack_.daemon_output();
        ASSERT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        EXPECT_EQ(morva_test::receive(held, text.size()), text) << stack_.daemon_output();
        // The situation under test: one SYN-ACK was lost.
        EXPECT_TRUE(std::regex_search(topology_t::sh_in(stack_.hosts.client, "iptables-legacy -w -nvxL INPUT"),
                                      std::regex("\\n *1 +\\d+ +DROP .* dpt:" + from + " ")))
            << topology_t::sh_in(stack_.hosts.client, "iptables-legacy -w -nvxL INPUT");
        topology_t::sh_in(stack_.hosts.client, "iptables-legacy -w -D " + lose_one);
    }

    // A raw client that sends its SYN again once the first SYN-ACK came, and
    // completes its handshake with the second.
    void repeat_syn(const divert_case_t& c, held_server_t& server, const std::string& from, const std::string& text)
    {
        const auto client_port = static_cast<std::uint16_t>(std::stoi(from));
        const auto syn_ack_from_server = [&](const std::vector<std::uint8_t>& packet) {
            const std::uint8_t* t = morva_test::tcp_header(packet);
            return (t[0] << 8 | t[1]) == held_server_t::port && (t[2] << 8 | t[3]) == client_port
                   && (t[13] & 0x12) == 0x12;
        };
        // The client's host knows nothing of the connection: its own TCP
        // must not reset it.
        const std::string quiet = "OUTPUT -p tcp --sport " + from + " --tcp-flags RST RST -j DROP";
        topology_t::sh_in(stack_.hosts.client, "iptables-legacy -w -I " + quiet);
        morva_test::ipv4_tcp_packet_t segment{.source = c.client_address,
                                              .destination = c.address,
                                              .source_port = client_port,
                                              .destination_port = held_server_t::port,
                                              .sequence = 5000};
        std::optional<std::vector<std::uint8_t>> first, second;
        morva_test::in_namespace(stack_.hosts.client, [&] {
            morva_test::raw_capture_t capture(IPPROTO_TCP);
            morva_test::send_raw({morva_test::forged(segment)}, c.address);
            first = capture.next_matching(syn_ack_from_server);
            if (!first)
                return;
            morva_test::send_raw({morva_test::forged(segment)}, c.address);
            second = capture.next_matching(syn_ack_from_server);
        });
        ASSERT_TRUE(first) << "no SYN-ACK\n" << stack_.daemon_output();
        ASSERT_TRUE(second) << "the repeated SYN was not answered\n" << stack_.daemon_output();

        segment.sequence += 1;
        segment.acknowledgement = morva_test::read_u32(morva_test::tcp_header(*second) + 4) + 1;
        segment.flags = 0x18; // PSH, ACK
        segment.payload = text;
        morva_test::in_namespace(stack_.hosts.client,
                                 [&] { morva_test::send_raw({morva_test::forged(segment)}, c.address); });
        const int held = server.hold();
        ASSERT_GE(held, 0) << "the daemon did not connect to the server\n" << stack_.daemon_output();
        EXPECT_EQ(morva_test::receive(held, text.size()), text) << stack_.daemon_output() << stack_.pellad().output();
        topology_t::sh_in(stack_.hosts.client, "iptables-legacy -w -D " + quiet);
    }
};

TEST_F(repeated_syn_e2e, a_client_whose_syn_comes_again_during_the_handover_is_carried_once)
{
    stack_.start(stack_.config());
    unsigned short port = 45001;
    for (const repeat_case_t& r : cases) {
        SCOPED_TRACE(r.name);
        const divert_case_t& c = r.divert;
        const std::string from = std::to_string(port++);
        const std::string client = std::string(c.client_address) + ":" + from;
        topology_t::sh_in(stack_.hosts.firewall,
                          std::string("sysctl -q -w net.ipv4.tcp_syncookies=") + (r.cookies ? "2" : "1"));
        held_server_t server(server_host(c), c.address);
        const std::string text = std::string(r.name) + "\n";
        if (r.client == client_t::loses_first_syn_ack)
            ASSERT_NO_FATAL_FAILURE(lose_first_syn_ack(c, server, from, text));
        else
            ASSERT_NO_FATAL_FAILURE(repeat_syn(c, server, from, text));

        EXPECT_TRUE(stack_.pellad().wait_for(morva_test::socket_variable("src_address", client)))
            << stack_.pellad().output();
        const std::string out = stack_.daemon_output();
        EXPECT_EQ(occurrences(out, std::string("hook: ") + c.divert + " " + client + " -> "), 1u) << out;
        EXPECT_EQ(occurrences(out, "new server socket " + client + " -> "), 1u) << out;
        EXPECT_EQ(out.find("no server socket is open for " + client), std::string::npos) << out;
    }
}

} // namespace
