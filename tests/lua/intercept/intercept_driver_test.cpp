// Hook sessions: verdicts and failures as the diverter receives them, posted
// delivery, the session's log lines and prefix, waits inside the hook and
// sessions destroyed while they wait.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "lua/containment/run_clock.hpp"
#include "lua/intercept/intercept_driver.hpp"
#include "tests/lua/intercept_fixture.hpp"

namespace {

using fw::lua::intercept::artifacts_t;
using fw::lua::intercept::driver_t;
using fw::lua::intercept::verdict_t;

struct delivery_t {
    std::string error; // empty for a verdict
    verdict_t verdict;
    artifacts_t artifacts;
};

class intercept_driver_test : public morva_test::intercept_fixture {
public:
    ~intercept_driver_test() override { drivers.clear(); }

    // A session of the hook defined by `body` (the body of function(ctx)).
    driver_t& session(const std::string& body, const std::string& id = "7")
    {
        load("return function(ctx)\n" + body + "\nend");
        EXPECT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
        drivers.push_back(kv::lua::coroutine_t::make<driver_t>(L, io, info, id));
        driver_t& driver = *drivers.back();
        EXPECT_EQ(lua_gettop(L), 0);
        return driver;
    }

    // Records every delivery of the driver into `deliveries`.
    void listen(driver_t& driver)
    {
        driver.set_completion_handler([this](std::exception_ptr e, verdict_t verdict, const artifacts_t& artifacts) {
            deliveries.push_back({e ? kv::util::exception_message(e) : "", verdict, artifacts});
        });
    }

    // Runs the session to its delivery, answering every pid request with an error.
    delivery_t decide(const std::string& body)
    {
        deliveries.clear();
        driver_t& driver = session(body);
        listen(driver);
        for (std::size_t i = 0; i < finder.requests.size(); ++i)
            finder.fail(i, "no owner");
        finder.requests.clear();
        drain();
        EXPECT_EQ(deliveries.size(), 1u) << body;
        return deliveries.empty() ? delivery_t{"none", fw::lua::intercept::CHECK, {}} : deliveries.back();
    }

    std::vector<kv::lua::coroutine_t::owner_t<driver_t>> drivers;
    std::vector<delivery_t> deliveries;
};

TEST_F(intercept_driver_test, verdicts_and_failures)
{
    info.uid = 0; // CHECK looks up the user: from the preset uid here
    const std::string root = ::getpwuid(0)->pw_name;
    using fw::lua::intercept::CHECK;
    using fw::lua::intercept::DROP;
    using fw::lua::intercept::PASS;
    using fw::lua::intercept::REJECT;
    struct case_t {
        const char* body;
        verdict_t verdict;
        const char* error;
        std::optional<std::string> user; // absent unless the session looked it up
    } const cases[] = {
        {"return 'pass'", PASS, "", {}},
        {"return 'PASS'", PASS, "", {}},
        {"return 'PaSs'", PASS, "", {}},
        {"return 'DROP'", DROP, "", {}},
        {"return 'drop'", DROP, "", {}},
        {"return 'REJECT'", REJECT, "", {}},
        {"return 'check'", CHECK, "", root},
        {"return 'CHECK'", CHECK, "", root},
        {"return 'Check'", CHECK, "", root},
        {"return ' pass'", CHECK, "incorrect return value:  pass", root},
        {"return 'Allow'", CHECK, "incorrect return value: allow", root},
        {"return", CHECK, "Expected string, got nil", root},
        {"return 1", CHECK, "Expected string, got number", root},
        {"return {}", CHECK, "Expected string, got table", root},
        {"error('boom', 0)", CHECK, "boom", root},
        {"error(setmetatable({}, { __tostring = function() return 'described' end }))", CHECK, "described", root},
        // Described outside every protected call: a failing "__tostring" must not end the process.
        {"error(setmetatable({}, { __tostring = function() error('tostring broken', 0) end }))", CHECK,
         "tostring broken", root},
        {"local u = ctx.user return 'pass'", PASS, "", root},
        // Stopped by the instruction budget, which ends the whole run at once.
        {"while true do end", CHECK, "test:2: instruction budget of 20000000 exceeded without a wait", {}},
        // Described after the run: the description has a budget of its own.
        {"error(setmetatable({}, { __tostring = function() while true do end end }))", CHECK,
         "test:2: instruction budget of 20000000 exceeded without a wait", root},
        // A hook cannot end the daemon.
        {"os.exit(3)", CHECK, "test:2: os.exit is not allowed in a hook", root},
        {"require('os').exit(true, true)", CHECK, "test:2: os.exit is not allowed in a hook", root},
        // Failures outside the hook's protected call lose the artifacts.
        {"coroutine.yield()", CHECK, "Coroutine tag not found", {}},
        {"coroutine.yield('not a tag')", CHECK, "Invalid coroutine tag", {}},
        // A CHECK's facts come from the context's own lookup, whatever the hook put in its place.
        {"ctx.__index = function() error('index broken', 0) end return 'check'", CHECK, "", root},
        {"ctx.__index = function() require('morva.lookup').check({}, 'a@b') end return 'check'", CHECK, "", root},
    };
    for (const auto& c : cases) {
        const delivery_t d = decide(c.body);
        EXPECT_EQ(d.verdict, c.verdict) << c.body;
        EXPECT_EQ(d.error, c.error) << c.body;
        EXPECT_EQ(d.artifacts.user, c.user) << c.body;
        EXPECT_EQ(d.artifacts.exe_path, std::nullopt) << c.body;
    }
    // The state stays usable after every failure.
    EXPECT_EQ(decide("return 'drop'").verdict, DROP);
}

// The texts the daemon takes of the hook's values after its run (the error
// object's, the fields' of the session line) call their "__tostring" on the
// session's account: one budget and the clock the run itself drew on, for all
// of them together. Once that is spent the rest take their type's text, and
// no "__tostring" is entered again.
TEST_F(intercept_driver_test, the_texts_after_the_run_are_on_the_sessions_account)
{
    const std::string fields = "for _, f in ipairs{'src', 'dst', 'divert', 'uid', 'gid', 'user', 'group', 'iface_in', "
                               "'iface_out', 'pid', 'exe_path'} do rawset(ctx, f, obj) end\n";
    const std::string typed = "src=table dst=table divert=table uid=table gid=table user=table group=table "
                              "iface_in=table iface_out=table pid=table exe_path=table";
    const std::string budget = "test:3: instruction budget of 20000000 exceeded without a wait";
    const std::string looping = "ENTERED = 0\n"
                                "local obj = setmetatable({}, {__tostring = function() ENTERED = ENTERED + 1 "
                                "while true do end end})\n";
    // Two strings of 1 MiB that differ in their last byte: comparing them is
    // one instruction of much work, which only the clock bounds.
    const std::string counted_then_held = "ENTERED = 0\n"
                                          "local obj = setmetatable({}, {__tostring = function() ENTERED = ENTERED + 1 "
                                          "return 'x' end})\n" +
                                          fields +
                                          "local a = ('a'):rep(1 << 20) local b = a:sub(1, -2) .. 'b'\n"
                                          "while true do local _ = a < b end";
    struct case_t {
        const char* name;
        std::string body;
        bool clocked; // the run meets a short clock
        std::string error; // of the delivery, empty for PASS
        std::string line;  // the session line after "Session 7: "
        int entered;       // calls of the fields' and the error's "__tostring"
    } const cases[] = {
        // The first conversion spends the budget; the other eleven are not tried.
        {"looping error and fields", looping + fields + "error(obj)", false, budget, budget + ": " + typed, 1},
        {"looping fields", looping + fields + "return 'pass'", false, "",
         "PASS src=" + budget + typed.substr(typed.find(' ')), 1},
        // The run met the clock: its account is spent, and nothing more of the hook is called.
        {"run held the loop", counted_then_held, true, "test:6: held the event loop past its limit of 300 ms",
         "test:6: held the event loop past its limit of 300 ms: " + typed, 0},
    };
    for (const auto& c : cases) {
        const auto previous = c.clocked ? kv::lua::set_hold_limit(std::chrono::milliseconds(300))
                                        : std::chrono::nanoseconds(-1);
        lines.clear();
        const delivery_t d = decide(c.body);
        if (c.clocked)
            kv::lua::set_hold_limit(previous);
        EXPECT_EQ(d.error, c.error) << c.name;
        EXPECT_EQ(lines_from().back(), "1 Session 7: " + c.line) << c.name;
        lua_getglobal(L, "ENTERED");
        EXPECT_EQ(lua_tointeger(L, -1), c.entered) << c.name;
        lua_pop(L, 1);
    }
}

TEST_F(intercept_driver_test, a_decision_without_waiting_is_still_posted)
{
    driver_t& driver = session("return 'drop'");
    EXPECT_EQ(lines_from(), (std::vector<std::string>{"1 Session 7: started 10.0.0.1:40000 -> 10.0.0.2:80",
                                                      "1 Session 7: DROP "}));
    listen(driver);
    EXPECT_TRUE(deliveries.empty());
    drain();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].verdict, fw::lua::intercept::DROP);
    EXPECT_EQ(deliveries[0].error, "");
    EXPECT_FALSE(deliveries[0].artifacts.user);
    EXPECT_FALSE(deliveries[0].artifacts.exe_path);

    // A handler set later gets the same result; the handler may destroy the driver.
    driver.set_completion_handler([this](std::exception_ptr e, verdict_t verdict, const artifacts_t&) {
        deliveries.push_back({e ? "failure" : "", verdict, {}});
        drivers.clear();
    });
    drain();
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].verdict, fw::lua::intercept::DROP);
    EXPECT_TRUE(drivers.empty());
}

TEST_F(intercept_driver_test, the_session_line_names_the_fields_found)
{
    info.in_interface = 1;
    driver_t& driver = session("local _ = ctx.pid, ctx.iface_in, ctx.src, ctx.divert, ctx.iface_out return 'pass'");
    listen(driver);
    ASSERT_EQ(finder.requests.size(), 1u);
    finder.answer(0, 42);
    drain();
    ASSERT_EQ(deliveries.size(), 1u);
    const auto all = lines_from();
    EXPECT_EQ(all.back(), "1 Session 7: PASS src=10.0.0.1:40000 divert=output iface_in=lo pid=42");

    // With the hook's error, and fields the hook set itself.
    lines.clear();
    driver_t& failing = session("ctx.uid = 3.75 ctx.user = 'eve' error('bad', 0)", "8");
    listen(failing);
    ASSERT_EQ(finder.requests.size(), 2u); // the artifacts of the CHECK
    finder.fail(1, "no owner");
    drain();
    EXPECT_EQ(lines_from().back(), "1 Session 8: bad: uid=3 user=eve");

    // A field whose "__tostring" fails is written with its error.
    lines.clear();
    driver_t& odd = session("ctx.group = setmetatable({}, { __tostring = function() error('no text', 0) end }) "
                            "return 'drop'",
                            "9");
    listen(odd);
    drain();
    EXPECT_EQ(lines_from().back(), "1 Session 9: DROP group=no text");

    // After a failure outside the hook's protected call, from the ended thread.
    lines.clear();
    driver_t& broken = session("local _ = ctx.src coroutine.yield('not a tag')", "10");
    listen(broken);
    drain();
    EXPECT_EQ(lines_from().back(), "1 Session 10: Invalid coroutine tag: src=10.0.0.1:40000");
}

TEST_F(intercept_driver_test, artifacts_that_are_not_strings_are_dropped)
{
    const delivery_t d = decide("ctx.user = 'alice' ctx.exe_path = 5 return 'check'");
    EXPECT_EQ(d.artifacts.user, "alice");
    EXPECT_EQ(d.artifacts.exe_path, std::nullopt);
    const auto all = lines_from();
    EXPECT_NE(std::find(all.begin(), all.end(), "3 Session 7: Field \"exe_path\" is not a string"), all.end());
    EXPECT_TRUE(finder.requests.empty());
}

TEST_F(intercept_driver_test, what_the_session_copies_out_of_the_hook_is_cut)
{
    const auto cut = [](char c) { return std::string(4096, c) + " [cut: 1048576 bytes in all]"; };
    struct case_t {
        const char* body;
        std::string error; // of the delivery, empty for a verdict
        std::string line;  // the session's last line
    } const cases[] = {
        {"error(string.rep('e', 2^20), 0)", cut('e'), "1 Session 7: " + cut('e') + ": "},
        {"ctx.group = string.rep('g', 2^20) return 'drop'", "", "1 Session 7: DROP group=" + cut('g')},
        {"return string.rep('P', 2^20)", "incorrect return value: " + cut('p'),
         "1 Session 7: incorrect return value: " + cut('p') + ": "},
    };
    for (const auto& c : cases) {
        lines.clear();
        const delivery_t d = decide(c.body);
        EXPECT_EQ(d.error, c.error) << c.body;
        const auto all = lines_from();
        ASSERT_FALSE(all.empty()) << c.body;
        EXPECT_EQ(all.back(), c.line) << c.body;
    }

    // An artifact no system gives is not handed on.
    lines.clear();
    const delivery_t d = decide("ctx.user = 'alice' ctx.exe_path = string.rep('/', 4097) return 'check'");
    EXPECT_EQ(d.artifacts.user, "alice");
    EXPECT_EQ(d.artifacts.exe_path, std::nullopt);
    const auto all = lines_from();
    EXPECT_NE(std::find(all.begin(), all.end(), "3 Session 7: Field \"exe_path\" is longer than 4096 bytes"),
              all.end());
    EXPECT_EQ(decide("ctx.exe_path = string.rep('/', 4096) return 'check'").artifacts.exe_path,
              std::string(4096, '/'));
}

TEST_F(intercept_driver_test, lines_of_a_running_session_carry_its_prefix)
{
    driver_t& first = session(R"(
        local morva = require("morva")
        morva.info("hello")
        morva.sleep(0)
        morva.info("again")
        return "check"
    )", "A");
    listen(first);
    info.uid = 0;
    driver_t& second = session("require('morva').warning(tostring(ctx.pid)) return 'pass'", "B");
    listen(second);
    kv::util::log(1, "between");
    ASSERT_EQ(finder.requests.size(), 1u);
    finder.answer(0, 99);
    drain();
    // The sleeping session A asks for its pid only after its sleep; fail it.
    ASSERT_EQ(finder.requests.size(), 2u);
    finder.fail(1, "no owner");
    drain();
    kv::util::log(1, "after");
    ASSERT_EQ(deliveries.size(), 2u);

    std::vector<std::string> relevant;
    for (const auto& line : lines_from())
        if (line.find("Lua: ") != std::string::npos || line.find("between") != std::string::npos ||
            line.find("after") != std::string::npos || line.find("pid") != std::string::npos)
            relevant.push_back(line);
    EXPECT_EQ(relevant, (std::vector<std::string>{
                            "1 Session A: Lua: hello",
                            "1 between",
                            "3 Session B: Lua: 99",
                            "1 Session B: PASS pid=99",
                            "1 Session A: Lua: again",
                            "0 Session A: Lua: Verdict is CHECK; gathering hook artifacts for Pellad",
                            "1 Session A: Cannot get pid: no owner",
                            "1 after",
                        }));
}

TEST_F(intercept_driver_test, a_pid_answered_at_once_decides_as_one_answered_later)
{
    // The same hook, its pid answered by a later call and inside the request:
    // the same delivery and the same lines with the session's prefix.
    const std::string hook = "require('morva').info(ctx.exe_path ~= nil and 'found' or 'none') "
                             "require('morva').info(tostring(ctx.pid)) return 'pass'";
    std::vector<std::vector<std::string>> lines_of_mode;
    for (const bool at_once : {false, true}) {
        SCOPED_TRACE(at_once ? "at once" : "later");
        deliveries.clear();
        const std::size_t first_line = lines.size();
        finder.ready = nullptr;
        if (at_once)
            finder.ready = [](const auto& callback) { callback(nullptr, static_cast<int>(::getpid())); };
        const std::size_t inside_before = finder.answered_inside;
        listen(session(hook, "S"));
        if (!at_once) {
            ASSERT_EQ(finder.requests.size(), 1u);
            finder.answer(0, static_cast<int>(::getpid()));
            finder.requests.clear();
        }
        EXPECT_EQ(finder.answered_inside - inside_before, at_once ? 1u : 0u);
        drain();
        ASSERT_EQ(deliveries.size(), 1u);
        EXPECT_EQ(deliveries[0].error, "");
        EXPECT_EQ(deliveries[0].verdict, fw::lua::intercept::PASS);
        lines_of_mode.push_back(lines_from(first_line));
    }
    EXPECT_EQ(lines_of_mode[0], lines_of_mode[1]);
    EXPECT_NE(std::find(lines_of_mode[1].begin(), lines_of_mode[1].end(),
                        "1 Session S: Lua: " + std::to_string(::getpid())),
              lines_of_mode[1].end());
}

TEST_F(intercept_driver_test, a_session_destroyed_while_it_waits_never_delivers)
{
    driver_t& on_pid = session("local p = ctx.pid return 'pass'");
    listen(on_pid);
    driver_t& on_sleep = session("require('morva').sleep(0) return 'pass'");
    listen(on_sleep);
    driver_t& on_lookup = session("return require('morva.lookup').lookup('cidr@x')[1]");
    listen(on_lookup);
    drivers.clear();
    // What the finder and the delegate kept for the waits is forgotten with them.
    EXPECT_EQ(finder.forgotten, 1u);
    EXPECT_EQ(delegate.forgotten, 1u);
    lua_gc(L, LUA_GCCOLLECT, 0);
    ASSERT_EQ(finder.requests.size(), 1u);
    finder.answer(0, 1);
    ASSERT_EQ(delegate.lookups.size(), 1u);
    delegate.lookups[0].callback(nullptr, {"pass"});
    drain();
    EXPECT_TRUE(deliveries.empty());
    // The state goes on serving new sessions.
    EXPECT_EQ(decide("return 'reject'").verdict, fw::lua::intercept::REJECT);
}

// A hook that says CHECK (or fails) tells it before the executable path and
// the user are looked up, so the server connect can start meanwhile; the
// delivery still carries them. A result known when the handler is given is
// delivered inside deliver_to; one still awaited comes later, as usual.
TEST_F(intercept_driver_test, check_is_told_before_the_artifacts_and_a_known_result_is_delivered_at_once)
{
    info.uid = 0;
    const std::string root = ::getpwuid(0)->pw_name;
    const struct {
        const char* body;
        bool told;
        std::string error;
    } cases[] = {
        {"return 'check'", true, ""},
        {"return 'Allow'", true, "incorrect return value: allow"},
        {"error('boom', 0)", true, "boom"},
        {"return 'pass'", false, ""},
        {"return 'drop'", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        deliveries.clear();
        load(std::string("return function(ctx)\n") + c.body + "\nend");
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
        int told = 0;
        std::size_t asked_when_told = 0;
        drivers.push_back(kv::lua::coroutine_t::make<driver_t>(L, io, info, "7", [&] {
            ++told;
            asked_when_told = finder.requests.size();
        }));
        driver_t& driver = *drivers.back();
        EXPECT_EQ(told, c.told ? 1 : 0);
        EXPECT_EQ(asked_when_told, 0u);
        driver.deliver_to([this](std::exception_ptr e, verdict_t verdict, const artifacts_t& artifacts) {
            deliveries.push_back({e ? kv::util::exception_message(e) : "", verdict, artifacts});
        });
        if (!c.told) {
            // Decided without a wait: delivered inside deliver_to.
            ASSERT_EQ(deliveries.size(), 1u);
            continue;
        }
        // The executable path waits for the process finder; the user comes from the preset uid.
        EXPECT_TRUE(deliveries.empty());
        ASSERT_EQ(finder.requests.size(), 1u);
        finder.fail(0, "no owner");
        finder.requests.clear();
        drain();
        ASSERT_EQ(deliveries.size(), 1u);
        EXPECT_EQ(deliveries[0].verdict, fw::lua::intercept::CHECK);
        EXPECT_EQ(deliveries[0].error, c.error);
        EXPECT_EQ(deliveries[0].artifacts.user, root);
        EXPECT_EQ(told, 1);
    }
}

// What the debug library reaches from a hook's frames: every frame's
// function, every local (a C frame's stack slots included) and every upvalue.
// REACH(into) appends the functions, userdata, threads and tables found;
// CALL_ALL(functions, values) calls each function with no value, each value
// and each pair of them, under pcall.
constexpr const char* reach_code = R"(
function REACH(into)
  local seen = {}
  local function add(v)
    local t = type(v)
    if (t == "function" or t == "userdata" or t == "thread" or t == "table") and not seen[v] then
      seen[v] = true
      into[#into + 1] = v
    end
  end
  local level = 2
  while debug.getinfo(level, "f") do
    local f = debug.getinfo(level, "f").func
    add(f)
    for i = 1, 1000 do
      local name, v = debug.getlocal(level, i)
      if not name then break end
      add(v)
    end
    for i = 1, 1000 do
      local name, v = debug.getupvalue(f, i)
      if not name then break end
      add(v)
    end
    level = level + 1
  end
  return into
end
function CALL_ALL(functions, values)
  for _, f in ipairs(functions) do
    if type(f) == "function" then
      pcall(f)
      for _, a in ipairs(values) do
        pcall(f, a)
        pcall(f, nil, a)
        for _, b in ipairs(values) do pcall(f, a, b) end
      end
    end
  end
end
)";

// A session's internals read through the debug library (the driver among
// them, were it a value) and called for an ended session, for another live
// one, and for the session's own before its hook returns PASS, DROP or
// REJECT: nothing crashes, no verdict changes, and only a CHECK of the
// session's own hook tells its driver.
TEST_F(intercept_driver_test, what_a_hook_reads_of_a_session_acts_for_no_session)
{
    ASSERT_EQ(run_plain(reach_code), "");
    std::map<std::string, int> told;
    const auto start = [&](const std::string& id, const std::string& body) {
        // Called again from what it calls, a hook says only CHECK.
        load("local busy return function(ctx)\nif busy then return 'check' end busy = true\n" + body + "\nend");
        EXPECT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
        drivers.push_back(kv::lua::coroutine_t::make<driver_t>(L, io, info, id, [&told, id] { ++told[id]; }));
        driver_t& driver = *drivers.back();
        driver.set_completion_handler(
            [this, id](std::exception_ptr e, verdict_t verdict, const artifacts_t& artifacts) {
                deliveries.push_back({id + (e ? ": " + kv::util::exception_message(e) : ""), verdict, artifacts});
            });
    };

    // An ended session, its driver destroyed.
    ASSERT_EQ(run_plain("ENDED = {} OTHER = {}"), "");
    start("ended", "REACH(ENDED) ENDED[#ENDED + 1] = coroutine.running() return 'pass'");
    settle();
    drivers.clear();
    lua_gc(L, LUA_GCCOLLECT, 0);
    // Another session, alive and waiting while the next ones call what it left.
    start("waiting", "REACH(OTHER) require('morva').sleep(0) return 'pass'");
    const std::string values = "local own = REACH({}) local values = {false, 0, 'x', {}, "
                               "function() return 'check' end, coroutine.running()} "
                               "for _, list in ipairs({ENDED, OTHER, own}) do "
                               "for _, v in ipairs(list) do values[#values + 1] = v end end ";
    for (const char* verdict : {"pass", "drop", "reject", "check"})
        start(verdict, values + "CALL_ALL(values, values) return '" + verdict + "'");
    settle();

    std::map<std::string, verdict_t> decided;
    for (const auto& d : deliveries)
        decided[d.error] = d.verdict;
    using fw::lua::intercept::CHECK;
    using fw::lua::intercept::DROP;
    using fw::lua::intercept::PASS;
    using fw::lua::intercept::REJECT;
    EXPECT_EQ(decided, (std::map<std::string, verdict_t>{
                           {"ended", PASS}, {"waiting", PASS}, {"pass", PASS}, {"drop", DROP}, {"reject", REJECT},
                           {"check", CHECK}}));
    EXPECT_EQ(told, (std::map<std::string, int>{{"check", 1}}));
}

// Sessions that ended leave their threads to later ones, but never one a
// hook got hold of: a thread kept from one session is dead in the next.
TEST_F(intercept_driver_test, a_thread_a_hook_kept_is_never_another_sessions)
{
    // The second session's thread goes on to the third.
    for (const char* body : {"held = coroutine.running() return 'PASS'", "return 'PASS'"}) {
        listen(session(body));
        drain();
        drivers.clear();
    }
    listen(session("local ok = coroutine.resume(held) "
                   "if coroutine.status(held) == 'dead' and not ok and held ~= coroutine.running() then "
                   "return 'PASS' end return 'DROP'"));
    drain();
    ASSERT_EQ(deliveries.size(), 3u);
    for (const auto& delivery : deliveries)
        EXPECT_EQ(delivery.verdict, fw::lua::intercept::PASS) << delivery.error;
}

} // namespace
