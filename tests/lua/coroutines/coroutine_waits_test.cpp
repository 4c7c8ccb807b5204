// Scripts that reach the daemon's waits with the plain coroutine library: no
// thread the daemon suspended is resumed by a script or freed while a
// completion may touch it, nothing a script passes is taken for an answer,
// and chains of waits need no native recursion. Every waiting binding meets
// every way a script can reach it, also with the state's memory full.
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "lua/containment/memory_limit.hpp"
#include "lua/containment/userdata_owners.hpp"
#include "lua/coroutines/coroutine.hpp"
#include "lua/coroutines/spare_threads.hpp"
#include "tests/lua/intercept_fixture.hpp"
#include "tests/lua/emptied_userdata.hpp"
#include "tests/support/wait.hpp"

namespace {

using morva_test::intercept_fixture;
using morva_test::script_t;
using morva_test::fake_process_finder_t;
using namespace std::chrono_literals;

// Counts the state's live threads: the allocator sees each made and freed.
// While it counts, the state's userdata owners are out of reach (they find
// the state's allocator by its function), which these cases do not need.
class thread_census_t {
public:
    explicit thread_census_t(lua_State* L) : L_(L) { inner_ = lua_getallocf(L, &inner_ud_); lua_setallocf(L, allocate, this); }
    ~thread_census_t() { restore(); }
    thread_census_t(const thread_census_t&) = delete;
    thread_census_t& operator=(const thread_census_t&) = delete;

    void restore()
    {
        if (L_ != nullptr)
            lua_setallocf(L_, inner_, inner_ud_);
        L_ = nullptr;
    }
    std::size_t live() const { return threads_.size(); }

    // What Lua freed without its finalizer (with the state's memory full,
    // say) is released where no script code runs; the census hides the
    // state's allocator and with it the owners, so it releases them itself
    // and sees the threads that frees.
    void release_orphans()
    {
        lua_setallocf(L_, inner_, inner_ud_);
        kv::lua::userdata_owners_t* owners = kv::lua::userdata_owners(L_);
        lua_setallocf(L_, allocate, this);
        if (owners != nullptr)
            owners->release_orphans(L_);
    }

private:
    static void* allocate(void* ud, void* block, std::size_t old_size, std::size_t new_size)
    {
        auto* self = static_cast<thread_census_t*>(ud);
        void* result = self->inner_(self->inner_ud_, block, old_size, new_size);
        if (block == nullptr && old_size == LUA_TTHREAD && result != nullptr)
            self->threads_.insert(result);
        else if (block != nullptr && new_size == 0)
            self->threads_.erase(block);
        return result;
    }

    lua_State* L_;
    lua_Alloc inner_ = nullptr;
    void* inner_ud_ = nullptr;
    std::set<void*> threads_;
};

constexpr std::size_t small_memory_limit = 4 * 1024 * 1024;

class coroutine_waits_test : public intercept_fixture {
public:
    explicit coroutine_waits_test(std::size_t limit = kv::lua::memory_limit) : intercept_fixture(limit)
    {
        EXPECT_EQ(run_plain("morva = require('morva') lookup = require('morva.lookup') "
                            "make = require('coroutine.make')"),
                  "");
    }

    script_t& session(const std::string& code) { return start_session(code); }

    // Answers every request made so far (lookups, checks, the process
    // finder's), once each, and runs the loop, until nothing is left to do
    // or the work's bound is up.
    void answer_all()
    {
        morva_test::work_watch_t watch;
        do {
            io.restart();
            io.run_for(5ms);
            // What is ready runs before the answers, however little of the
            // 5 ms a loaded machine gave the loop.
            io.restart();
            io.poll();
            for (; lookups_answered < delegate.lookups.size(); ++lookups_answered)
                delegate.lookups[lookups_answered].callback(nullptr, {"a", "b"});
            for (; checks_answered < delegate.checks.size(); ++checks_answered)
                delegate.checks[checks_answered].callback(nullptr, true);
            for (; pids_answered < finder.requests.size(); ++pids_answered)
                finder.answer(pids_answered, static_cast<int>(::getpid()));
        } while ((!io.stopped() || lookups_answered < delegate.lookups.size() ||
                  checks_answered < delegate.checks.size() || pids_answered < finder.requests.size()) &&
                 watch.going());
        io.restart();
    }

    // Until nothing more goes: a future's finalizer lets go of its thread,
    // which the next cycle takes, with the futures it held.
    void collect()
    {
        for (int before = -1; before != lua_gc(L, LUA_GCCOUNTB, 0) + 1024 * lua_gc(L, LUA_GCCOUNT, 0);) {
            before = lua_gc(L, LUA_GCCOUNTB, 0) + 1024 * lua_gc(L, LUA_GCCOUNT, 0);
            lua_gc(L, LUA_GCCOLLECT, 0);
        }
    }

    // Collects until nothing more goes, with what Lua freed without its
    // finalizer released in between.
    void settle(thread_census_t& census)
    {
        collect();
        census.release_orphans();
        collect();
        // The threads kept for later coroutines are alive by design; a
        // coroutine the collection ended may have just left its own.
        while (kv::lua::drop_spare_threads(L) > 0)
            collect();
    }

    // After a case: neither a wait nor a thread is left of it.
    void expect_nothing_left(thread_census_t& census, std::size_t baseline)
    {
        run_plain("DONE = nil R = nil KEPT = nil");
        settle(census);
        EXPECT_EQ(kv::lua::coroutine_t::pending_waits(), 0u);
        EXPECT_EQ(census.live(), baseline) << "threads left alive";
    }

    std::string global(const char* name)
    {
        lua_getglobal(L, name);
        std::string text = kv::lua::safe_tostring(L, -1);
        lua_pop(L, 1);
        return text;
    }

    std::size_t lookups_answered = 0, checks_answered = 0, pids_answered = 0;
};

// ---- the audit table

struct binding_t {
    const char* name;
    const char* setup; // Lua statements the wait needs
    const char* wait;  // a Lua expression that waits
    // The process finder answers inside the request where the waiting
    // coroutine allows it: the wait goes on without a yield.
    bool at_once = false;
};

const binding_t bindings[] = {
    {"sleep", "", "morva.sleep(0.01)"},
    // The future's answer comes from the test, after all that is ready has
    // run: a timer of its own could end it before a case's other future
    // (sleep(0), started later) on a loaded machine.
    {"future wait", "local F = morva.async(function() return lookup.lookup('t@x') end)", "F.wait()"},
    {"lookup", "", "lookup.lookup('t@x')"},
    {"check", "", "lookup.check('v', 't@x')"},
    {"ctx.pid", "", "ctx.pid"},
    {"ctx.exe_path", "", "ctx.exe_path"},
    {"ctx.uid", "", "ctx.uid"},
    {"ctx.gid", "", "ctx.gid"},
    {"ctx.user", "", "ctx.user"},
    {"ctx.group", "", "ctx.group"},
    {"ctx.pid answered at once", "", "ctx.pid", true},
    {"ctx.exe_path answered at once", "", "ctx.exe_path", true},
    {"ctx.user answered at once", "", "ctx.user", true},
    {"ctx.group answered at once", "", "ctx.group", true},
};

// The process finder answers the binding's requests later, or at once where
// the waiting coroutine allows it.
void answer_as(fake_process_finder_t& finder, const binding_t& binding)
{
    finder.ready = nullptr;
    if (binding.at_once)
        finder.ready = [](const fake_process_finder_t::callback_t& callback) {
            callback(nullptr, static_cast<int>(::getpid()));
        };
}

// Values a script may pass when it resumes a thread: plain ones, and each
// of the daemon's userdata types, whole and what a weak table keeps of them
// past a collection (nothing).
const char* const resume_values[] = {
    "",
    "'text'",
    "5",
    "{}",
    "coroutine.create(print)",
    "select(2, pcall(lookup.check, 5, 'a@b'))",
    "EMPTIED(function() return select(2, pcall(lookup.check, 5, 'a@b')) end)",
    "select(2, debug.getupvalue(morva.async(function() end).wait, 1))",
    "EMPTIED(function() return select(2, debug.getupvalue(morva.async(function() end).wait, 1)) end)",
    "morva.ip('10.0.0.1')",
    "ctx.src",
    "select(2, debug.getupvalue(getmetatable(ctx).__index, 1))",
    "io.tmpfile()",
};

// VALUE stands for the values, unpacked.
const std::string prelude = std::string("local ctx = ...\n") + morva_test::emptied_function + R"(
local PACKED = table.pack(VALUE)
)";

struct way_t {
    const char* name;
    const char* code;     // SETUP, WAIT and VALUE are replaced
    const char* expected; // what the script returns
    bool per_value;       // once for each resume value
    // What it returns when the session's own wait is answered at once, before
    // anything else runs: where this differs from `expected`, only because
    // the wait is over sooner.
    const char* expected_at_once = nullptr;
};

const char* const refused = "false cannot resume a coroutine that waits for the daemon";
const char* const swallow_refused =
    "false Cannot wait in a coroutine run by coroutine.resume or coroutine.wrap, which would keep the wait from "
    "the daemon (use coroutine.make)";

const way_t ways[] = {
    {"waited for", "SETUP local r = WAIT return 'done'", "done", false},
    {"inside pcall", "SETUP local ok = pcall(function() return WAIT end) return tostring(ok)", "true", false},
    {"inside xpcall", "SETUP local ok = xpcall(function() return WAIT end, debug.traceback) return tostring(ok)",
     "true", false},
    {"inside coroutine.make",
     "SETUP local M = make() local ok = M.resume(M.create(function() return WAIT end)) return tostring(ok)", "true",
     false},
    {"plain coroutine resumed by coroutine.make",
     "SETUP local M = make() local ok = M.resume(coroutine.create(function() M.yield(WAIT) end)) "
     "return tostring(ok)",
     "true", false},
    {"session resumed by another future",
     "SETUP local me = coroutine.running() "
     "morva.async(function() morva.sleep(0) R = table.pack(coroutine.resume(me, VALUE)) end) "
     "local r = WAIT return tostring(R and R[1]) .. ' ' .. tostring(R and R[2])",
     refused, true, "nil nil"},
    {"future resumed by its session",
     "SETUP local T local H = morva.async(function() T = coroutine.running() local r = WAIT return 'done' end) "
     "local R = table.pack(coroutine.resume(T, VALUE)) local h = H.wait() "
     "return tostring(R[1]) .. ' ' .. tostring(R[2])",
     refused, true},
    {"coroutine.make's inner thread resumed by its session",
     "SETUP local M = make() local C = M.create(function() return WAIT end) "
     "local H = morva.async(function() return M.resume(C) end) "
     "local R = table.pack(coroutine.resume(C, VALUE)) local R2 = table.pack(M.resume(C, VALUE)) local h = H.wait() "
     "return tostring(R[1]) .. ' ' .. tostring(R[2]) .. '; ' .. tostring(R2[1]) .. ' ' .. tostring(R2[2])",
     "false cannot resume a coroutine that waits for the daemon; false cannot resume a coroutine that waits for "
     "the daemon",
     true},
    {"swallowed by coroutine.resume, dropped",
     "SETUP local C = coroutine.create(function() return WAIT end) local R = table.pack(coroutine.resume(C)) "
     "C = nil collectgarbage() collectgarbage() return tostring(R[1]) .. ' ' .. tostring(R[2]):gsub('^.-: ', '')",
     swallow_refused, false},
    {"swallowed by coroutine.resume, resumed later",
     "SETUP local C = coroutine.create(function() return WAIT end) local R = table.pack(coroutine.resume(C)) "
     "morva.sleep(0.02) local R2 = table.pack(coroutine.resume(C, VALUE)) "
     "return tostring(R[1]) .. ' ' .. tostring(R[2]):gsub('^.-: ', '') .. '; ' .. tostring(R2[1]) .. ' ' .. "
     "tostring(R2[2])",
     "false Cannot wait in a coroutine run by coroutine.resume or coroutine.wrap, which would keep the wait from "
     "the daemon (use coroutine.make); false cannot resume dead coroutine",
     true},
    {"swallowed by coroutine.wrap, left suspended",
     "SETUP KEPT = coroutine.wrap(function() return WAIT end) local ok, e = pcall(KEPT) "
     "return tostring(ok) .. ' ' .. tostring(e):gsub('^.-: ', '')",
     swallow_refused, false},
    {"coroutine.make's coroutine swallowed by coroutine.resume",
     "SETUP local M = make() local R = table.pack(coroutine.resume(M.create(function() return WAIT end))) "
     "return tostring(R[1]) .. ' ' .. tostring(R[2]):gsub('^.-: ', '')",
     swallow_refused, false},
    {"plain coroutine inside coroutine.make",
     "SETUP local M = make() local ok, R1, R2 = M.resume(M.create(function() "
     "  return coroutine.resume(coroutine.create(function() return WAIT end)) end)) "
     "return tostring(R1) .. ' ' .. tostring(R2):gsub('^.-: ', '')",
     swallow_refused, false},
    {"waiting future collected first",
     "SETUP do morva.async(function() local r = WAIT DONE = true end) end collectgarbage() collectgarbage() "
     "return tostring(DONE)",
     "nil", false},
};

std::string replaced(std::string code, const std::string& what, const std::string& with)
{
    for (auto at = code.find(what); at != std::string::npos; at = code.find(what, at + with.size()))
        code.replace(at, what.size(), with);
    return code;
}

std::string case_code(const binding_t& binding, const way_t& way, const std::string& value)
{
    std::string code = replaced(way.code, "SETUP", binding.setup);
    code = replaced(code, "WAIT", binding.wait);
    code = replaced(code, "VALUE", "table.unpack(PACKED, 1, PACKED.n)");
    return replaced(prelude, "VALUE", value) + code;
}

TEST_F(coroutine_waits_test, the_main_thread_is_not_resumed)
{
    // The hook's chunk runs on the main thread, which it can keep; while a
    // session runs, that thread's stack holds what the run keeps.
    EXPECT_EQ(run_plain("MAIN = coroutine.running()"), "");
    auto& script = session(R"(
        local r = table.pack(coroutine.resume(MAIN, 'x'))
        local w = table.pack(pcall(make().resume, MAIN))
        return tostring(r[1]) .. ' ' .. r[2] .. '; ' .. tostring(w[2]) .. ' ' .. w[3]
    )");
    answer_all();
    EXPECT_EQ(script.results, std::vector<std::string>{"false cannot resume non-suspended coroutine; false cannot "
                                                       "resume non-suspended coroutine"});
}

TEST_F(coroutine_waits_test, a_resume_lua_refuses_leaves_the_waits_of_the_session_working)
{
    // A coroutine.make layer that resumes a thread Lua will not resume (one
    // that runs, or one in normal status) gets Lua's refusal; the threads
    // on the way keep what tells where their waits go.
    struct case_t {
        const char* name;
        const char* code;
        const char* expected;
    } const cases[] = {
        {"the running session",
         "local R = table.pack(make().resume(coroutine.running())) morva.sleep(0) "
         "return tostring(R[1]) .. ' ' .. R[2]",
         "false cannot resume non-suspended coroutine"},
        {"the running future",
         "local F = morva.async(function() local R = table.pack(make().resume(coroutine.running())) "
         "morva.sleep(0) return tostring(R[1]) .. ' ' .. R[2] end) "
         "local r = F.wait() morva.sleep(0) return r",
         "false cannot resume non-suspended coroutine"},
        {"a layer's thread in normal status",
         "local M = make() local outer outer = M.create(function() "
         "  local inner = M.create(function() return M.resume(outer) end) "
         "  local ok, r1, r2 = M.resume(inner) morva.sleep(0) return tostring(r1) .. ' ' .. r2 end) "
         "local ok, r = M.resume(outer) morva.sleep(0) return r",
         "false cannot resume non-suspended coroutine"},
        {"a plain thread in normal status",
         "local M = make() local outer outer = coroutine.create(function() "
         "  local R = table.pack(M.resume(coroutine.create(function() return M.resume(outer) end))) "
         "  return R[2] end) "
         "local ok, r1, r2 = coroutine.resume(outer) morva.sleep(0) return tostring(r1) .. ' ' .. r2",
         "false cannot resume non-suspended coroutine"},
        {"a thread that failed",
         "local C = coroutine.create(function() error('x') end) coroutine.resume(C) "
         "local R = table.pack(make().resume(C)) morva.sleep(0) return tostring(R[1]) .. ' ' .. R[2]",
         "false cannot resume dead coroutine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& script = session(c.code);
        answer_all();
        EXPECT_EQ(script.outcome, script_t::finished) << script.error;
        EXPECT_EQ(script.results, std::vector<std::string>{c.expected});
    }
}

// The daemon's values have no finalizer, which would keep one a cycle longer
// as a weak table's key, released but reachable.
TEST_F(coroutine_waits_test, a_collection_leaves_no_daemon_value_in_a_weak_table)
{
    auto& script = session(replaced(prelude, "VALUE", "nil") + R"(
        local e = EMPTIED(function() return select(2, pcall(lookup.check, 5, 'a@b')) end)
        local f = EMPTIED(function() return select(2, debug.getupvalue(morva.async(function() end).wait, 1)) end)
        return type(e), type(f)
    )");
    answer_all();
    EXPECT_EQ(script.results, (std::vector<std::string>{"nil", "nil"}));
}

TEST_F(coroutine_waits_test, every_waiting_binding_against_every_way_to_reach_it)
{
    thread_census_t census(L);
    settle(census);
    const std::size_t baseline = census.live();
    for (const auto& binding : bindings)
        for (const auto& way : ways)
            for (const char* value : resume_values) {
                if (!way.per_value && value != resume_values[0])
                    continue;
                SCOPED_TRACE(std::string(binding.name) + ", " + way.name + ", value " + value);
                run_plain("DONE = nil R = nil KEPT = nil");
                answer_as(finder, binding);
                auto& script = session(case_code(binding, way, value));
                answer_all();
                EXPECT_EQ(script.outcome, script_t::finished) << script.error;
                const char* expected =
                    binding.at_once && way.expected_at_once != nullptr ? way.expected_at_once : way.expected;
                EXPECT_EQ(script.results, std::vector<std::string>{expected});
                EXPECT_EQ(kv::lua::coroutine_t::pending_waits(), 0u);
                scripts.clear();
                run_plain("DONE = nil R = nil KEPT = nil");
                settle(census);
                EXPECT_EQ(census.live(), baseline) << "threads left alive";
            }
}

TEST_F(coroutine_waits_test, sessions_that_end_while_they_wait)
{
    // The daemon drops a session that waits (its connection went): the
    // answers that come later find nothing to resume, and every thread goes.
    thread_census_t census(L);
    settle(census);
    const std::size_t baseline = census.live();
    for (const auto& binding : bindings)
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(binding.name) + ", " + way.name);
            answer_as(finder, binding);
            session(case_code(binding, way, "'text'"));
            io.restart();
            io.poll();
            scripts.clear();
            answer_all();
            expect_nothing_left(census, baseline);
        }
}

TEST_F(coroutine_waits_test, the_state_closes_while_sessions_wait)
{
    for (const auto& binding : bindings)
        for (const auto& way : ways) {
            answer_as(finder, binding);
            session(case_code(binding, way, "'text'"));
        }
    io.poll();
    scripts.clear();
    state.reset();
    answer_all();
    EXPECT_EQ(kv::lua::coroutine_t::pending_waits(), 0u);
}

class coroutine_waits_full_memory_test : public coroutine_waits_test {
public:
    coroutine_waits_full_memory_test() : coroutine_waits_test(small_memory_limit) {}
};

TEST_F(coroutine_waits_full_memory_test, every_case_with_the_memory_full)
{
    // The state's memory is filled to its limit, then a little is given back:
    // allocations fail at a different point of each case. A case may fail
    // ("not enough memory"), or find that the future that was to answer it
    // ran out of memory first (R, which it sets, is nil); never the daemon.
    thread_census_t census(L);
    settle(census);
    const std::size_t baseline = census.live();
    for (const int slack : {0, 1, 4, 16, 64})
        for (const auto& binding : bindings)
            for (const auto& way : ways) {
                SCOPED_TRACE(std::string(binding.name) + ", " + way.name + ", slack " + std::to_string(slack));
                const std::string fill = "local HOG, size = {}, 65536 "
                                         "local function grow() HOG[#HOG + 1] = string.rep('x', size) end "
                                         "while size >= 16 do if not pcall(grow) then size = size // 2 end end "
                                         "for i = 1, " + std::to_string(slack) + " do HOG[#HOG] = nil end ";
                answer_as(finder, binding);
                auto& script = session(replaced(case_code(binding, way, "'text'"), "local ctx = ...",
                                                "local ctx = ... " + fill));
                answer_all();
                if (script.outcome == script_t::failed) {
                    EXPECT_TRUE(script.error.find("not enough memory") != std::string::npos
                                || script.error.find("a nil value (global 'R')") != std::string::npos)
                        << script.error;
                }
                scripts.clear();
                expect_nothing_left(census, baseline);
            }
}

// ---- the hooks that ended the daemon, and chains

TEST_F(coroutine_waits_test, a_swallowed_wait_whose_coroutine_is_collected)
{
    auto& script = session(R"(
        local G = morva.async(function() morva.sleep(0.01) return 1 end)
        KEEP = {G}
        KEEP[2] = morva.async(function()
          local C = coroutine.create(function() return G.wait() end)
          R = table.pack(coroutine.resume(C))
          C = nil
          collectgarbage() collectgarbage()
          STRINGS = {}
          for i = 1, 1000 do STRINGS[i] = ("\0"):rep(100 + i % 400) end
          return "done"
        end)
        return G.wait(), KEEP[2].wait()
    )");
    answer_all();
    EXPECT_EQ(script.outcome, script_t::finished) << script.error;
    EXPECT_EQ(script.results, (std::vector<std::string>{"1", "done"}));
    EXPECT_EQ(run_plain("assert(R[1] == false and R[2]:find('Cannot wait in a coroutine run by', 1, true), "
                        "tostring(R[2]))"),
              "");
}

TEST_F(coroutine_waits_test, a_session_resumed_by_a_future_with_an_emptied_exception)
{
    auto& script = session(R"(
        local ctx = ...
        local W = setmetatable({}, {__mode = "k"})
        local _, e = pcall(lookup.check, 5, "a@b")
        W[e] = true; e = nil; collectgarbage()
        local empty = next(W)
        local me = coroutine.running()
        morva.async(function() morva.sleep(0) R = table.pack(coroutine.resume(me, empty)) end)
        return ctx.pid
    )");
    io.restart();
    io.run_for(20ms);
    // The sleep's end runs however little of the 20 ms a loaded machine gave the loop.
    io.restart();
    io.poll();
    ASSERT_EQ(finder.requests.size(), 1u);
    EXPECT_EQ(script.outcome, script_t::pending);
    finder.answer(0, 1234);
    answer_all();
    EXPECT_EQ(script.outcome, script_t::finished) << script.error;
    EXPECT_EQ(script.results, std::vector<std::string>{"1234"});
    EXPECT_EQ(run_plain("assert(R[1] == false and R[2] == 'cannot resume a coroutine that waits for the daemon', "
                        "tostring(R[2]))"),
              "");
}

TEST_F(coroutine_waits_test, chains_of_100000_waits)
{
    // Each future waits on the one before; the first ends once the whole
    // chain stands, which takes several runs: one run cannot pay for
    // 100,000 threads.
    auto& futures = session(R"(
        local chained = false
        local prev = morva.async(function() while not chained do morva.sleep(0.001) end return 1 end)
        for i = 1, 100000 do
          local before = prev
          prev = morva.async(function() return before.wait() + 1 end)
          if i % 2000 == 0 then morva.sleep(0) end
        end
        chained = true
        return prev.wait()
    )");
    // Each layer of coroutine.make passes the wait of the one inside it outward.
    auto& layers = session(R"(
        local M = make()
        local function nest(n)
          if n == 0 then return morva.sleep(0.01) or n end
          return select(2, M.resume(M.create(nest), n - 1)) + 1
        end
        return nest(150)
    )");
    answer_all();
    EXPECT_EQ(futures.outcome, script_t::finished) << futures.error;
    EXPECT_EQ(futures.results, std::vector<std::string>{"100001"});
    EXPECT_EQ(layers.outcome, script_t::finished) << layers.error;
    EXPECT_EQ(layers.results, std::vector<std::string>{"150"});
    EXPECT_EQ(kv::lua::coroutine_t::pending_waits(), 0u);
}

} // namespace
