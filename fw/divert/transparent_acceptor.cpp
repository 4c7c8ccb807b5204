#include "fw/divert/transparent_acceptor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "common/close_on_exec.hpp"
#include "common/errno_error.hpp"
#include "common/log.hpp"
#include "common/reset_connection.hpp"
#include "fw/divert/server_socket_pool.hpp"
#include "fw/service/marks.hpp"
#include "linux_firewall_config.pb.h"

namespace fw::service {

namespace {

using boost::asio::ip::tcp;

const std::string prefix = "Transparent acceptor: ";

[[noreturn]] void throw_errno(int error, const std::string& what)
{
    util::throw_errno(error, prefix + what);
}

// After running out of descriptors, the next accept is tried this much later.
constexpr std::chrono::milliseconds accept_pause{100};

static_assert(transparent_acceptor_t::default_record_linger >= server_socket_pool_t::default_expiry,
              "a client may still be accepted until its server socket expires");

void throw_if(const boost::system::error_code& ec, const std::string& what)
{
    if (ec)
        throw boost::system::system_error(ec, prefix + what);
}

template <typename T>
void set_option(int fd, int level, int name, T value, const std::string& what)
{
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
        throw_errno(errno, what);
}

tcp::endpoint configured_endpoint(const kv::LinuxFirewallConfig& config)
{
    const auto& listen = config.tproxy_listen_address();
    in_addr address{};
    if (::inet_pton(AF_INET, listen.address().c_str(), &address) != 1)
        throw std::runtime_error("invalid IPv4 address: " + listen.address());
    if (listen.port() > 65535)
        throw std::runtime_error("invalid port: " + std::to_string(listen.port()));
    return {boost::asio::ip::address_v4(ntohl(address.s_addr)), static_cast<unsigned short>(listen.port())};
}

} // namespace

transparent_acceptor_t::transparent_acceptor_t(boost::asio::io_context& io, delegate_t& delegate,
                                               const kv::LinuxFirewallConfig& config, marks_t& marks,
                                               std::chrono::milliseconds reap_period,
                                               std::chrono::milliseconds record_linger)
    : delegate_(delegate), config_(config), marks_(marks), acceptor_(io), endpoint_(tcp::v4(), 0),
      reaper_(io, reap_period, record_linger)
{
}

transparent_acceptor_t::~transparent_acceptor_t()
{
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    disarm();
    reaper_.reap();
}

void transparent_acceptor_t::configure()
{
    const tcp::endpoint endpoint = configured_endpoint(config_);
    // Reopening would change the listener under rules that still point at it;
    // its mark must follow the marks, or the answers to new clients would meet
    // rules that no longer know it.
    if (acceptor_.is_open() && endpoint == endpoint_)
        set_mark(acceptor_.native_handle());
    else
        reopen(endpoint);
    follow_time_wait();
}

void transparent_acceptor_t::follow_time_wait()
{
    // Sockets accepted earlier stay known by their cookies whatever the marks
    // become, so a change of marks needs nothing here.
    reaper_.record(config_.forward_divert_enable());
}

void transparent_acceptor_t::reopen(const tcp::endpoint& endpoint)
{
    if (acceptor_.is_open()) {
        acceptor_.close();
        // The pending accept completes with an abort; it must not accept again.
        disarm();
    }
    try {
        open(endpoint);
    } catch (...) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        throw;
    }
    cf_log_lazy(log_debug, [&] { return prefix + "listening at " + endpoint_text(endpoint_); });
    start_accept();
}

void transparent_acceptor_t::open(const tcp::endpoint& endpoint)
{
    boost::system::error_code ec;
    acceptor_.open(tcp::v4(), ec);
    throw_if(ec, "open failed");
    const int fd = acceptor_.native_handle();
    // A program the daemon starts must not keep the port past the daemon's end.
    util::set_close_on_exec(fd);
    set_option(fd, SOL_SOCKET, SO_REUSEADDR, int{1}, "cannot set SO_REUSEADDR");
    set_option(fd, IPPROTO_IP, IP_TRANSPARENT, int{1}, "cannot set IP_TRANSPARENT");
    set_mark(fd);
    acceptor_.bind(endpoint, ec);
    throw_if(ec, "bind to " + endpoint_text(endpoint) + " failed");
    acceptor_.listen(128, ec);
    throw_if(ec, "listen failed");
    // The accepts are the daemon's own, after a wait; one must never block.
    acceptor_.non_blocking(true, ec);
    throw_if(ec, "cannot set non-blocking mode");
    const tcp::endpoint local = acceptor_.local_endpoint(ec);
    throw_if(ec, "getsockname");
    endpoint_ = local;
}

void transparent_acceptor_t::set_mark(int fd)
{
    set_option(fd, SOL_SOCKET, SO_MARK, std::uint32_t{marks_.client_packets_mark() | marks_.server_packets_mark()},
               "cannot set SO_MARK");
}

void transparent_acceptor_t::start_accept()
{
    // Accepted by the daemon itself once the listener is readable: with the
    // flags and the client's address in one call, and without an accept tried
    // in vain before every wait. Re-armed after each accept, the wait sees
    // any client still queued.
    acceptor_.async_wait(tcp::acceptor::wait_read, wrap([this](const boost::system::error_code& ec) {
                             if (ec)
                                 return accept_failed(ec);
                             accept_one();
                         }));
}

namespace {

// The address an accepted socket's call gives, or the error text.
std::optional<tcp::endpoint> endpoint_of(int fd, int (*get)(int, sockaddr*, socklen_t*), boost::system::error_code& ec)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (get(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ec.assign(errno, boost::system::system_category());
        return std::nullopt;
    }
    return tcp::endpoint(boost::asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port));
}

} // namespace

void transparent_acceptor_t::accept_one()
{
    // Close-on-exec, so the descriptor does not outlive its hand-over in a
    // program the daemon runs meanwhile.
    util::scoped_fd_t accepted(::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return start_accept();
        return accept_failed(boost::system::error_code(error, boost::system::system_category()));
    }
    // Asked of the socket rather than taken from the accept: a client that
    // reset its connection in the backlog shows here, as not connected.
    boost::system::error_code ec;
    const char* what = "getpeername failed";
    std::optional<tcp::endpoint> peer = endpoint_of(accepted.get(), ::getpeername, ec);
    std::optional<tcp::endpoint> local;
    if (peer) {
        what = "getsockname failed";
        local = endpoint_of(accepted.get(), ::getsockname, ec);
    }
    if (!local) {
        const std::string text = prefix + what + ": " + ec.message();
        // ENOTCONN: the client reset its connection before we could read its endpoints.
        if (ec.value() != ENOTCONN) {
            cf_log_rate_limited(log_warning, [&] { return text + "; resetting the client"; });
            util::reset_connection(std::move(accepted));
        } else {
            cf_log_lazy(log_debug, [&] { return text; });
        }
        return start_accept();
    }
    take_for_reaping(accepted.get());
    // Out of the event loop's hands: pellad serves the connection.
    delegate_.new_client_socket(*peer, *local, std::move(accepted));
    start_accept();
}

void transparent_acceptor_t::take_for_reaping(int fd)
{
    if (!reaper_.recording())
        return;
    std::uint64_t cookie = 0;
    std::uint32_t mark = 0;
    socklen_t cookie_size = sizeof cookie, mark_size = sizeof mark;
    if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &cookie_size) != 0
        || ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &mark_size) != 0) {
        // Such a socket may hold its client's port for a minute once closed; nothing worse.
        const boost::system::error_code error(errno, boost::system::system_category());
        cf_log_rate_limited(log_warning,
                            [&] { return prefix + "cannot identify an accepted socket: " + error.message(); });
        return;
    }
    reaper_.own(cookie, mark);
}

void transparent_acceptor_t::accept_failed(const boost::system::error_code& ec)
{
    // The errors accept(2) reports for the connection being accepted, and those
    // of running out of descriptors or memory, concern one client; anything else
    // is a broken listener.
    static const int per_connection[] = {ECONNABORTED, EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET,
                                         EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, EPERM};
    static const int out_of_resources[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM};
    const auto among = [&ec](const auto& codes) {
        return ec.category() == boost::system::system_category()
               && std::find(std::begin(codes), std::end(codes), ec.value()) != std::end(codes);
    };
    const bool resources = among(out_of_resources);
    if (!resources && !among(per_connection))
        throw_if(ec, "accept failed");
    cf_log_rate_limited(log_warning, [&] { return prefix + "accept failed: " + ec.message(); });
    if (!resources) {
        start_accept();
        return;
    }
    // The client waits in the backlog until a descriptor is free again;
    // accepting at once would only fail again, in a busy loop.
    auto pause = std::make_shared<boost::asio::steady_timer>(acceptor_.get_executor(), accept_pause);
    pause->async_wait(wrap([this, pause](const boost::system::error_code&) { start_accept(); }));
}

} // namespace fw::service
