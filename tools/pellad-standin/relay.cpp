// The relay runs on a thread of its own, blocked in an epoll_wait of its own.
// Through Asio's reactor every wait for readiness costs an epoll_ctl (it
// registers edge-triggered and re-arms each async_wait with EPOLL_CTL_MOD),
// and so would an epoll descriptor of ours watched by Asio; Asio's reads post
// their completion, which runs its loop once more before the write. Here each
// relayed socket is added once, edge-triggered, EPOLLOUT only once a write
// could not complete: a hop costs epoll_wait, recv and send. The client's
// first bytes go to the server from the link's thread as soon as the frame is
// read, before the sockets are added. No descriptor's flags are changed:
// every recv and send is MSG_DONTWAIT.
#include "tools/pellad-standin/relay.hpp"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "tools/pellad-standin/say.hpp"

namespace pellad_standin {

namespace {

constexpr std::size_t buffer_size = 65536;
// The token of the stop descriptor; a socket's is its connection's id (from 1)
// times two, plus its side.
constexpr std::uint64_t stop_token = 0;
enum side_t : int { client_side = 0, server_side = 1 };

std::string message(int error) { return std::system_category().message(error); }

[[noreturn]] void fail(const char* what)
{
    const int error = errno;
    throw std::system_error(error, std::system_category(), std::string("pellad-standin: relay: ") + what);
}

} // namespace

// One frame's two sockets. directions_[s] reads side s and writes the other.
class relay_t::connection_t {
public:
    connection_t(fw::util::scoped_fd_t client, fw::util::scoped_fd_t server, const std::string& name,
                 bool report_ends, int epoll)
        : report_ends_(report_ends), epoll_(epoll)
    {
        sockets_[client_side] = std::move(client);
        sockets_[server_side] = std::move(server);
        for (const int side : {client_side, server_side}) {
            directions_[side].from = side;
            directions_[side].to = 1 - side;
        }
        directions_[client_side].name = name + " client->server";
        directions_[server_side].name = name + " server->client";
    }

    std::uint64_t id = 0;

    int socket(int side) const { return sockets_[side].get(); }
    std::uint64_t token_of(int side) const { return id * 2 + static_cast<std::uint64_t>(side); }

    // What the socket of `side` is watched for.
    std::uint32_t interest(int side) const
    {
        return EPOLLIN | EPOLLRDHUP | EPOLLET | (watch_writable_[side] ? EPOLLOUT : 0u);
    }

    void registered() { registered_ = true; }

    bool finished() const { return directions_[client_side].ended && directions_[server_side].ended; }

    // Forwards what the socket of `side` has, until it has no more. An edge
    // for a socket whose queue a short read has emptied comes with its next
    // bytes; one that came with the peer's end or an error is read until then.
    void pump(int side, char* buffer, bool until_end)
    {
        direction_t& d = directions_[side];
        while (!d.ended && d.pending.empty()) {
            const ssize_t n = ::recv(socket(d.from), buffer, buffer_size, MSG_DONTWAIT);
            if (n > 0) {
                if (!forward(d, buffer, static_cast<std::size_t>(n)))
                    return;
                if (static_cast<std::size_t>(n) < buffer_size && !until_end)
                    return;
            } else if (n == 0) {
                end_reading(d, 0);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            } else if (errno != EINTR) {
                end_reading(d, errno);
            }
        }
    }

    void on_ready(int side, std::uint32_t events, char* buffer)
    {
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
            flush(directions_[1 - side], buffer);
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))
            pump(side, buffer, (events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0);
    }

private:
    struct direction_t {
        int from = 0;
        int to = 0;
        std::string name;
        // Bytes read but not yet written; while there are some, `from` is not read.
        std::vector<char> pending;
        std::size_t written = 0;
        bool ended = false;
    };

    // Whether all `n` bytes went; the rest waits for the destination to be writable.
    bool forward(direction_t& d, const char* data, std::size_t n)
    {
        const ssize_t sent = send(d, data, n);
        if (sent == static_cast<ssize_t>(n))
            return true;
        if (sent < 0)
            return false;
        d.pending.assign(data + sent, data + n);
        d.written = 0;
        watch_writable(d);
        return false;
    }

    // Writes more of the pending bytes; once all are out, reads on.
    void flush(direction_t& d, char* buffer)
    {
        if (d.ended || d.pending.empty())
            return;
        const ssize_t sent = send(d, d.pending.data() + d.written, d.pending.size() - d.written);
        if (sent < 0)
            return;
        d.written += static_cast<std::size_t>(sent);
        if (d.written < d.pending.size())
            return;
        std::vector<char>().swap(d.pending);
        // The edges of `from` that came meanwhile were passed over.
        pump(d.from, buffer, true);
    }

    // Bytes sent, 0 when the destination is full, -1 when the direction has failed.
    ssize_t send(direction_t& d, const char* data, std::size_t n)
    {
        for (;;) {
            const ssize_t sent = ::send(socket(d.to), data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0)
                return sent;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            if (errno != EINTR) {
                end_writing(d, errno);
                return -1;
            }
        }
    }

    void watch_writable(direction_t& d)
    {
        if (watch_writable_[d.to])
            return;
        watch_writable_[d.to] = true;
        if (!registered_)
            return;
        epoll_event event{};
        event.events = interest(d.to);
        event.data.u64 = token_of(d.to);
        if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, socket(d.to), &event) != 0)
            end_writing(d, errno);
    }

    // The peer hears of the end first; the report can wait.
    void end_reading(direction_t& d, int error)
    {
        ::shutdown(socket(d.to), SHUT_WR);
        d.ended = true;
        std::vector<std::string> lines;
        if (error != 0)
            lines.push_back(d.name + ": " + message(error));
        if (report_ends_)
            lines.push_back(d.name + ": end of stream");
        if (!lines.empty())
            say(lines);
    }

    void end_writing(direction_t& d, int error)
    {
        ::shutdown(socket(d.from), SHUT_RD);
        d.ended = true;
        std::vector<char>().swap(d.pending);
        say(d.name + ": " + message(error));
    }

    bool report_ends_;
    int epoll_;
    std::array<fw::util::scoped_fd_t, 2> sockets_;
    std::array<direction_t, 2> directions_;
    std::array<bool, 2> watch_writable_{};
    bool registered_ = false;
};

relay_t::relay_t(bool report_ends)
    : report_ends_(report_ends), epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), start_buffer_(buffer_size), run_buffer_(buffer_size)
{
    if (!epoll_)
        fail("epoll_create1");
    if (!stop_)
        fail("eventfd");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = stop_token;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &event) != 0)
        fail("epoll_ctl");
    // SIGINT and SIGTERM are the link's thread's to take.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::thread([this] { run(); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

relay_t::~relay_t()
{
    const std::uint64_t one = 1;
    if (::write(stop_.get(), &one, sizeof one) != sizeof one)
        say("relay: eventfd: " + message(errno));
    thread_.join();
}

void relay_t::start(fw::util::scoped_fd_t client, fw::util::scoped_fd_t server, const std::string& name)
{
    auto connection = std::make_unique<connection_t>(std::move(client), std::move(server), name, report_ends_,
                                                     epoll_.get());
    // The client's first bytes are usually waiting already.
    connection->pump(client_side, start_buffer_.data(), false);
    connection->id = next_id_++;
    std::lock_guard lock(mutex_);
    for (const int side : {server_side, client_side}) {
        epoll_event event{};
        event.events = connection->interest(side);
        event.data.u64 = connection->token_of(side);
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection->socket(side), &event) != 0) {
            say(name + ": " + message(errno));
            return;
        }
    }
    connection->registered();
    connections_.emplace(connection->id, std::move(connection));
}

void relay_t::run()
{
    std::array<epoll_event, 64> events;
    for (;;) {
        const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            say("relay: epoll_wait: " + message(errno));
            return;
        }
        std::lock_guard lock(mutex_);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == stop_token)
                return;
            on_ready(events[i].data.u64, events[i].events);
        }
    }
}

void relay_t::on_ready(std::uint64_t token, std::uint32_t events)
{
    const auto found = connections_.find(token / 2);
    if (found == connections_.end())
        return;
    found->second->on_ready(static_cast<int>(token % 2), events, run_buffer_.data());
    if (found->second->finished())
        connections_.erase(found);
}

} // namespace pellad_standin
