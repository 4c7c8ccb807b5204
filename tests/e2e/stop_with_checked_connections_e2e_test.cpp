// What the daemon's stop does to checked connections that pellad still holds:
// pellad keeps both sockets, but the connections lose their steering with the
// daemon's rules and route. A forwarded one stalls (its client's segments
// reach the firewall host and are dropped on their way to be forwarded) until
// the daemon is started again; a local outgoing one is reset as soon as its
// client sends; an input one carries on.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "common/scoped_fd.hpp"
#include "tests/e2e/handover_kit.hpp"
#include "tests/e2e/namespace_thread.hpp"
#include "tests/e2e/stack.hpp"

namespace {

using morva_test::connect_from;
using morva_test::divert_case_t;
using morva_test::diverts;
using morva_test::held_server_t;
using morva_test::receive;
using morva_test::topology_t;

// What the client of a held checked connection meets after the stop.
enum class after_stop_t {
    stalls,     // no reset, nothing carried, until the daemon runs again
    reset,      // its next segment is answered with a reset
    carries_on, // both ways, as before
};

after_stop_t after_stop(const divert_case_t& c)
{
    const std::string divert = c.divert;
    return divert == "forward" ? after_stop_t::stalls
        : divert == "output"   ? after_stop_t::reset
                               : after_stop_t::carries_on;
}

// The socket's pending error, 0 when it has none.
int socket_error(int fd)
{
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    return error;
}

struct held_t {
    const divert_case_t* divert;
    fw::util::scoped_fd_t client;
    int server = -1;
};

class stop_with_checked_connections_e2e : public morva_test::checked_connection_test_t {
protected:
    // A checked connection from `from` to the held server, carried both ways.
    held_t open_checked(const divert_case_t& c, held_server_t& server, const std::string& from)
    {
        held_t held{&c, connect_from(host(c), c.address, held_server_t::port, from)};
        EXPECT_EQ(morva_test::connect_result(held.client.get()), 0) << c.divert << "\n" << stack_.daemon_output();
        held.server = server.hold();
        EXPECT_GE(held.server, 0) << c.divert << ": the daemon did not connect to the server\n"
                                  << stack_.daemon_output();
        if (held.server < 0)
            return held;
        EXPECT_EQ(::send(held.client.get(), "ping", 4, MSG_NOSIGNAL), 4);
        EXPECT_EQ(receive(held.server, 4), "ping") << c.divert << "\n" << stack_.pellad().output();
        EXPECT_EQ(::send(held.server, "pong", 4, MSG_NOSIGNAL), 4);
        EXPECT_EQ(receive(held.client.get(), 4), "pong") << c.divert << "\n" << stack_.pellad().output();
        const std::string client = std::string(c.client_address) + ":" + from;
        EXPECT_TRUE(stack_.pellad().wait_for(morva_test::socket_variable("src_address", client)))
            << c.divert << ": not checked\n" << stack_.pellad().output();
        return held;
    }
};

TEST_F(stop_with_checked_connections_e2e, each_divert_as_the_readme_tells)
{
    stack_.start(stack_.config());
    held_server_t far(stack_.hosts.server, topology_t::server_address);
    held_server_t near(stack_.hosts.firewall, topology_t::firewall_client_side);

    std::vector<held_t> held;
    unsigned from = 41701;
    for (const auto& c : diverts) {
        held.push_back(open_checked(c, server_host(c) == stack_.hosts.firewall ? near : far, std::to_string(from++)));
        ASSERT_GE(held.back().server, 0);
    }
    if (HasFailure())
        return;

    ASSERT_EQ(stack_.stop(), 0) << stack_.daemon_output();
    stack_.expect_nothing_left();

    for (auto& h : held)
        ASSERT_EQ(::send(h.client.get(), "after", 5, MSG_NOSIGNAL), 5) << h.divert->divert;

    for (auto& h : held) {
        SCOPED_TRACE(h.divert->divert);
        switch (after_stop(*h.divert)) {
        case after_stop_t::carries_on:
            EXPECT_EQ(receive(h.server, 5), "after") << stack_.pellad().output();
            EXPECT_EQ(::send(h.server, "reply", 5, MSG_NOSIGNAL), 5);
            EXPECT_EQ(receive(h.client.get(), 5), "reply") << stack_.pellad().output();
            break;
        case after_stop_t::reset: {
            pollfd p{h.client.get(), POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, static_cast<int>(morva_test::event_bound.count())), 1) << "the client heard nothing";
            char byte;
            EXPECT_EQ(::read(h.client.get(), &byte, 1), -1);
            EXPECT_EQ(errno, ECONNRESET);
            break;
        }
        case after_stop_t::stalls:
            break;
        }
    }

    // The stalled ones: the client's data stays on its side, without a word,
    // for a window that must see none of it (long enough for the client's
    // TCP to send it again).
    constexpr auto stall_window = std::chrono::seconds(3);
    for (auto& h : held) {
        if (after_stop(*h.divert) != after_stop_t::stalls)
            continue;
        SCOPED_TRACE(h.divert->divert);
        EXPECT_EQ(receive(h.server, 5, stall_window), "") << "carried without the daemon";
        EXPECT_EQ(socket_error(h.client.get()), 0);
    }

    // Started again, the daemon carries them again.
    stack_.start(stack_.config());
    for (auto& h : held) {
        if (after_stop(*h.divert) != after_stop_t::stalls)
            continue;
        SCOPED_TRACE(h.divert->divert);
        // Its retransmission timer may have backed off far while the daemon
        // started: the kernel's longest interval (120 s), then the bound.
        EXPECT_EQ(receive(h.server, 5, std::chrono::seconds(120) + morva_test::event_bound), "after")
            << stack_.pellad().output();
        EXPECT_EQ(::send(h.server, "reply", 5, MSG_NOSIGNAL), 5);
        EXPECT_EQ(receive(h.client.get(), 5), "reply") << stack_.pellad().output();
    }
}

} // namespace
