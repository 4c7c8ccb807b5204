// The hook's ctx: fields found on first read and kept, the process chain
// behind one process-finder request, names from the password and group
// databases, interfaces by index, and failures that read as nil.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include <boost/filesystem/operations.hpp>

#include "lua/containment/instruction_budget.hpp"
#include "lua/intercept/connection_context.hpp"
#include "tests/lua/intercept_fixture.hpp"

namespace {

using morva_test::intercept_fixture;
using morva_test::script_t;
using morva_test::fake_process_finder_t;

// Tests the hook's connection context `ctx`, a table whose fields are computed on first read
// through its `__index` and then kept as raw fields. One process-finder request serves the whole
// process chain (pid, exe path, uid, gid, user, group); the tests answer or fail that request by
// index through the fake finder and check results, suspension counts and the level-prefixed log
// lines. Names come from the password and group databases, interfaces from their index, and every
// failure reads as nil with a logged line. The second fixture runs each script twice, with the
// answer given later or inside the request, and requires the script to see the same thing both
// times. The two helpers give the expected names, or "" when the database has no entry.
std::string user_name(uid_t uid)
{
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "";
}

// Same lookup as user_name but in the group database; a missing entry gives "" rather than a null
// pointer.
std::string group_name(gid_t gid)
{
    const group* entry = ::getgrgid(gid);
    return entry != nullptr ? entry->gr_name : "";
}

// `run` hands a script a fresh ctx, while `again` reuses the one an earlier script stored in the
// global `ctx`, so tests can check what a second read finds after the first run stored or cached
// it.
class connection_context_test : public intercept_fixture {
public:
    // Runs code as a program coroutine given a new ctx (which it may keep in a global).
    script_t& run(const std::string& code) { return start_session(code); }

    // Runs code as a program coroutine on the ctx kept in the global `ctx`.
    script_t& again(const std::string& code) { return start("local ctx = ctx\n" + code); }

    // Exact match against every line lines_from() returns; each line is the log level, a space,
    // then the message.
    bool logged(const std::string& line) const
    {
        const auto all = lines_from();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
};

TEST_F(connection_context_test, endpoints_and_divert_are_stored_on_first_read)
{
    // The raw field is nil before the first read, and both reads and the later rawget give the
    // very same object, so the endpoint is built once and stored.
    auto& script = run(R"(
        local ctx = ...
        local before = rawget(ctx, "src")
        local a, b = ctx.src, ctx.src
        return before == nil, rawequal(a, b), rawequal(rawget(ctx, "src"), a), tostring(a), tostring(ctx.dst),
               ctx.divert, a.port, tostring(a.ip)
    )");
    ASSERT_EQ(script.outcome, script_t::finished) << script.error;
    // The port comes back as a float, hence "40000.0"; endpoints and divert need no process, so no
    // finder request is made.
    EXPECT_EQ(script.results, (std::vector<std::string>{"true", "true", "true", "10.0.0.1:40000", "10.0.0.2:80",
                                                        "output", "40000.0", "10.0.0.1"}));
    EXPECT_TRUE(finder.requests.empty());
}

TEST_F(connection_context_test, other_keys_read_nil)
{
    // pairs finds only one raw field, `__index` itself. Calling it directly with nothing, or with
    // a non-table first argument, still returns the computed value instead of raising.
    auto& script = run(R"(
        local ctx = ...
        local n = 0
        for _ in pairs(ctx) do n = n + 1 end
        return ctx.nope, ctx[1], ctx[true], ctx.SRC, type(ctx.__index), n, ctx.__index(ctx), ctx.__index(),
               tostring(ctx.__index(5, "src")), tostring(ctx.__index({}, "divert"))
    )");
    ASSERT_EQ(script.outcome, script_t::finished) << script.error;
    // A direct call with something other than a table stores nothing and does not fail.
    EXPECT_EQ(script.results, (std::vector<std::string>{"nil", "nil", "nil", "nil", "function", "1", "nil", "nil",
                                                        "10.0.0.1:40000", "output"}));
}

TEST_F(connection_context_test, one_request_serves_the_process_chain)
{
    // ctx goes into a global so the later `again` run can list the fields this run stored.
    auto& script = run(R"(
        ctx = ...
        return ctx.exe_path, ctx.uid, ctx.gid, ctx.user, ctx.group, ctx.pid
    )");
    // Six process fields, yet one suspension and one request: the whole chain waits on a single
    // pid lookup.
    EXPECT_EQ(script.suspensions, 1);
    ASSERT_EQ(finder.requests.size(), 1u);
    EXPECT_EQ(finder.requests[0].src, info.source);
    EXPECT_EQ(finder.requests[0].dst, info.destination);
    // Answering with this test's own pid makes /proc/self, geteuid and getegid the expected
    // values.
    finder.answer(0, ::getpid());
    ASSERT_EQ(script.outcome, script_t::finished) << script.error;
    EXPECT_EQ(script.suspensions, 1);
    EXPECT_EQ(script.results,
              (std::vector<std::string>{boost::filesystem::read_symlink("/proc/self/exe").string(),
                                        std::to_string(::geteuid()), std::to_string(::getegid()),
                                        user_name(::geteuid()), group_name(::getegid()),
                                        std::to_string(::getpid())}));

    // Every value found is a raw field now.
    auto& listed = again(R"(
        local names = {}
        for k in pairs(ctx) do names[#names + 1] = k end
        table.sort(names)
        return table.concat(names, ",")
    )");
    // src, dst and divert were never read on this ctx, so only `__index` and the six process
    // fields are raw.
    EXPECT_EQ(listed.results, (std::vector<std::string>{"__index,exe_path,gid,group,pid,uid,user"}));
    EXPECT_EQ(finder.requests.size(), 1u);
}

// Only a forwarded client is known to have no socket here; the finder needs
// no lookup to answer it.
TEST_F(connection_context_test, the_finder_hears_whether_the_client_was_forwarded)
{
    // Only the "forward" divert tells the finder the client was forwarded; output and input both
    // pass false.
    const std::pair<const char*, bool> cases[] = {{"output", false}, {"input", false}, {"forward", true}};
    for (const auto& [divert, forwarded] : cases) {
        SCOPED_TRACE(divert);
        info.divert = divert;
        const std::size_t asked = finder.asked_forwarded.size();
        auto& script = run("local ctx = ...\nreturn ctx.pid");
        ASSERT_EQ(finder.asked_forwarded.size(), asked + 1);
        EXPECT_EQ(finder.asked_forwarded.back(), forwarded);
        // Each run adds one request, so the newest one is at the end.
        finder.answer(finder.requests.size() - 1, ::getpid());
        EXPECT_EQ(script.outcome, script_t::finished) << script.error;
    }
}

TEST_F(connection_context_test, reading_the_user_logs_the_climb)
{
    auto& script = run("local ctx = ... return ctx.user");
    // Marks where the answer's lines begin, so lines before and after the wait can be checked
    // apart.
    const std::size_t before_answer = lines.size();
    // Reading the user climbs user, then uid/gid, then pid, and each step logs before the script
    // waits.
    EXPECT_EQ(lines_from(), (std::vector<std::string>{
                                "0 Attempting to retrieve originator user name",
                                "0 Attempting to retrieve originator uid/gid via /proc filesystem",
                                "0 Getting originator PID for connection 10.0.0.1:40000 --> 10.0.0.2:80",
                            }));
    finder.answer(0, ::getpid());
    ASSERT_EQ(script.outcome, script_t::finished) << script.error;
    EXPECT_EQ(lines_from(before_answer),
              (std::vector<std::string>{
                  "0 Originator PID is " + std::to_string(::getpid()),
                  "0 Originator uid=" + std::to_string(::geteuid()) + " gid=" + std::to_string(::getegid()),
                  "0 Originator user name is " + user_name(::geteuid()),
              }));
}

TEST_F(connection_context_test, preset_ids_need_no_process)
{
    // Preset ids let uid, gid, user and group be answered without any process lookup, so the run
    // never suspends.
    info.uid = 0;
    info.gid = 0;
    auto& script = run(R"(
        ctx = ...
        return ctx.uid, ctx.gid, ctx.user, ctx.group
    )");
    ASSERT_EQ(script.outcome, script_t::finished) << script.error;
    EXPECT_EQ(script.suspensions, 0);
    EXPECT_TRUE(finder.requests.empty());
    EXPECT_EQ(script.results, (std::vector<std::string>{"0", "0", user_name(0), group_name(0)}));
    EXPECT_EQ(lines_from(), (std::vector<std::string>{
                                "0 Attempting to retrieve originator user name",
                                "0 Originator user name is " + user_name(0),
                                "0 Attempting to retrieve originator group name",
                                "0 Originator group name is " + group_name(0),
                            }));

    // The pid still needs a request, even though the ids were preset.
    auto& pid = again("return ctx.pid");
    EXPECT_EQ(pid.suspensions, 1);
    ASSERT_EQ(finder.requests.size(), 1u);
    finder.answer(0, 4242);
    EXPECT_EQ(pid.results, (std::vector<std::string>{"4242"}));
}

TEST_F(connection_context_test, a_failed_pid_lookup_is_not_repeated)
{
    info.uid = 0; // the user still comes from the preset uid, also when gid is read first
    auto& script = run("ctx = ... return ctx.pid");
    // A failed lookup reads as nil and is logged at level 1.
    finder.fail(0, "no owner");
    ASSERT_EQ(script.outcome, script_t::finished) << script.error;
    EXPECT_EQ(script.results, (std::vector<std::string>{"nil"}));
    EXPECT_TRUE(logged("1 Cannot get pid: no owner"));

    // The names are counted before anything is read. Only `__index` is a raw field, so the failure
    // was remembered somewhere else; still, pid, exe path, gid and group stay nil without a second
    // request, while uid and user come from the preset uid.
    auto& rest = again(R"(
        local names = {}
        for k in pairs(ctx) do names[#names + 1] = k end
        return ctx.pid, ctx.exe_path, ctx.gid, ctx.group, ctx.uid, ctx.user, #names
    )");
    ASSERT_EQ(rest.outcome, script_t::finished) << rest.error;
    EXPECT_EQ(rest.suspensions, 0);
    EXPECT_EQ(finder.requests.size(), 1u);
    EXPECT_EQ(rest.results, (std::vector<std::string>{"nil", "nil", "nil", "nil", "0", user_name(0), "1"}));
}

TEST_F(connection_context_test, a_vanished_process_gives_nil_with_warnings)
{
    const int pid = 2147483647; // above every pid_max
    auto& script = run("local ctx = ... return ctx.uid, ctx.exe_path, ctx.pid, ctx.group");
    finder.answer(0, pid);
    ASSERT_EQ(script.outcome, script_t::finished) << script.error;
    // The pid itself is known, but uid, exe path and group all depend on reading the process, and
    // they read nil.
    EXPECT_EQ(script.results, (std::vector<std::string>{"nil", "nil", std::to_string(pid), "nil"}));
    const auto all = lines_from();
    // Counts lines that start with the given prefix; rfind at position 0 checks only the start.
    const auto warning = [&](const std::string& start) {
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };
    // Exactly one status warning, although uid and group both need the process status: the failure
    // is cached.
    EXPECT_EQ(warning("3 Cannot get status of process 2147483647: Cannot open /proc/2147483647/status"), 1);
    EXPECT_EQ(warning("3 Cannot get exe path for pid 2147483647: "), 1);
}

TEST_F(connection_context_test, ids_without_database_entries)
{
    // The ASSERTs skip hosts that happen to have entries for this id.
    const unsigned unknown = 2000000000;
    ASSERT_EQ(::getpwuid(unknown), nullptr);
    ASSERT_EQ(::getgrgid(unknown), nullptr);
    info.uid = unknown;
    info.gid = unknown;
    auto& script = run("local ctx = ... return ctx.user, ctx.uid, ctx.group, ctx.gid, ctx.user");
    ASSERT_EQ(script.outcome, script_t::finished) << script.error;
    EXPECT_EQ(script.results, (std::vector<std::string>{"nil", "2000000000", "nil", "2000000000", "nil"}));
    EXPECT_TRUE(logged("3 No user entry found for uid 2000000000"));
    EXPECT_TRUE(logged("3 No group entry found for gid 2000000000"));
    // user is read twice, but the missing entry is logged once; `lines` holds (level, message)
    // pairs.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::make_pair(3, std::string("No user entry found for uid 2000000000"))),
              1);
}

TEST_F(connection_context_test, interfaces_by_index)
{
    struct case_t {
        std::optional<std::uint32_t> index;
        const char* value;
        const char* line; // the line after "Attempting to get iface_in"
    } const cases[] = {
        {std::nullopt, "nil", "1 Cannot get iface_in: no interface index provided"},
        {1, "lo", "0 iface_in is lo"},
        {99999, "nil", "3 No interface found for index 99999"},
    };
    for (const auto& c : cases) {
        // Cleared so that each case's expected lines start from an empty log.
        lines.clear();
        info.in_interface = c.index;
        // Only iface_in is set from the case; iface_out has no index, so it always fails the same
        // way.
        auto& script = run("ctx = ... return ctx.iface_in, ctx.iface_in, ctx.iface_out");
        ASSERT_EQ(script.outcome, script_t::finished) << script.error;
        EXPECT_EQ(script.results, (std::vector<std::string>{c.value, c.value, "nil"}));
        // One lookup per field: the second read adds no line.
        EXPECT_EQ(lines_from(), (std::vector<std::string>{"0 Attempting to get iface_in", c.line,
                                                          "0 Attempting to get iface_out",
                                                          "1 Cannot get iface_out: no interface index provided"}))
            << c.value;
    }
}

TEST_F(connection_context_test, an_assigned_field_is_never_looked_up)
{
    // An assigned value is a raw field, so `__index` is never reached: no request and no log line.
    auto& script = run(R"(
        local ctx = ...
        ctx.user = "alice"
        return ctx.user
    )");
    ASSERT_EQ(script.outcome, script_t::finished) << script.error;
    EXPECT_EQ(script.results, (std::vector<std::string>{"alice"}));
    EXPECT_TRUE(finder.requests.empty());
    EXPECT_TRUE(lines.empty());
}

TEST_F(connection_context_test, process_fields_outside_a_program_coroutine)
{
    // Endpoints read fine from a ctx pushed outside any program coroutine, but a pid lookup needs
    // a coroutine to wait in, so it raises.
    fw::lua::intercept::push_context(L, info);
    set_global("ctx");
    EXPECT_EQ(run_plain("assert(tostring(ctx.src) == '10.0.0.1:40000')"), "");
    const std::string error = run_plain("return ctx.pid");
    EXPECT_NE(error.find("No coroutine is running"), std::string::npos) << error;
    EXPECT_TRUE(finder.requests.empty());
}

TEST_F(connection_context_test, an_answer_for_a_gone_coroutine_does_nothing)
{
    // The request stays with the finder after the script is destroyed; the test passes if
    // answering it and draining raise nothing.
    run("local ctx = ... return ctx.pid");
    ASSERT_EQ(finder.requests.size(), 1u);
    scripts.clear();
    lua_gc(L, LUA_GCCOLLECT, 0); // the context goes with its table
    finder.answer(0, 1);
    drain();
}


// ---- an answer ready inside the request

class answered_at_once_test : public connection_context_test {
public:
    // A copy of what the script showed, so the two runs can be compared after the next run reuses
    // the finder and log.
    struct seen_t {
        script_t::outcome_t outcome;
        std::vector<std::string> results;
        std::string error;
        std::vector<std::string> lines;
        int suspensions;
    };

    // Runs code with the pid answer (or failure) given by a later call, or
    // inside the request where the waiting coroutine allows it.
    seen_t run_answered(const std::string& code, bool at_once, bool fails)
    {
        // Request indices restart at 0 for each call; a null `ready` means every answer comes from
        // the loop below.
        finder.requests.clear();
        finder.ready = nullptr;
        // A failure is passed as an exception pointer with pid 0; success passes this process's
        // pid and no exception.
        const auto answer = [fails](const fake_process_finder_t::callback_t& callback) {
            if (fails)
                callback(std::make_exception_ptr(std::runtime_error("no owner")), 0);
            else
                callback(nullptr, static_cast<int>(::getpid()));
        };
        // With `ready` set, the finder may answer inside the request itself, where the waiting
        // coroutine allows it.
        if (at_once)
            finder.ready = answer;
        const std::size_t first_line = lines.size();
        auto& script = run(code);
        // Drains, then answers every request made since the last pass, and repeats until a drain
        // adds no new request; this covers answers that lead to further requests.
        for (std::size_t answered = 0;; ) {
            drain();
            if (answered == finder.requests.size())
                break;
            for (; answered < finder.requests.size(); ++answered)
                answer(finder.requests[answered].callback);
        }
        return {script.outcome, script.results, script.error, lines_from(first_line), script.suspensions};
    }
};

TEST_F(answered_at_once_test, the_script_sees_what_it_sees_of_an_answer_that_came_later)
{
    // The read goes on without a yield where the session's own run waits:
    // the same values, lines and order as when the answer comes later. A
    // future started by the hook runs inside the hook's run: its answer
    // always comes later, after the hook went on.
    struct case_t {
        const char* name;
        const char* code;
        bool fails;
        // Suspensions expected in the at-once run: the future and the sleep still yield once.
        int yields_at_once; // the session's own, answered at once
    };
    const case_t cases[] = {
        {"pid", "local ctx = ... return ctx.pid", false, 0},
        {"the whole chain",
         "local ctx = ... return ctx.exe_path, ctx.uid, ctx.gid, ctx.user, ctx.group, ctx.pid, ctx.user", false,
         0},
        {"a failed lookup", "local ctx = ... return ctx.user, ctx.pid, ctx.exe_path, ctx.pid", true, 0},
        {"inside pcall", "local ctx = ... return pcall(function() return ctx.exe_path end)", false, 0},
        {"inside coroutine.make",
         "local ctx = ... local M = require('coroutine.make')() "
         "return M.resume(M.create(function() return ctx.user, ctx.pid end))",
         false, 0},
        {"in a future",
         "local ctx = ... local order = {} "
         "local F = require('morva').async(function() local p = ctx.pid order[#order + 1] = 'future' return p end) "
         "order[#order + 1] = 'hook' local p = F.wait() return p, table.concat(order, ' ')",
         false, 1},
        {"after a sleep",
         "local ctx = ... require('morva').sleep(0) require('morva').info('slept') return ctx.exe_path", false,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The later run comes first and is the reference; `answered_inside` is sampled between the
        // two runs, so its change counts only the at-once run.
        const seen_t later = run_answered(c.code, false, c.fails);
        const std::size_t inside_before = finder.answered_inside;
        const seen_t at_once = run_answered(c.code, true, c.fails);
        EXPECT_EQ(later.outcome, script_t::finished) << later.error;
        EXPECT_EQ(at_once.outcome, later.outcome);
        EXPECT_EQ(at_once.results, later.results);
        EXPECT_EQ(at_once.error, later.error);
        EXPECT_EQ(at_once.lines, later.lines);
        EXPECT_GE(later.suspensions, 1);
        EXPECT_EQ(at_once.suspensions, c.yields_at_once);
        // Every case but the future gets its one answer inside the request.
        EXPECT_EQ(finder.answered_inside - inside_before, std::string(c.name) == "in a future" ? 0u : 1u);
    }
    // The future's request did not allow an answer inside it.
    EXPECT_EQ(std::count(finder.allowed_inside.begin(), finder.allowed_inside.end(), false), 2);
}

TEST_F(answered_at_once_test, the_run_after_the_read_has_a_budget_of_its_own)
{
    // Most of a budget spent before the read and as much after it: the run
    // after a wait has its own budget, also when the wait needed no yield.
    const std::string spend = "for i = 1, " + std::to_string(kv::lua::instruction_budget * 6 / 10) + " do end ";
    // Each spend is 6/10 of the budget, so the two together pass a single budget; finishing both
    // times shows the count restarts at the read.
    const std::string code = "local ctx = ... " + spend + "local p = ctx.pid " + spend + "return p";
    const seen_t later = run_answered(code, false, false);
    const seen_t at_once = run_answered(code, true, false);
    EXPECT_EQ(later.outcome, script_t::finished) << later.error;
    EXPECT_EQ(at_once.outcome, script_t::finished) << at_once.error;
    EXPECT_EQ(at_once.results, later.results);
    // No yield happened, yet the budget was still renewed after the wait.
    EXPECT_EQ(at_once.suspensions, 0);
}

} // namespace
