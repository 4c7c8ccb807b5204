// The pellad stand-in as the daemon's tie sees it: frames with their sockets
// go in, bytes flow between each frame's client and server, nothing comes back.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/scoped_fd.hpp"
#include "links/pellad/tie.hpp"
#include "rules.pb.h"
#include "tests/common/temp_dir.hpp"
#include "tests/links/pellad/child.hpp"
#include "tests/support/process.hpp"

namespace {

using fw::util::scoped_fd_t;

struct delegate_t : fw::pellad::tie_t::delegate_t {
    int drained = 0;
    int closed = 0;
    int errors = 0;
    void on_drained() override { ++drained; }
    void on_closed() override { ++closed; }
    void on_error(std::exception_ptr) override { ++errors; }
};

std::pair<scoped_fd_t, scoped_fd_t> socket_pair()
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {scoped_fd_t(fds[0]), scoped_fd_t(fds[1])};
}

// Reads what arrives next: the text, or "EOF" for the end of stream.
std::string receive(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(morva_test::event_bound.count())) != 1)
        return "(nothing)";
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n == 0 ? "EOF" : std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
}

void put(int fd, const std::string& text)
{
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// One connection: the application ends the test keeps, the daemon's ends the tie hands over.
struct connection_t {
    scoped_fd_t client_app, client, server, server_app;
    connection_t()
    {
        std::tie(client_app, client) = socket_pair();
        std::tie(server, server_app) = socket_pair();
    }
};

using pellad_standin = morva_test::temp_dir_test_t;

TEST_F(pellad_standin, pairs_sockets_with_frames_relays_with_half_close_and_prints_variables)
{
    const std::string path = (dir / "pellad.sock").string();
    morva_test::child_t standin({morva_test::built("tools/pellad-standin"), "--frames", path}, dir / "out.txt");
    ASSERT_TRUE(standin.wait_for("listening on")) << standin.output();

    boost::asio::io_context io;
    fw::pellad::tie_t::socket_t socket(io);
    socket.connect(path);
    delegate_t delegate;
    fw::pellad::tie_t tie(std::move(socket), {true, false, false, false, false}, {60, true, 1, 2, 3, 4, 5}, true);
    tie.start(&delegate);

    connection_t first, second;
    kv::RuleSet rules;
    rules.add_variable()->set_user_name("alice");
    tie.send_connections(rules, std::move(first.server), std::move(first.client));
    rules.mutable_variable(0)->set_user_name("bob");
    tie.send_connections(rules, std::move(second.server), std::move(second.client));
    EXPECT_EQ(delegate.drained, 2);

    // Each frame's client reaches that frame's server, and back.
    put(first.client_app.get(), "hello");
    put(second.client_app.get(), "other");
    EXPECT_EQ(receive(first.server_app.get()), "hello");
    EXPECT_EQ(receive(second.server_app.get()), "other");
    put(first.server_app.get(), "world");
    EXPECT_EQ(receive(first.client_app.get()), "world");

    // The client's end of stream reaches the server, which may still answer.
    ASSERT_EQ(::shutdown(first.client_app.get(), SHUT_WR), 0);
    EXPECT_EQ(receive(first.server_app.get()), "EOF");
    put(first.server_app.get(), "late answer");
    EXPECT_EQ(receive(first.client_app.get()), "late answer");
    first.server_app.reset();
    EXPECT_EQ(receive(first.client_app.get()), "EOF");

    ASSERT_TRUE(standin.wait_for("frame 2: variable user_name: \"bob\"")) << standin.output();
    const std::string out = standin.output();
    EXPECT_NE(out.find("link 1 frame 1: variable user_name: \"alice\""), std::string::npos) << out;
    EXPECT_NE(out.find("frame 1: COMPLEMENTARY_CONNECTIONS scan_timeout=60 heuristic_analysis=1"), std::string::npos)
        << out;

    // Nothing ever came back on the link.
    io.run_for(morva_test::quiet_window);
    EXPECT_EQ(delegate.errors, 0);
    EXPECT_EQ(delegate.closed, 0);
}

// Without --frames it relays as well, and prints neither frames nor ends of
// stream: the link's close, which comes after both, is the last line.
TEST_F(pellad_standin, relays_quietly_unless_asked_for_frames)
{
    const std::string path = (dir / "pellad.sock").string();
    morva_test::child_t standin({morva_test::built("tools/pellad-standin"), path}, dir / "out.txt");
    ASSERT_TRUE(standin.wait_for("listening on")) << standin.output();

    boost::asio::io_context io;
    fw::pellad::tie_t::socket_t socket(io);
    socket.connect(path);
    delegate_t delegate;
    auto tie = std::make_unique<fw::pellad::tie_t>(std::move(socket),
                                                   fw::pellad::inspect_options_t{true, false, false, false, false},
                                                   fw::pellad::scan_options_t{60, true, 1, 2, 3, 4, 5}, true);
    tie->start(&delegate);

    connection_t c;
    kv::RuleSet rules;
    rules.add_variable()->set_user_name("alice");
    tie->send_connections(rules, std::move(c.server), std::move(c.client));
    put(c.client_app.get(), "hello");
    EXPECT_EQ(receive(c.server_app.get()), "hello");
    put(c.server_app.get(), "world");
    EXPECT_EQ(receive(c.client_app.get()), "world");
    ASSERT_EQ(::shutdown(c.client_app.get(), SHUT_WR), 0);
    EXPECT_EQ(receive(c.server_app.get()), "EOF");
    c.server_app.reset();
    EXPECT_EQ(receive(c.client_app.get()), "EOF");

    tie.reset();
    ASSERT_TRUE(standin.wait_for("closed by the daemon")) << standin.output();
    const std::string out = standin.output();
    EXPECT_EQ(out.find("frame"), std::string::npos) << out;
    EXPECT_EQ(out.find("end of stream"), std::string::npos) << out;
}

// A stand-in printing frames and ends of stream, with a tie to it.
struct standin_link_t {
    explicit standin_link_t(const boost::filesystem::path& dir)
        : path((dir / "pellad.sock").string()),
          standin({morva_test::built("tools/pellad-standin"), "--frames", path}, dir / "out.txt")
    {
    }

    // Whether the stand-in listens and has accepted the tie's link.
    bool connect()
    {
        if (!standin.wait_for("listening on"))
            return false;
        fw::pellad::tie_t::socket_t socket(io);
        socket.connect(path);
        tie = std::make_unique<fw::pellad::tie_t>(std::move(socket),
                                                  fw::pellad::inspect_options_t{true, false, false, false, false},
                                                  fw::pellad::scan_options_t{60, true, 1, 2, 3, 4, 5}, true);
        tie->start(&delegate);
        return standin.wait_for("link 1: accepted");
    }

    void hand_over(connection_t& c) { tie->send_connections(kv::RuleSet(), std::move(c.server), std::move(c.client)); }

    std::size_t descriptors() const
    {
        const boost::filesystem::path fds("/proc/" + std::to_string(standin.pid()) + "/fd");
        return static_cast<std::size_t>(
            std::distance(boost::filesystem::directory_iterator(fds), boost::filesystem::directory_iterator()));
    }

    // Whether the stand-in comes to hold `count` descriptors.
    bool holds(std::size_t count) const
    {
        return morva_test::wait_until([&] { return descriptors() == count; });
    }

    std::string path;
    morva_test::child_t standin;
    boost::asio::io_context io;
    delegate_t delegate;
    std::unique_ptr<fw::pellad::tie_t> tie;
};

std::string pattern(std::size_t size, unsigned seed)
{
    std::minstd_rand random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// One application end of a relayed connection: sends its bytes, then its end
// of stream, and reads until the other's end.
struct app_end_t {
    app_end_t(int fd, std::string sending, bool waits_for_end)
        : fd(fd), sending(std::move(sending)), waits_for_end(waits_for_end)
    {
    }

    int fd;
    std::string sending;
    bool waits_for_end;  // sends only once the other's end has come
    std::size_t sent = 0;
    bool ended = false;
    bool found_full = false;  // a send found no room
    std::string received;
    bool got_end = false;

    bool may_send() const { return !ended && (!waits_for_end || got_end); }

    void send_some()
    {
        const std::size_t n = std::min<std::size_t>(sending.size() - sent, 1 << 20);
        if (n > 0) {
            const ssize_t done = ::send(fd, sending.data() + sent, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (done < 0) {
                EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
                found_full = true;
                return;
            }
            sent += static_cast<std::size_t>(done);
            found_full = found_full || static_cast<std::size_t>(done) < n;
        }
        if (sent == sending.size()) {
            EXPECT_EQ(::shutdown(fd, SHUT_WR), 0);
            ended = true;
        }
    }

    void read_some()
    {
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            received.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            got_end = true;
        else
            EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
    }
};

// Runs both ends until each has sent all and its end and has read the other's
// end. An end starts reading only once the other's sending has found no room
// or is over, so the relay meets full buffers. False when nothing moves
// within the bound of an event that must come.
bool transfer(app_end_t& a, app_end_t& b)
{
    app_end_t* ends[2] = {&a, &b};
    while (!(a.ended && a.got_end && b.ended && b.got_end)) {
        pollfd polled[2];
        for (int i = 0; i < 2; ++i) {
            const app_end_t& other = *ends[1 - i];
            short events = ends[i]->may_send() ? POLLOUT : 0;
            if (!ends[i]->got_end && (other.found_full || other.ended))
                events |= POLLIN;
            polled[i] = {events ? ends[i]->fd : -1, events, 0};
        }
        if ((polled[0].fd < 0 && polled[1].fd < 0)
            || ::poll(polled, 2, static_cast<int>(morva_test::event_bound.count())) <= 0)
            return false;
        for (int i = 0; i < 2; ++i) {
            if (polled[i].revents & (POLLOUT | POLLERR))
                ends[i]->send_some();
            if ((polled[i].events & POLLIN) && (polled[i].revents & (POLLIN | POLLHUP | POLLERR)))
                ends[i]->read_some();
        }
    }
    return true;
}

struct relay_case_t {
    const char* name;
    std::size_t client_sends;
    std::size_t server_sends;
    bool client_waits_for_end;  // sends only after the server's end
    bool server_waits_for_end;  // sends only after the client's end
    // Its bytes and its end are waiting when the frame comes.
    bool client_done_before_hand_over;
    bool server_done_before_hand_over;
};

const relay_case_t relay_cases[] = {
    {"megabytes_both_ways_at_once", 6 << 20, 6 << 20, false, false, false, false},
    {"client_ends_first_and_the_server_answers_after", 1000, 3 << 20, false, true, false, false},
    {"server_ends_first_and_the_client_sends_on", 3 << 20, 1000, true, false, false, false},
    {"client_sent_and_ended_before_the_hand_over", 1000, 3 << 20, false, false, true, false},
    {"server_sent_and_ended_before_the_hand_over", 3 << 20, 1000, false, false, false, true},
    {"nothing_either_way", 0, 0, false, false, false, false},
};

// A test of one case with a stand-in that has accepted its link, and the
// number of descriptors it holds before any frame.
template <typename Case>
class standin_case_test_t : public morva_test::temp_dir_test_t, public testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        temp_dir_test_t::SetUp();
        link.emplace(dir);
        ASSERT_TRUE(link->connect()) << link->standin.output();
        idle = link->descriptors();
    }

    void TearDown() override
    {
        link.reset();
        temp_dir_test_t::TearDown();
    }

    std::optional<standin_link_t> link;
    std::size_t idle = 0;
};

using pellad_standin_relay = standin_case_test_t<relay_case_t>;

// The stand-in's sockets get small send buffers, so that most of its writes
// find no room and their rest waits for the destination.
TEST_P(pellad_standin_relay, every_byte_and_each_end_arrive_and_the_sockets_are_closed)
{
    const relay_case_t& t = GetParam();
    standin_link_t& s = *link;

    connection_t c;
    const int small = 4096;
    for (const int fd : {c.client.get(), c.server.get()})
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    app_end_t client{c.client_app.get(), pattern(t.client_sends, 1), t.client_waits_for_end};
    app_end_t server{c.server_app.get(), pattern(t.server_sends, 2), t.server_waits_for_end};
    for (auto [end, early] : {std::pair{&client, t.client_done_before_hand_over},
                              std::pair{&server, t.server_done_before_hand_over}}) {
        if (early) {
            end->send_some();
            ASSERT_TRUE(end->ended);
        }
    }
    s.hand_over(c);

    ASSERT_TRUE(transfer(client, server)) << "client sent " << client.sent << " and got " << client.received.size()
                                          << ", server sent " << server.sent << " and got " << server.received.size() << "\n"
                                          << s.standin.output();
    EXPECT_EQ(server.received.size(), client.sending.size());
    EXPECT_TRUE(server.received == client.sending);
    EXPECT_EQ(client.received.size(), server.sending.size());
    EXPECT_TRUE(client.received == server.sending);

    ASSERT_TRUE(s.standin.wait_for("link 1 frame 1 client->server: end of stream")) << s.standin.output();
    ASSERT_TRUE(s.standin.wait_for("link 1 frame 1 server->client: end of stream")) << s.standin.output();
    EXPECT_TRUE(s.holds(idle)) << s.descriptors() << " descriptors, " << idle << " before the frame";
    const std::string out = s.standin.output();
    std::size_t lines = 0;
    for (auto at = out.find("->"); at != std::string::npos; at = out.find("->", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << out;
}

INSTANTIATE_TEST_SUITE_P(each, pellad_standin_relay, testing::ValuesIn(relay_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct reset_case_t {
    const char* name;
    bool client_resets;
    const char* reset_line;   // the reading direction's
    const char* broken_line;  // the other direction's, when it writes to the reset side
};

const reset_case_t reset_cases[] = {
    {"server_resets", false, "link 1 frame 1 server->client: Connection reset by peer",
     "link 1 frame 1 client->server: Broken pipe"},
    {"client_resets", true, "link 1 frame 1 client->server: Connection reset by peer",
     "link 1 frame 1 server->client: Broken pipe"},
};

using pellad_standin_reset = standin_case_test_t<reset_case_t>;

// A socket closed with bytes unread resets its peer: the stand-in passes that
// on as an end of stream, fails its writes to the reset side, closes both
// sockets, and serves the next frame.
TEST_P(pellad_standin_reset, the_other_side_gets_its_end_and_the_next_frame_is_relayed)
{
    const reset_case_t& t = GetParam();
    standin_link_t& s = *link;

    connection_t c;
    scoped_fd_t& resetting = t.client_resets ? c.client_app : c.server_app;
    scoped_fd_t& other = t.client_resets ? c.server_app : c.client_app;
    s.hand_over(c);
    put(other.get(), "never read");
    pollfd arrived{resetting.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, static_cast<int>(morva_test::event_bound.count())), 1);
    resetting.reset();

    EXPECT_EQ(receive(other.get()), "EOF");
    ASSERT_TRUE(s.standin.wait_for(t.reset_line)) << s.standin.output();
    put(other.get(), "late");
    ASSERT_TRUE(s.standin.wait_for(t.broken_line)) << s.standin.output();
    EXPECT_TRUE(s.holds(idle)) << s.descriptors() << " descriptors, " << idle << " before the frame";

    connection_t next;
    s.hand_over(next);
    put(next.client_app.get(), "hello");
    EXPECT_EQ(receive(next.server_app.get()), "hello");
    put(next.server_app.get(), "world");
    EXPECT_EQ(receive(next.client_app.get()), "world");
}

INSTANTIATE_TEST_SUITE_P(each, pellad_standin_reset, testing::ValuesIn(reset_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
