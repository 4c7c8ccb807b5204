#pragma once
// What the end-to-end tests of checked connections share: the diverts as
// seen from their client's host, a server the test holds open, and a
// connection from a fixed client port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_fd.hpp"
#include "tests/e2e/namespace_thread.hpp"
#include "tests/e2e/stack.hpp"

namespace morva_test {

// One divert, seen from the host whose client it diverts.
struct divert_case_t {
    const char* divert;     // as the hook names it
    bool on_client_host;    // else the client runs on the firewall host
    const char* address;    // where the client connects
    const char* client_address; // the client's own address toward it
};

inline const divert_case_t diverts[] = {
    {"forward", true, topology_t::server_address, topology_t::client_address},
    {"input", true, topology_t::firewall_client_side, topology_t::client_address},
    {"output", false, topology_t::server_address, topology_t::firewall_server_side},
};

// Data arriving on a connected socket until `count` bytes, the end of stream,
// or the limit (by default the bound of an event that must come).
inline std::string receive(int fd, std::size_t count, std::chrono::milliseconds limit = event_bound)
{
    std::string text;
    char buffer[256];
    const auto end = std::chrono::steady_clock::now() + limit;
    while (text.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - text.size()));
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// A server the test holds in a host's namespace, on a port the demo's servers
// leave free. It answers as they do, but never closes a connection on its
// own: one it holds stays open for as long as the test needs it (the demo's
// servers close a connection idle for 10 s).
class held_server_t {
public:
    static constexpr unsigned short port = 8090;

    held_server_t(const std::string& ns, const std::string& address)
    {
        in_namespace(ns, [&] {
            listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const int on = 1;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
            if (!listener_ || ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
                || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0
                || ::listen(listener_.get(), 16) != 0)
                throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(errno));
        });
    }

    // The next connection, kept open: its descriptor, or -1 when none comes
    // within the limit.
    int hold()
    {
        held_.push_back(accept_next([] { return false; }));
        return held_.back().get();
    }

    // Answers the next connection as the demo's servers do, unless `client`
    // ends before one comes.
    void answer(ns_process_t& client)
    {
        const fw::util::scoped_fd_t fd
            = accept_next([&] { return client.wait(std::chrono::milliseconds(0)).has_value(); });
        if (!fd)
            return;
        std::string line;
        while (line.find('\n') == std::string::npos) {
            const std::string more = receive(fd.get(), 1);
            if (more.empty())
                return;
            line += more;
        }
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        ::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &size);
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        const std::string reply = "peer " + std::string(address) + ":" + std::to_string(ntohs(peer.sin_port))
                                  + " sent \"" + line.substr(0, line.find('\n')) + "\"";
        ::send(fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }

private:
    template <typename Given_up>
    fw::util::scoped_fd_t accept_next(Given_up given_up)
    {
        const auto end = std::chrono::steady_clock::now() + event_bound;
        while (std::chrono::steady_clock::now() < end && !given_up()) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) == 1)
                return fw::util::scoped_fd_t(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
        return fw::util::scoped_fd_t();
    }

    fw::util::scoped_fd_t listener_;
    std::vector<fw::util::scoped_fd_t> held_;
};

// A connection started from a fixed port of a host.
inline fw::util::scoped_fd_t connect_from(const std::string& ns, const std::string& address, unsigned short port,
                                   const std::string& from)
{
    fw::util::scoped_fd_t fd;
    in_namespace(ns, [&] {
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const int on = 1;
        sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        local.sin_port = htons(static_cast<unsigned short>(std::stoi(from)));
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
        if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
            || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0
            || (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0
                && errno != EINPROGRESS))
            throw std::runtime_error("cannot connect from port " + from + ": " + std::strerror(errno));
    });
    return fd;
}

// A test on the demo's stack, stopped when the test passed; a failed test
// leaves the stop to the stack's destructor.
class checked_connection_test_t : public testing::Test {
protected:
    // Where a divert's client runs.
    const std::string& host(const divert_case_t& c) const
    {
        return c.on_client_host ? stack_.hosts.client : stack_.hosts.firewall;
    }

    // Where the held server of a divert runs: the server host, or the
    // firewall host for the input divert.
    const std::string& server_host(const divert_case_t& c) const
    {
        return std::string(c.divert) == "input" ? stack_.hosts.firewall : stack_.hosts.server;
    }

    void TearDown() override
    {
        if (HasFailure())
            return;
        EXPECT_EQ(stack_.stop(), 0) << stack_.daemon_output();
        stack_.expect_nothing_left();
    }

    stack_t stack_;
};

} // namespace morva_test
