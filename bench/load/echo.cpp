/*
 * Drives many non-blocking TCP connections to an echo server from one epoll loop on the calling
 * thread. echo_run_t keeps one slot per connection in flight. run() refills empty slots while
 * starting is still allowed, waits on epoll and passes each ready slot to step(). step() finishes
 * the connect, sends the request and reads the echo back until the stream ends. complete() and
 * fail() both empty the slot and lower the active count, and a sweep once a second fails slots
 * older than give_up.
 */
#include "bench/load/echo.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "bench/net.hpp"

namespace bench {
namespace {

using steady = std::chrono::steady_clock;

// A connection that takes longer than this failed (a lost SYN is sent again
// after 1, 3 and 7 s).
constexpr auto give_up = std::chrono::seconds(15);

// One connection's state, found again from epoll by its index in slots_; fd -1 marks the slot
// empty and ready to refill.
struct slot_t {
    int fd = -1;
    bool connected = false;
    std::size_t got = 0;
    steady::time_point start;
    // One byte more than the request, so an echo that runs long shows up as got > request_size
    // instead of exactly filling the buffer.
    char answer[request_size + 1];
};

class echo_run_t {
public:
    explicit echo_run_t(const echo_job_t& job)
        : job_(job), server_(ipv4(job.address.c_str(), job.port)), slots_(static_cast<std::size_t>(job.in_flight)),
          epoll_(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (epoll_ < 0)
            throw std::runtime_error(errno_text("epoll_create1"));
        // Every request is request_size 'r' bytes, and step() compares each answer against these
        // bytes.
        std::memset(request_, 'r', sizeof request_);
    }
    ~echo_run_t()
    {
        for (auto& s : slots_)
            if (s.fd >= 0)
                ::close(s.fd);
        ::close(epoll_);
    }

    echo_result_t run()
    {
        start_ = steady::now();
        // The double number of seconds becomes a steady_clock duration, e.g. 0.3 becomes 300 ms
        // after start_.
        deadline_ = start_ + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(job_.seconds));
        std::vector<epoll_event> events(slots_.size());
        auto next_sweep = start_ + std::chrono::seconds(1);
        for (;;) {
            const auto now = steady::now();
            // Starting stops at the deadline or once max_count connections were opened; max_count
            // -1 leaves only the deadline.
            const bool starting = now < deadline_ && (job_.max_count < 0 || started_ < job_.max_count);
            // Set once, at the first pass where starting is over; the check against 0 keeps later
            // passes from moving it.
            if (!starting && result_.seconds == 0)
                result_.seconds = std::chrono::duration<double>(now - start_).count();
            // The inner max_count test stops the refill mid-scan when the limit is reached partway
            // through the slots.
            if (starting)
                for (std::size_t i = 0; i < slots_.size(); ++i)
                    if (slots_[i].fd < 0 && (job_.max_count < 0 || started_ < job_.max_count))
                        open(i);
            // Connections still open at the deadline run on to their end, so they count in
            // done_total but not in done.
            if (active_ == 0 && !starting)
                break;
            // The 50 ms timeout brings the loop back to refill slots, check the deadline and
            // sweep, even when no event arrives; on EINTR, n is negative and no event is handled.
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
            if (n < 0 && errno != EINTR)
                throw std::runtime_error(errno_text("epoll_wait"));
            for (int e = 0; e < n; ++e)
                step(events[static_cast<std::size_t>(e)].data.u32);
            // Kept connections already have fd -1, so the sweep never fails them.
            if (steady::now() >= next_sweep) {
                next_sweep = steady::now() + std::chrono::seconds(1);
                for (std::size_t i = 0; i < slots_.size(); ++i)
                    if (slots_[i].fd >= 0 && steady::now() - slots_[i].start > give_up)
                        fail(i, "no answer within 15 s");
            }
        }
        return std::move(result_);
    }

private:
    void open(std::size_t i)
    {
        auto& s = slots_[i];
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // The start is taken before socket(), so latency runs from socket() to close(); started_
        // grows even when socket() fails, so failures count toward max_count.
        s.start = steady::now();
        ++started_;
        if (s.fd < 0) {
            note_failure(errno_text("socket"));
            return;
        }
        s.connected = false;
        s.got = 0;
        // A non-blocking connect normally returns EINPROGRESS; any other error closes the socket
        // at once without the slot ever counting as active.
        if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0 && errno != EINPROGRESS) {
            const std::string error = errno_text("connect to port " + std::to_string(job_.port));
            ::close(s.fd);
            s.fd = -1;
            note_failure(error);
            return;
        }
        epoll_event ev{};
        // Writability reports that the handshake ended, whether it succeeded or failed.
        ev.events = EPOLLOUT;
        ev.data.u32 = static_cast<std::uint32_t>(i);
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev) != 0)
            throw std::runtime_error(errno_text("epoll_ctl"));
        ++active_;
    }

    void step(std::size_t i)
    {
        auto& s = slots_[i];
        // An event can name a slot whose descriptor was already closed or handed over; it is
        // ignored.
        if (s.fd < 0)
            return;
        if (!s.connected) {
            // SO_ERROR tells whether the non-blocking connect succeeded; it is copied into errno
            // for errno_text.
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0) {
                errno = error;
                return fail(i, errno_text("connect to port " + std::to_string(job_.port)));
            }
            s.connected = true;
            result_.connect_us.push_back(
                std::chrono::duration<float, std::micro>(steady::now() - s.start).count());
            // The whole request must go out in one send, or the connection fails; MSG_NOSIGNAL
            // keeps a closed peer from raising SIGPIPE.
            if (::send(s.fd, request_, sizeof request_, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request_))
                return fail(i, errno_text("send"));
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = static_cast<std::uint32_t>(i);
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &ev);
            return;
        }
        // Appends after the bytes already read, with room for one byte beyond the request.
        const ssize_t n = ::recv(s.fd, s.answer + s.got, sizeof s.answer - s.got, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n < 0)
            return fail(i, errno_text("recv"));
        s.got += static_cast<std::size_t>(n);
        // Each read checks the prefix so far, so a wrong byte fails at once instead of at the end
        // of the stream.
        if (s.got > request_size || std::memcmp(s.answer, request_, s.got) != 0)
            return fail(i, "wrong answer");
        // With keep, a full echo completes the connection without waiting for the end of the
        // stream; its descriptor leaves epoll and passes to result_.kept.
        if (job_.keep && s.got == request_size) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
            result_.kept.push_back(s.fd);
            s.fd = -1;
            return complete(s);
        }
        // Zero bytes is the end of the stream; with less than the full echo the connection fails,
        // and with more data still to come step() waits for the next event.
        if (n == 0) {
            if (s.got != request_size)
                return fail(i, "answer cut short");
            ::close(s.fd);
            s.fd = -1;
            complete(s);
        }
    }

    void complete(slot_t& s)
    {
        const auto now = steady::now();
        --active_;
        ++result_.done_total;
        // A connection that ends after the deadline still adds its latency.
        if (now <= deadline_)
            ++result_.done;
        result_.latency_us.push_back(std::chrono::duration<float, std::micro>(now - s.start).count());
    }

    void fail(std::size_t i, const std::string& error)
    {
        ::close(slots_[i].fd);
        slots_[i].fd = -1;
        --active_;
        note_failure(error);
    }

    void note_failure(const std::string& error)
    {
        // Every failure is counted, but only the first one's text is kept.
        if (result_.failed++ == 0)
            result_.first_error = error;
    }

    echo_job_t job_;
    sockaddr_in server_;
    std::vector<slot_t> slots_;
    int epoll_;
    char request_[request_size];
    // Counts connections opened, including those whose socket() or connect() failed; active_
    // counts those registered with epoll.
    long started_ = 0;
    long active_ = 0;
    steady::time_point start_, deadline_;
    echo_result_t result_;
};

} // namespace

echo_result_t run_echo(const echo_job_t& job)
{
    // Zero slots would also make a zero-length event buffer, which epoll_wait rejects.
    if (job.in_flight < 1)
        throw std::runtime_error("in flight must be at least 1");
    return echo_run_t(job).run();
}

} // namespace bench
