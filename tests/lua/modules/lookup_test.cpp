// The module "morva.lookup" (against a fake delegate and against the quisad
// client with a socketpair peer) and the module "coroutine.make".
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <boost/asio/local/stream_protocol.hpp>

#include "common/scoped_fd.hpp"
#include "links/quisad/quisad.hpp"
#include "links/stream_socket.hpp"
#include "lua/containment/userdata_owners.hpp"
#include "lua/coroutines/coroutine.hpp"
#include "error.pb.h"
#include "quisad_client_ipc.pb.h"
#include "tests/lua/lua_fixture.hpp"

namespace {

using morva_test::lua_fixture;
using morva_test::script_t;

// Each test starts with the three modules loaded as globals. The fixture's fake delegate records
// every lookup and check request, so tests can inspect them and answer them later.
class lookup_test : public lua_fixture {
public:
    lookup_test()
    {
        EXPECT_EQ(run_plain("morva = require('morva') lookup = require('morva.lookup') make = require('coroutine.make')"),
                  "");
    }

    // Runs the loop until the script ends; a link's read and the quisad
    // client's timers keep it from running out of work.
    void run_until_ended(const script_t& script)
    {
        // The loop is bounded by event_bound, so a script that never ends fails the test instead
        // of hanging it. restart is needed because run_for leaves the context stopped when it runs
        // out of work.
        for (const auto end = std::chrono::steady_clock::now() + morva_test::event_bound;
             script.outcome == script_t::pending && std::chrono::steady_clock::now() < end;) {
            io.run_for(std::chrono::milliseconds(1));
            io.restart();
        }
    }
};

// Each call suspends the script once and hands type, tag and parameters to the delegate. The spec
// is split at the first '@', so "a@b@c" gives type "a" and tag "b@c", and either side may be
// empty. A value with __tostring is accepted as the spec. Parameter keys are lower-cased; values
// are kept as given.
TEST_F(lookup_test, requests_reach_the_delegate)
{
    struct case_t {
        const char* call;
        const char* type;
        const char* tag;
        kv::lua::lookup::params_t params;
    } const cases[] = {
        {"lookup.lookup('ldap@people')", "ldap", "people", {}},
        {"lookup.lookup('a@b@c')", "a", "b@c", {}},
        {"lookup.lookup('@tag')", "", "tag", {}},
        {"lookup.lookup('type@')", "type", "", {}},
        {"lookup.lookup(setmetatable({}, { __tostring = function() return 'cidr@nets' end }))", "cidr", "nets", {}},
        {"lookup.lookup('ad@x', { User = 'alice', DOMAIN = 'Corp' })", "ad", "x", {{"user", "alice"}, {"domain", "Corp"}}},
        {"lookup.lookup('ad@x', {})", "ad", "x", {}},
    };
    for (const auto& c : cases) {
        // Clearing the recorded requests makes each case inspect only its own.
        delegate.lookups.clear();
        auto& script = start(c.call);
        EXPECT_EQ(script.suspensions, 1) << c.call;
        ASSERT_EQ(delegate.lookups.size(), 1u) << c.call << ": " << script.error;
        EXPECT_EQ(delegate.lookups[0].type, c.type) << c.call;
        EXPECT_EQ(delegate.lookups[0].tag, c.tag) << c.call;
        EXPECT_EQ(delegate.lookups[0].params, c.params) << c.call;
    }

    start("lookup.check(morva.ip('10.0.0.1'), 'cidr@nets', { Zone = 'x' })");
    start("lookup.check('plain', 'regex@r')");
    ASSERT_EQ(delegate.checks.size(), 2u);
    EXPECT_EQ(delegate.checks[0].value, "10.0.0.1");
    EXPECT_EQ(delegate.checks[0].type, "cidr");
    EXPECT_EQ(delegate.checks[0].tag, "nets");
    EXPECT_EQ(delegate.checks[0].params, (kv::lua::lookup::params_t{{"zone", "x"}}));
    EXPECT_EQ(delegate.checks[1].value, "plain");

    // Keys equal after lower-casing: one of them stays.
    start("lookup.lookup('a@b', { User = 'x', USER = 'y' })");
    EXPECT_EQ(delegate.lookups.back().params.size(), 1u);
}

// Spec and parameter errors are ordinary Lua errors with a position. A bad first argument to check
// is raised as an exception userdata whose text has no position. None of these requests reaches
// the delegate.
TEST_F(lookup_test, bad_arguments)
{
    struct case_t {
        const char* call;
        const char* error;
        bool exception; // raised as an exception userdata
    } const cases[] = {
        {"lookup.lookup('nospec')", "test:1: bad argument #1 to 'lookup' (at character not found)", false},
        {"lookup.lookup(5)", "test:1: bad argument #1 to 'lookup' (at character not found)", false},
        {"lookup.lookup({})", "test:1: bad argument #1 to 'lookup' (string expected, got table)", false},
        {"lookup.lookup()", "test:1: bad argument #1 to 'lookup' (value expected)", false},
        {"lookup.lookup('a@b', 'x')", "test:1: bad argument #2 to 'lookup' (table expected, got string)", false},
        {"lookup.lookup('a@b', nil)", "test:1: bad argument #2 to 'lookup' (table expected, got nil)", false},
        {"lookup.lookup('a@b', { user = 5 })",
         "test:1: bad argument #2 to 'lookup' (all keys and values must be strings)", false},
        {"lookup.lookup('a@b', { 'x' })", "test:1: bad argument #2 to 'lookup' (all keys and values must be strings)",
         false},
        {"lookup.check('v', 'nospec')", "test:1: bad argument #2 to 'check' (at character not found)", false},
        {"lookup.check('v', 'a@b', { X = 1 })",
         "test:1: bad argument #3 to 'check' (all keys and values must be strings)", false},
        {"lookup.check(5, 'a@b')", "Check: first arg must be a string or have __tostring metamethod", true},
        {"lookup.check({}, 'a@b')", "Check: first arg must be a string or have __tostring metamethod", true},
        {"lookup.check()", "Check: first arg must be a string or have __tostring metamethod", true},
    };
    for (const auto& c : cases) {
        auto& script = start(c.call);
        EXPECT_EQ(script.outcome, script_t::failed) << c.call;
        EXPECT_EQ(script.error, c.error) << c.call;
        EXPECT_EQ(script.error_was_exception, c.exception) << c.call;
    }
    EXPECT_TRUE(delegate.lookups.empty());
    EXPECT_TRUE(delegate.checks.empty());

    // Outside every program coroutine, after the argument checks.
    EXPECT_EQ(run_plain("lookup.lookup('a@b')"), "test:1: No coroutine is running");
    EXPECT_EQ(run_plain("lookup.check('v', 'a@b')"), "test:1: No coroutine is running");
    // A bad spec is still reported before the missing coroutine, showing that argument checks run
    // before the wait is attempted.
    EXPECT_EQ(run_plain("lookup.lookup('nospec')"), "test:1: bad argument #1 to 'lookup' (at character not found)");
    EXPECT_TRUE(delegate.lookups.empty());
}

// A callback takes an exception pointer (null on success) and the answer. A failed lookup surfaces
// as "Lookup: " plus the message and a failed check as "Check: " plus the message, and pcall can
// catch either. An empty answer becomes an empty table, not nil.
TEST_F(lookup_test, answers_resume_the_script)
{
    auto& values = start("local r = lookup.lookup('a@b') return #r, r[1], r[2]");
    auto& empty = start("local r = lookup.lookup('a@b') return type(r), #r");
    auto& failed = start("return lookup.lookup('a@b')");
    auto& yes = start("return lookup.check('v', 'a@b')");
    auto& no = start("return lookup.check('v', 'a@b')");
    auto& check_failed = start("return lookup.check('v', 'a@b')");
    auto& caught = start("local ok, e = pcall(lookup.check, 'v', 'a@b') return ok, tostring(e)");
    // Seven scripts started above: three lookups and four checks, all still suspended.
    ASSERT_EQ(delegate.lookups.size(), 3u);
    ASSERT_EQ(delegate.checks.size(), 4u);

    // The results are checked right after these calls with no loop run, so each callback resumes
    // its script before it returns.
    delegate.lookups[0].callback(nullptr, {"first", "second"});
    delegate.lookups[1].callback(nullptr, {});
    delegate.lookups[2].callback(std::make_exception_ptr(std::runtime_error("link down")), {});
    delegate.checks[0].callback(nullptr, true);
    delegate.checks[1].callback(nullptr, false);
    delegate.checks[2].callback(std::make_exception_ptr(std::runtime_error("no list")), false);
    delegate.checks[3].callback(std::make_exception_ptr(std::runtime_error("no list")), false);

    EXPECT_EQ(values.results, (std::vector<std::string>{"2", "first", "second"}));
    EXPECT_EQ(empty.results, (std::vector<std::string>{"table", "0"}));
    EXPECT_EQ(failed.outcome, script_t::failed);
    EXPECT_TRUE(failed.error_was_exception);
    EXPECT_EQ(failed.error, "Lookup: link down");
    EXPECT_EQ(yes.results, std::vector<std::string>{"true"});
    EXPECT_EQ(no.results, std::vector<std::string>{"false"});
    EXPECT_EQ(check_failed.error, "Check: no list");
    EXPECT_EQ(caught.results, (std::vector<std::string>{"false", "Check: no list"}));
    // Answered jobs are gone with their answers: nothing is left to forget.
    scripts.clear();
    EXPECT_EQ(delegate.forgotten, 0u);
}

// The scripts are destroyed and their coroutines collected before the answers come. The late
// callbacks must neither resume anything nor leave values on the stack.
TEST_F(lookup_test, an_answer_for_a_destroyed_script_changes_nothing)
{
    start("lookup.lookup('a@b') error('must not run')");
    start("lookup.check('v', 'a@b') error('must not run')");
    scripts.clear();
    // A full collection makes sure the dropped coroutines are actually freed before the callbacks
    // fire.
    lua_gc(L, LUA_GCCOLLECT, 0);
    delegate.lookups[0].callback(nullptr, {"late"});
    delegate.checks[0].callback(nullptr, true);
    EXPECT_EQ(lua_gettop(L), 0);
}

// An exception thrown by the delegate while the request is made becomes a Lua error carrying only
// the exception's message, without the "Lookup: " prefix that answers get.
TEST_F(lookup_test, a_failing_delegate_becomes_a_lua_error)
{
    struct throwing_t : morva_test::fake_delegate_t {
        forget_t lookup(std::string, std::string, kv::lua::lookup::params_t, lookup_callback_t) override
        {
            throw std::runtime_error("Job serial number overflow");
        }
    } throwing;
    kv::lua::lookup::set_delegate(L, &throwing);
    auto& script = start("return pcall(lookup.lookup, 'a@b')");
    EXPECT_EQ(script.results, (std::vector<std::string>{"false", "Job serial number overflow"}));
    // The fake delegate is restored because throwing is a local that dies at the end of the test.
    kv::lua::lookup::set_delegate(L, &delegate);
}

// quisad's end of a socketpair: reads one request, answers it.
class quisad_peer_t {
public:
    // Owns the peer end of the socketpair; the client uses the other end.
    explicit quisad_peer_t(fw::util::scoped_fd_t fd) : fd_(std::move(fd)) {}

    // Alternates between letting the client run (so it writes its request) and a 1 ms poll of the
    // socket, gathering bytes until one whole frame is present. A frame is a 4-byte length in host
    // byte order followed by a protobuf body.
    qd::ClientMessage read(boost::asio::io_context& io)
    {
        std::string frame;
        for (const auto end = std::chrono::steady_clock::now() + morva_test::event_bound;
             std::chrono::steady_clock::now() < end;) {
            io.poll();
            io.restart();
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 1) == 1) {
                char buffer[4096];
                const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
                // Zero means the client closed its end and a negative value is an error; either
                // ends the wait as a failure.
                if (n <= 0)
                    break;
                frame.append(buffer, static_cast<std::size_t>(n));
            }
            std::uint32_t length = 0;
            if (frame.size() >= 4)
                std::memcpy(&length, frame.data(), 4);
            // The first check keeps a partly read length from being used; the second waits until
            // the whole body has arrived.
            if (frame.size() >= 4 && frame.size() >= 4 + length) {
                qd::ClientMessage message;
                EXPECT_TRUE(message.ParseFromArray(frame.data() + 4, static_cast<int>(length)));
                return message;
            }
        }
        // Reached when event_bound passes or the socket closes; an empty message is returned so
        // the test can go on and report further mismatches.
        ADD_FAILURE() << "no request from the client";
        return {};
    }

    void answer(const qd::ServerMessage& message)
    {
        // Partial serialisation writes the message even if required fields are unset; the frame
        // uses the same length prefix read() expects.
        const std::string body = message.SerializePartialAsString();
        const auto length = static_cast<std::uint32_t>(body.size());
        std::string frame(reinterpret_cast<const char*>(&length), 4);
        frame += body;
        // One send must carry the whole frame, because the client is expected to see a complete
        // answer.
        ASSERT_EQ(::send(fd_.get(), frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    }

private:
    fw::util::scoped_fd_t fd_;
};

// The Lua service's forwarding, reduced to what the module needs.
struct quisad_delegate_t : kv::lua::lookup::delegate_t, fw::quisad::quisad_t::link_provider_t {
    // The answer deadline is not under test: a busy machine must not reach it.
    explicit quisad_delegate_t(boost::asio::io_context& io)
        : io(io), client(io, *this, fw::quisad::quisad_t::default_idle_period, morva_test::event_bound)
    {
    }

    forget_t lookup(std::string type, std::string tag, kv::lua::lookup::params_t params,
                    lookup_callback_t callback) override
    {
        // The client returns a job serial, or nothing when it did not create a job.
        return forgetting(client.lookup(type, tag, std::move(params), std::move(callback)));
    }
    forget_t check(std::string type, std::string tag, std::string value, kv::lua::lookup::params_t params,
                   check_callback_t callback) override
    {
        return forgetting(client.check(type, tag, value, std::move(params), std::move(callback)));
    }
    // With no serial there is nothing to forget, so the forget handle is null. Otherwise the
    // closure forgets that serial, and it holds this, so the delegate must outlive every handle it
    // gave out.
    forget_t forgetting(std::optional<std::uint32_t> serial)
    {
        if (!serial)
            return nullptr;
        return [this, serial = *serial] { client.forget(serial); };
    }
    // Called when the client wants a connection. One socketpair end becomes the peer; the other is
    // wrapped as an asio local socket and passed on with a null error. A failed ASSERT returns
    // before the callback runs.
    void get_link(fw::quisad::quisad_t::link_callback_t callback) override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = std::make_unique<quisad_peer_t>(fw::util::scoped_fd_t(fds[1]));
        using socket_t = boost::asio::local::stream_protocol::socket;
        callback(nullptr, std::make_unique<fw::util::asio_stream_socket_wrapper_t<socket_t>>(
                              socket_t(io, boost::asio::local::stream_protocol(), fds[0])));
    }

    boost::asio::io_context& io;
    fw::quisad::quisad_t client;
    // Set by get_link; a second call would replace the peer with a new one.
    std::unique_ptr<quisad_peer_t> peer;
};

// The script issues its calls one after another, each waiting for its answer, while the test plays
// quisad by reading each request and replying with the same serial.
TEST_F(lookup_test, lookups_and_checks_through_the_quisad_client)
{
    quisad_delegate_t quisad(io);
    kv::lua::lookup::set_delegate(L, &quisad);

    auto& script = start(R"(
        local values = lookup.lookup("cidr@nets", { User = "alice" })
        local found = lookup.check(morva.ip("10.0.0.1"), "cidr@nets")
        local ok, e = pcall(lookup.check, "x", "cidr@nets")
        local bogus_ok, bogus = pcall(lookup.lookup, "bogus@x")
        return table.concat(values, ","), found, ok, tostring(e), bogus_ok, tostring(bogus)
    )");
    // The peer already exists, so the client asked for its link while the script was being
    // started.
    ASSERT_NE(quisad.peer, nullptr);

    const auto first = quisad.peer->read(io);
    EXPECT_EQ(first.tag(), qd::ClientMessage::LOOKUP_REQUEST);
    EXPECT_EQ(first.lookup_type(), qd::LOOKUP_CIDR);
    EXPECT_EQ(first.lookup_tag(), "nets");
    EXPECT_EQ(first.user(), "alice");
    qd::ServerMessage answer;
    answer.set_tag(qd::ServerMessage::LOOKUP_RESPONSE);
    answer.set_serial(first.serial());
    answer.add_data("10.0.0.0/8");
    answer.add_data("192.168.0.0/16");
    quisad.peer->answer(answer);

    const auto second = quisad.peer->read(io);
    EXPECT_EQ(second.tag(), qd::ClientMessage::CHECK_REQUEST);
    EXPECT_EQ(second.check(), "10.0.0.1");
    answer.Clear();
    answer.set_tag(qd::ServerMessage::CHECK_RESPONSE);
    answer.set_serial(second.serial());
    answer.set_result(true);
    quisad.peer->answer(answer);

    const auto third = quisad.peer->read(io);
    answer.Clear();
    answer.set_tag(qd::ServerMessage::CHECK_RESPONSE);
    answer.set_serial(third.serial());
    // An error answer to a check reaches the script as a "Check: " error that includes the
    // server's text.
    answer.mutable_error()->set_code(kv::EC_NO_SUCH_ENTRY);
    answer.mutable_error()->set_what("no such list");
    quisad.peer->answer(answer);

    // The answers are on the socket, but the client reads them and resumes the script only while
    // the loop runs.
    run_until_ended(script);
    ASSERT_EQ(script.outcome, script_t::finished) << script.error;
    ASSERT_EQ(script.results.size(), 6u);
    EXPECT_EQ(script.results[0], "10.0.0.0/8,192.168.0.0/16");
    EXPECT_EQ(script.results[1], "true");
    EXPECT_EQ(script.results[2], "false");
    EXPECT_EQ(script.results[3].rfind("Check: ", 0), 0u) << script.results[3];
    EXPECT_NE(script.results[3].find("no such list"), std::string::npos) << script.results[3];
    EXPECT_EQ(script.results[4], "false");
    // The bogus type is refused without a fourth request: no read happens for it.
    EXPECT_EQ(script.results[5], "Lookup: Unexpected lookup type");

    // Scripts are dropped before quisad goes out of scope, since their forget handles point at it.
    scripts.clear();
    kv::lua::lookup::set_delegate(L, &delegate);
}

// A lookup or check whose future was dropped while quisad had not answered
// leaves no job behind: the client keeps only those whose asker still waits.
TEST_F(lookup_test, jobs_go_with_the_waits_they_serve)
{
    // 2000 async lookups and checks whose futures are dropped at once; collecting them has to
    // forget their jobs in the client, and only KEPT's wait and job remain.
    quisad_delegate_t quisad(io);
    kv::lua::lookup::set_delegate(L, &quisad);
    auto& script = start(R"(
        for round = 1, 5 do
            for i = 1, 200 do
                morva.async(function() return lookup.lookup("cidr@nets") end)
                morva.async(function() return lookup.check("10.0.0.1", "cidr@nets") end)
            end
            collectgarbage() collectgarbage() morva.sleep(0)
        end
        KEPT = morva.async(function() return lookup.lookup("cidr@kept") end)
        return "done"
    )");
    run_until_ended(script);
    ASSERT_EQ(script.outcome, script_t::finished) << script.error;
    EXPECT_EQ(quisad.client.jobs(), 1u);
    EXPECT_EQ(kv::lua::coroutine_t::pending_waits(), 1u);
    // A session ended while it waits forgets its job too.
    scripts.clear();
    // Dropping KEPT and releasing orphans removes the last wait, and its job is forgotten with it.
    EXPECT_EQ(run_plain("KEPT = nil collectgarbage() collectgarbage()"), "");
    kv::lua::release_orphans(L);
    EXPECT_EQ(quisad.client.jobs(), 0u);
    // A script suspended in a lookup holds exactly one job, and clearing the scripts forgets it.
    auto& waiting = start("return lookup.lookup('cidr@nets')");
    EXPECT_EQ(waiting.outcome, script_t::pending);
    EXPECT_EQ(quisad.client.jobs(), 1u);
    scripts.clear();
    EXPECT_EQ(quisad.client.jobs(), 0u);
    kv::lua::lookup::set_delegate(L, &delegate);
}

TEST_F(lookup_test, tagged_coroutines_pass_program_waits_outward)
{
    // A generator that sleeps between its values.
    auto& generator = start(R"(
        local C = make()
        local gen = C.wrap(function(n)
            for i = 1, n do morva.sleep(0) C.yield(i) end
            return "done"
        end)
        return gen(3), gen(), gen(), gen()
    )");
    // Each sleep inside the generator passes out to the script runner as a suspension, which is
    // why the count is 3 while C.yield values go straight to gen's callers.
    drain();
    EXPECT_EQ(generator.results, (std::vector<std::string>{"1", "2", "3", "done"}));
    EXPECT_EQ(generator.suspensions, 3);

    // A lookup inside a script coroutine suspends the whole script and
    // returns its answer inside that coroutine.
    auto& inner = start(R"(
        local C = make("mine")
        local co = C.create(function()
            local r = lookup.lookup("cidr@x")
            C.yield(#r)
            return r[1]
        end)
        local ok1, n = C.resume(co)
        local ok2, first = C.resume(co)
        return ok1, n, ok2, first, C.status(co), C.tag
    )");
    // The lookup made inside the tagged coroutine reached the delegate and the whole script is
    // suspended; the answer below resumes it inside that coroutine.
    ASSERT_EQ(delegate.lookups.size(), 1u);
    delegate.lookups[0].callback(nullptr, {"a", "b"});
    EXPECT_EQ(inner.results, (std::vector<std::string>{"true", "2", "true", "a", "dead", "mine"}));
}

TEST_F(lookup_test, a_plain_coroutine_is_refused_the_wait_before_it_is_sent)
{
    // Its resume would take the program's yield for its own: the lookup is
    // refused before it is asked, in the coroutine, where the script sees it.
    auto& script = start(R"(
        local co = coroutine.create(function() return lookup.lookup("cidr@x") end)
        local ok, e = coroutine.resume(co)
        return ok, e, coroutine.status(co)
    )");
    // The refusal is raised inside the coroutine with its position, so resume returns false with
    // the message and the coroutine ends dead.
    EXPECT_EQ(script.results,
              (std::vector<std::string>{"false",
                                        "test:2: Cannot wait in a coroutine run by coroutine.resume or "
                                        "coroutine.wrap, which would keep the wait from the daemon (use "
                                        "coroutine.make)",
                                        "dead"}));
    EXPECT_TRUE(delegate.lookups.empty());
}

TEST_F(lookup_test, a_refused_wait_leaves_the_next_one_alone)
{
    // Read before the sleep's timer starts (inside start): it cannot end
    // sooner than its 50 ms after this, however slow the start.
    const auto begin = std::chrono::steady_clock::now();
    auto& script = start(R"(
        local swallow = coroutine.wrap(function() return lookup.lookup("cidr@x") end)
        local ok = pcall(swallow)
        morva.sleep(0.05)
        return ok, "slept"
    )");
    // The swallowed lookup was refused before any request was made.
    EXPECT_TRUE(delegate.lookups.empty());
    drain();
    EXPECT_EQ(script.results, (std::vector<std::string>{"false", "slept"}));
    // The sleep after the refused wait still lasts its full time, so the refusal left nothing
    // behind that would resume the script early.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(50));
}

TEST_F(lookup_test, tagged_coroutine_functions)
{
    // make() and make(false) give a table as tag, and a string argument becomes the tag itself.
    // isyieldable, running and status are the standard functions. Errors pass through C.resume and
    // C.wrap as in the standard library. An outer layer's yield passes through an inner layer's
    // wrap to the outer resume.
    const auto results = finish(R"(
        local C = make()
        assert(type(C.tag) == "table" and type(make(false).tag) == "table" and make("t").tag == "t")
        assert(C.isyieldable == coroutine.isyieldable and C.running == coroutine.running)
        assert(C.status == coroutine.status)

        local failing = C.create(function() error("inside", 0) end)
        local ok, e = C.resume(failing)
        assert(not ok and e == "inside")
        local wrapped = C.wrap(function() error("wrapped", 0) end)
        local wok, we = pcall(wrapped)
        assert(not wok and we == "wrapped")

        -- Layers nest: an outer layer's yield passes through an inner layer.
        local A, B = make(), make()
        local inner = B.wrap(function() A.yield("from A") return "B done" end)
        local outer = A.create(function() return inner() end)
        local ok1, v1 = A.resume(outer)
        local ok2, v2 = A.resume(outer)
        return ok1, v1, ok2, v2
    )");
    EXPECT_EQ(results, (std::vector<std::string>{"true", "from A", "true", "B done"}));
}

} // namespace
