/*
 * Tests the length-prefixed IPC link, where each frame is a 4-byte length in the link's byte order
 * followed by the body. One fixture puts the link on one end of a real socketpair; the test writes
 * raw frames to the other end, reads the link's output from it, and turns the io_context until a
 * condition holds. The other fixture gives the link a fake stream that records each gather write
 * and lets the test complete it with a chosen byte count or error. recorder_t collects delivered
 * messages and error texts as the delegate, and can destroy the link from inside either callback.
 */
#include "links/ipc_link.hpp"
#include "links/stream_socket.hpp"
#include "tests/links/stream_pair.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using boost::asio::local::stream_protocol;
using fw::util::basic_ipc_link_t;
using fw::util::endianness_t;
using fw::util::ipc_link_t;
using fw::util::stream_socket_t;

// Gets the error text by rethrowing; only std::exception types are caught, so any other thrown
// type leaves this function.
std::string what_of(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

template <endianness_t E = endianness_t::native>
struct recorder_t : basic_ipc_link_t<E>::delegate_t {
    std::vector<std::string> messages;
    std::vector<std::string> errors;
    // When set, the matching callback resets the owning pointer, destroying the link while the
    // link is still inside its call to the delegate.
    std::unique_ptr<basic_ipc_link_t<E>>* destroy_on_message = nullptr;
    std::unique_ptr<basic_ipc_link_t<E>>* destroy_on_error = nullptr;

    void on_message(void const* data, std::size_t size) override
    {
        messages.emplace_back(static_cast<const char*>(data), size);
        if (destroy_on_message)
            destroy_on_message->reset();
    }
    void on_error(std::exception_ptr e) override
    {
        errors.push_back(what_of(e));
        if (destroy_on_error)
            destroy_on_error->reset();
    }
};

// Copies the bytes into an owned array, the form the link's write takes.
std::unique_ptr<std::uint8_t[]> bytes_of(const std::string& s)
{
    auto p = std::make_unique<std::uint8_t[]>(s.size());
    std::memcpy(p.get(), s.data(), s.size());
    return p;
}

// The prefix is the four bytes of length in host order, matching a native link; a length unequal
// to the body size builds malformed frames. For example, frame("ab") is a prefix holding 2, then
// "ab", 6 bytes in all.
std::string frame(const std::string& body, std::uint32_t length)
{
    std::string f(reinterpret_cast<const char*>(&length), 4);
    return f + body;
}

std::string frame(const std::string& body) { return frame(body, static_cast<std::uint32_t>(body.size())); }

// Loops because a write may take fewer bytes than offered; a failed write (n <= 0) throws, which
// the 64 MiB test relies on once the socket is shut down.
void write_all(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            throw std::runtime_error("test write failed");
        done += static_cast<std::size_t>(n);
    }
}

// read returns 0 at end of stream, so a peer that closes early makes this throw instead of looping
// forever.
std::string read_exactly(int fd, std::size_t size)
{
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, out.data() + done, size - done);
        if (n <= 0)
            throw std::runtime_error("test read failed");
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// A link over one end of a real socketpair; the test holds the other end.
template <endianness_t E = endianness_t::native>
struct pair_fixture_t {
    boost::asio::io_context io;
    recorder_t<E> rec;
    std::unique_ptr<basic_ipc_link_t<E>> link;
    // Set to -1 by close_peer so the destructor does not close the descriptor a second time.
    int peer = -1;

    pair_fixture_t()
    {
        link = std::make_unique<basic_ipc_link_t<E>>(&rec, morva_test::stream_pair(io, peer));
    }
    ~pair_fixture_t()
    {
        link.reset();
        if (peer >= 0)
            ::close(peer);
    }
    void close_peer()
    {
        ::close(peer);
        peer = -1;
    }
    // Until the loop runs out of work: the link failed or is gone.
    void run()
    {
        // An io_context that ran out of work stays stopped, and later runs return at once unless
        // it is restarted.
        io.restart();
        io.run_for(morva_test::event_bound);
    }
    // Turns the loop until done() or the deadline; on a loaded machine a
    // turn count would run out long before the peer's data arrived.
    void run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = morva_test::event_bound)
    {
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Runs in 1 ms slices so done() is checked between them and the loop stops soon after the
        // condition holds.
        while (!done() && std::chrono::steady_clock::now() < deadline)
            io.run_for(std::chrono::milliseconds(1));
    }
    // Runs the loop until the peer can read `size` bytes, then reads them.
    std::string read_from_peer(std::size_t size)
    {
        // FIONREAD reports the bytes waiting; reading only once all are there keeps the blocking
        // read_exactly from waiting on data that only a turning loop would send.
        run_until([&] {
            int available = 0;
            ::ioctl(peer, FIONREAD, &available);
            return static_cast<std::size_t>(available) >= size;
        });
        return read_exactly(peer, size);
    }
};

TEST(ipc_link, frames_travel_both_ways_over_a_socketpair)
{
    pair_fixture_t<> f;
    // Both frames go out in one write, so the link must split back-to-back frames out of what it
    // reads.
    write_all(f.peer, frame("hello") + frame("second"));
    f.run_until([&] { return f.rec.messages.size() == 2; });
    EXPECT_EQ(f.rec.messages, (std::vector<std::string>{"hello", "second"}));

    f.link->write(bytes_of("abc"), 3);
    f.link->write(bytes_of("defgh"), 5);
    // 16 bytes are the two frames: 4 + 3 for "abc" and 4 + 5 for "defgh".
    EXPECT_EQ(f.read_from_peer(16), frame("abc") + frame("defgh"));
    EXPECT_TRUE(f.rec.errors.empty());
}

TEST(ipc_link, nothing_is_delivered_before_the_event_loop_turns)
{
    pair_fixture_t<> f;
    write_all(f.peer, frame("x"));
    // The data is already in the socket, but the link only delivers from completions run by the
    // loop.
    EXPECT_TRUE(f.rec.messages.empty());
    f.run_until([&] { return !f.rec.messages.empty(); });
    EXPECT_EQ(f.rec.messages.size(), 1u);
}

TEST(ipc_link, swapped_link_byte_swaps_the_prefix_both_ways)
{
    pair_fixture_t<endianness_t::swapped> f;
    // The prefix bytes 00 00 00 03 are read as length 3 by the swapped link, so the body is the
    // three bytes abc.
    write_all(f.peer, std::string("\0\0\0\3abc", 7));
    f.run_until([&] { return !f.rec.messages.empty(); });
    EXPECT_EQ(f.rec.messages, std::vector<std::string>{"abc"});
    f.link->write(bytes_of("de"), 2);
    // 6 bytes: the swapped prefix 00 00 00 02, then "de".
    EXPECT_EQ(f.read_from_peer(6), std::string("\0\0\0\2de", 6));
}

TEST(ipc_link, received_lengths_outside_one_to_64_mib_fail_the_link)
{
    // 67108865 is one past 64 MiB (67108864 = 64 * 1024 * 1024); each length is tried with a fresh
    // fixture.
    for (std::uint32_t length : {0u, 67108865u, 0xffffffffu}) {
        SCOPED_TRACE(length);
        pair_fixture_t<> f;
        write_all(f.peer, frame("", length));
        f.run_until([&] { return !f.rec.errors.empty(); });
        EXPECT_EQ(f.rec.errors, std::vector<std::string>{"invalid message size received"});
        EXPECT_TRUE(f.rec.messages.empty());
        // A failed link is expected to hold no receive buffer.
        EXPECT_EQ(f.link->receive_capacity(), 0u);
    }
}

TEST(ipc_link, a_body_of_exactly_64_mib_is_accepted)
{
    pair_fixture_t<> f;
    const std::uint32_t size = 67108864;
    // A 64 MiB frame is far larger than a socket buffer, so a writer on the test thread would
    // block forever while the loop that drains it could not run.
    std::thread writer([&] {
        std::string body(size, 'z');
        body.back() = 'e';
        try {
            write_all(f.peer, frame(body));
        } catch (const std::exception&) {
            // The peer was shut down below: the link did not take it all in time.
        }
    });
    f.run_until([&] { return !f.rec.messages.empty() || !f.rec.errors.empty(); });
    // A writer still blocked on a full socket would never be joined otherwise.
    ::shutdown(f.peer, SHUT_RDWR);
    writer.join();
    ASSERT_EQ(f.rec.messages.size(), 1u);
    EXPECT_EQ(f.rec.messages[0].size(), size);
    EXPECT_EQ(f.rec.messages[0].back(), 'e');
    // The receive buffer ends up exactly the size of the largest body.
    EXPECT_EQ(f.link->receive_capacity(), size);
}

TEST(ipc_link, receive_buffer_grows_to_the_body_and_never_shrinks)
{
    pair_fixture_t<> f;
    // The buffer starts at 4096; a 100-byte body fits, a 5000-byte body grows it to exactly 5000,
    // and the later 100-byte body leaves it at 5000.
    EXPECT_EQ(f.link->receive_capacity(), 4096u);
    write_all(f.peer, frame(std::string(100, 'a')));
    f.run_until([&] { return f.rec.messages.size() == 1; });
    EXPECT_EQ(f.link->receive_capacity(), 4096u);
    write_all(f.peer, frame(std::string(5000, 'b')));
    f.run_until([&] { return f.rec.messages.size() == 2; });
    EXPECT_EQ(f.link->receive_capacity(), 5000u);
    write_all(f.peer, frame(std::string(100, 'c')));
    f.run_until([&] { return f.rec.messages.size() == 3; });
    EXPECT_EQ(f.link->receive_capacity(), 5000u);
    EXPECT_EQ(f.rec.messages[1], std::string(5000, 'b'));
    EXPECT_EQ(f.rec.messages[2], std::string(100, 'c'));
}

TEST(ipc_link, peer_closing_gives_exactly_one_read_error)
{
    pair_fixture_t<> f;
    // Only the 4-byte prefix announcing 2 bytes is sent, so the stream ends in the middle of a
    // frame.
    write_all(f.peer, frame("ab").substr(0, 4)); // a prefix, then the end of stream
    f.close_peer();
    f.run();
    ASSERT_EQ(f.rec.errors.size(), 1u);
    EXPECT_EQ(f.rec.errors[0].rfind("read failed: ", 0), 0u) << f.rec.errors[0];
    EXPECT_NE(f.rec.errors[0].find("End of file"), std::string::npos) << f.rec.errors[0];
    // A dead link drops what it is given.
    f.link->write(bytes_of("late"), 4);
    f.run();
    // Still one error: a write on a failed link does not report a second failure.
    EXPECT_EQ(f.rec.errors.size(), 1u);
}

TEST(ipc_link, delegate_may_destroy_the_link_inside_its_callbacks)
{
    {
        pair_fixture_t<> f;
        // "two" arrives in the same read as "one" and the write is pending, yet destroying the
        // link on the first message must drop both.
        f.rec.destroy_on_message = &f.link;
        write_all(f.peer, frame("one") + frame("two"));
        f.link->write(bytes_of("pending"), 7);
        f.run();
        EXPECT_EQ(f.rec.messages, std::vector<std::string>{"one"});
        EXPECT_FALSE(f.link);
    }
    {
        pair_fixture_t<> f;
        // Closing the peer makes the first read fail, and the error callback then destroys the
        // link.
        f.rec.destroy_on_error = &f.link;
        f.close_peer();
        f.run();
        EXPECT_EQ(f.rec.errors.size(), 1u);
        EXPECT_FALSE(f.link);
    }
}

// A stream whose completions the test hands out itself, to see each gather
// write and to cut writes short.
struct fake_state_t {
    boost::asio::io_context* io = nullptr;
    struct write_t {
        std::vector<std::string> buffers;
        // Kept so the test decides when a write completes and with how many bytes or which error.
        stream_socket_t::handler_t handler;
    };
    std::vector<write_t> writes;
    // Reads never complete with data; only the latest read handler is kept, to be aborted at
    // destruction.
    std::optional<stream_socket_t::handler_t> read_handler;
    bool destroyed = false;

    std::string joined(std::size_t i) const
    {
        std::string s;
        for (auto& b : writes.at(i).buffers)
            s += b;
        return s;
    }
    void complete_write(std::size_t i, std::size_t n, boost::system::error_code ec = {})
    {
        // Posted rather than called, so the handler runs on the loop like a real completion and
        // only once run() turns it.
        boost::asio::post(*io, [h = writes.at(i).handler, ec, n] { h(ec, n); });
    }
};

class fake_stream_t : public stream_socket_t {
public:
    explicit fake_stream_t(std::shared_ptr<fake_state_t> s) : s_(std::move(s)) {}
    ~fake_stream_t() override
    {
        // Like a real socket: what is pending completes, aborted.
        s_->destroyed = true;
        auto aborted = boost::asio::error::operation_aborted;
        // Every recorded write is aborted, even ones the test already completed, so late duplicate
        // completions reach the link.
        for (auto& w : s_->writes)
            boost::asio::post(*s_->io, [h = w.handler, aborted] { h(aborted, 0); });
        if (s_->read_handler)
            boost::asio::post(*s_->io, [h = *s_->read_handler, aborted] { h(aborted, 0); });
    }
    void async_read_some(boost::asio::mutable_buffer, handler_t h) override { s_->read_handler = std::move(h); }
    // Each buffer is copied separately so the test can see the gather layout, such as a prefix and
    // a body as two buffers.
    void async_write_some(const std::list<boost::asio::const_buffer>& buffers, handler_t h) override
    {
        fake_state_t::write_t w;
        for (auto& b : buffers)
            w.buffers.emplace_back(static_cast<const char*>(b.data()), b.size());
        w.handler = std::move(h);
        s_->writes.push_back(std::move(w));
    }
    // Closing does nothing; the aborted completions come from the destructor.
    void close() override {}
    executor_type get_executor() override { return s_->io->get_executor(); }

private:
    std::shared_ptr<fake_state_t> s_;
};

struct fake_fixture_t {
    boost::asio::io_context io;
    std::shared_ptr<fake_state_t> state = std::make_shared<fake_state_t>();
    recorder_t<> rec;
    std::unique_ptr<ipc_link_t> link;

    fake_fixture_t()
    {
        state->io = &io;
        link = std::make_unique<ipc_link_t>(&rec, std::make_unique<fake_stream_t>(state));
    }
    void run()
    {
        io.restart();
        // With no real I/O, run() returns once every posted completion has been handled.
        io.run();
    }
};

TEST(ipc_link, frames_queued_during_a_write_go_out_together_in_order)
{
    fake_fixture_t f;
    f.link->write(bytes_of("first"), 5);
    ASSERT_EQ(f.state->writes.size(), 1u);
    // A frame is written as two buffers: the 4-byte prefix, then the body.
    EXPECT_EQ(f.state->writes[0].buffers, (std::vector<std::string>{frame("first").substr(0, 4), "first"}));

    f.link->write(bytes_of("second"), 6);
    f.link->write(bytes_of("third"), 5);
    EXPECT_EQ(f.state->writes.size(), 1u) << "at most one write in progress";

    // 9 bytes is the whole first frame (4 + 5), so the link then sends both queued frames in a
    // single write of four buffers.
    f.state->complete_write(0, 9);
    f.run();
    ASSERT_EQ(f.state->writes.size(), 2u);
    EXPECT_EQ(f.state->writes[1].buffers.size(), 4u);
    EXPECT_EQ(f.state->joined(1), frame("second") + frame("third"));
}

TEST(ipc_link, a_partial_write_resumes_where_it_stopped_before_later_frames)
{
    fake_fixture_t f;
    f.link->write(bytes_of("abcdef"), 6);
    f.link->write(bytes_of("later"), 5); // queued behind the write in progress
    // 4 prefix bytes and 2 body bytes sent.
    f.state->complete_write(0, 6);
    f.run();
    ASSERT_EQ(f.state->writes.size(), 2u);
    // 2 of the 6 body bytes "abcdef" went out, leaving "cdef" at the head of the next write.
    EXPECT_EQ(f.state->writes[1].buffers[0], "cdef");
    EXPECT_EQ(f.state->joined(1), "cdef" + frame("later"));

    // Cut inside the prefix of the next frame.
    f.state->complete_write(1, 6);
    f.run();
    ASSERT_EQ(f.state->writes.size(), 3u);
    EXPECT_EQ(f.state->joined(2), frame("later").substr(2));

    f.state->complete_write(2, 7);
    f.run();
    EXPECT_EQ(f.state->writes.size(), 3u) << "nothing left to send";
}

TEST(ipc_link, a_write_error_fails_the_link_once_and_drops_unsent_frames)
{
    fake_fixture_t f;
    f.link->write(bytes_of("abc"), 3);
    f.link->write(bytes_of("def"), 3);
    // The first write fails with nothing sent, while "def" is still queued behind it.
    f.state->complete_write(0, 0, boost::asio::error::broken_pipe);
    f.run();
    ASSERT_EQ(f.rec.errors.size(), 1u);
    EXPECT_EQ(f.rec.errors[0].rfind("write failed: ", 0), 0u) << f.rec.errors[0];
    EXPECT_NE(f.rec.errors[0].find("Broken pipe"), std::string::npos);
    // The failed link has destroyed its stream.
    EXPECT_TRUE(f.state->destroyed);
    // The aborted read posted by the closed stream did nothing.
    EXPECT_EQ(f.state->writes.size(), 1u);
}

TEST(ipc_link, completions_after_destruction_do_nothing)
{
    fake_fixture_t f;
    f.link->write(bytes_of("abc"), 3);
    // A copy of the handler lets the test fire it after the link is gone.
    auto handler = f.state->writes[0].handler;
    f.link.reset();
    handler({}, 7); // would credit bytes of a freed link
    f.run();        // the aborted completions posted by the stream
    // Neither the stray completion nor the aborted ones reach the delegate.
    EXPECT_TRUE(f.rec.errors.empty());
}

} // namespace
