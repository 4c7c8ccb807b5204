#pragma once
// How the connection context asks for the process that owns a connection's
// local socket, without knowing the service that answers (the daemon's is
// fw/service/process_finder.hpp).
#include <boost/asio/ip/tcp.hpp>

#include <exception>
#include <functional>

namespace fw::lua::intercept {

class process_finder_t {
public:
    using callback_t = std::function<void(std::exception_ptr, int)>;
    // Forgets a request whose asker is gone: what the finder still keeps of
    // it goes, and its callback is not called. Empty where there is nothing
    // to forget.
    using forget_t = std::function<void()>;

    virtual ~process_finder_t() = default;
    // The callback runs exactly once, on the event-loop thread, with (null,
    // pid) or (exception, 0): inside this call when `answer_inside` allows it
    // and the answer is ready at once, else later (never inside this call),
    // unless the returned function is called first. `forwarded`: the client's
    // packet came through this host from another one, so no socket of this
    // host can be the client's.
    virtual forget_t get_pid(const boost::asio::ip::tcp::endpoint& src, const boost::asio::ip::tcp::endpoint& dst,
                             bool forwarded, bool answer_inside, callback_t callback) = 0;
};

} // namespace fw::lua::intercept
