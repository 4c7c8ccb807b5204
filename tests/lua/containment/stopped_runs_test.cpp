// How a run past its budget or its time ends: where it stands, in time that
// does not grow with the depth of its calls or the pcalls it sits in, and for
// good: a thread left by a stop never runs again, whoever resumes it.
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/memory_limit.hpp"
#include "lua/containment/run_clock.hpp"
#include "lua/coroutines/coroutine.hpp"
#include "tests/lua/lua_fixture.hpp"

namespace {

using morva_test::lua_fixture;
using morva_test::script_t;
using namespace std::chrono_literals;

const std::string budget_error = "instruction budget of 20000000 exceeded without a wait";
const std::string clock_error = "held the event loop past its limit of 300 ms";

// The error of a stop, by whichever of the two met the run first.
bool stop_error(const std::string& error)
{
    return error.find(budget_error) != std::string::npos || error.find(clock_error) != std::string::npos;
}

double cpu_seconds()
{
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// The limit of the clock at a stop's bottom. The recursion down to it runs
// without the clock: its time grows with the depth and with what else the
// machine does, and it is not what a case measures.
std::chrono::nanoseconds bottom_limit{0};

int clock_on(lua_State*)
{
    kv::lua::set_hold_limit(bottom_limit);
    return 0;
}

class stopped_runs_test : public lua_fixture {
public:
    stopped_runs_test() : previous_(kv::lua::set_hold_limit(300ms))
    {
        // Made outside every run: comparing them is one instruction that
        // takes a long time, so that a loop of them meets the clock before
        // the budget.
        EXPECT_EQ(run_plain("morva = require('morva')\n"
                            "A = string.rep('x', 2^22) .. 'a'\n"
                            "B = string.rep('x', 2^22) .. 'b'\n"),
                  "");
        lua_register(L, "clock_on", clock_on);
    }
    ~stopped_runs_test() override { kv::lua::set_hold_limit(previous_); }

    // Recurses `depth` levels, each under pcall, giving the C stack back with
    // a wait every hundred levels; returns the depth reached and, for
    // depth == 0, as deep as Lua allows. The bottom level turns the clock on
    // and starts a run of its own.
    static std::string recursion(const std::string& depth, const std::string& bottom)
    {
        return "local limit = " + depth + "\n"
               "local reached = 0\n"
               "local function f(n)\n"
               "  if n % 100 == 0 then morva.sleep(0) end\n"
               "  reached = n\n"
               "  if limit == 0 or n < limit then pcall(f, n + 1) return end\n"
               "  clock_on() morva.sleep(0)\n"
               "  STOP_START = os.clock()\n"
               "  " + bottom + "\n"
               "end\n"
               "morva.sleep(0)\n"
               "f(1)\n"
               "return reached\n";
    }

    // The deepest recursion Lua allows here, less a margin for the calls the
    // bottom level makes. Found without the clock, as a probe.
    int deepest()
    {
        const auto clocked = kv::lua::set_hold_limit(0ns);
        const auto results = finish(recursion("0", ""));
        kv::lua::set_hold_limit(clocked);
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? 1000 : std::stoi(results[0]) - 50;
    }

    // Runs the recursion down to depth, stopped there by `bottom` with the
    // clock's limit at `limit`; returns the CPU time from the bottom level's
    // start to the end of the run.
    double stop_at(int depth, const std::string& bottom, std::chrono::nanoseconds limit, const std::string& error)
    {
        bottom_limit = limit;
        kv::lua::set_hold_limit(0ns);
        auto& script = start(recursion(std::to_string(depth), bottom));
        double ended = 0;
        script.on_end = [&] { ended = cpu_seconds(); };
        drain();
        EXPECT_EQ(script.outcome, script_t::failed) << depth;
        EXPECT_NE(script.error.find(error), std::string::npos) << depth << ": " << script.error;
        lua_getglobal(L, "STOP_START");
        const double started = lua_tonumber(L, -1);
        lua_pop(L, 1);
        EXPECT_GT(started, 0) << depth;
        return ended - started;
    }

    // The state sound afterwards: it runs a script, nothing waits, and the
    // left thread's frames are collected.
    void expect_sound(std::size_t start_bytes)
    {
        EXPECT_EQ(finish("return 'after'"), std::vector<std::string>{"after"});
        EXPECT_EQ(kv::lua::coroutine_t::pending_waits(), 0u);
        scripts.clear();
        lua_gc(L, LUA_GCCOLLECT, 0);
        EXPECT_LT(kv::lua::memory_in_use(L), start_bytes + (1u << 20));
    }

private:
    std::chrono::nanoseconds previous_;
};

TEST_F(stopped_runs_test, a_stopped_run_ends_in_time_that_does_not_grow_with_its_depth)
{
    // The budget's stop has the build's own clock, which keeps far more than
    // a margin of four over a budget's worth of this loop (hundredths of a
    // second): the budget meets the run first, however busy the machine.
    const struct {
        const char* name;
        const char* bottom;
        std::chrono::nanoseconds limit;
        const std::string& error;
    } stops[] = {
        {"the budget", "while true do end", kv::lua::hold_limit, budget_error},
        {"the clock", "while true do local _ = A < B end", 300ms, clock_error},
    };
    lua_gc(L, LUA_GCCOLLECT, 0);
    const std::size_t start_bytes = kv::lua::memory_in_use(L);
    const int depths[] = {1000, 10000, deepest()};
    EXPECT_GT(depths[2], 100000);
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        for (const int depth : depths) {
            // What the stop takes on a shallow run just before, the bottom's
            // own work included: the deep one may take little more. That
            // work is CPU time the clock measures out, or a budget's worth
            // of instructions, whose CPU time other work on the machine (a
            // compiler on the core's other hyperthread) stretches up to three
            // times, also between the two runs; half a second more is room
            // for leaving the deep run, and far below what unwinding it
            // takes: seconds for 10,000 levels, minutes as deep as Lua allows.
            const double shallow = stop_at(1, stop.bottom, stop.limit, stop.error);
            const double taken = stop_at(depth, stop.bottom, stop.limit, stop.error);
            EXPECT_LT(taken, 3 * shallow + 0.5) << depth << " levels; one level just before: " << shallow;
        }
        expect_sound(start_bytes);
    }
}

TEST_F(stopped_runs_test, a_coroutine_left_by_a_stop_never_goes_on)
{
    // Each way a script resumes a coroutine of its own, from a run on the
    // main thread, which cannot be left: the stop meets the coroutine, which
    // is left, and then the run, which ends with the error. The coroutine
    // that a later run resumes is dead, and its loop never ran on.
    const struct {
        const char* name;
        const char* make;
        const char* resume;
    } ways[] = {
        {"coroutine.resume", "CO = coroutine.create(LOOP)", "return coroutine.resume(CO)"},
        {"coroutine.wrap", "CO = coroutine.wrap(LOOP)", "return pcall(CO)"},
        {"coroutine.make", "M = require('coroutine.make')() CO = M.create(LOOP)", "return M.resume(CO)"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_EQ(run_plain("COUNT = 0 function LOOP() while true do COUNT = COUNT + 1 end end"), "");
        ASSERT_EQ(run_plain(way.make), "");
        load(std::string(way.resume) + "\n");
        int status;
        {
            const kv::lua::budget_scope_t run(L);
            status = lua_pcall(L, 0, LUA_MULTRET, 0);
        }
        ASSERT_NE(status, LUA_OK);
        const std::string error = kv::lua::error_text(L);
        EXPECT_TRUE(stop_error(error)) << error;
        lua_settop(L, 0);
        ASSERT_EQ(run_plain("COUNTED = COUNT"), "");

        load(std::string(way.resume) + "\n");
        ASSERT_EQ(lua_pcall(L, 0, 2, 0), LUA_OK) << kv::lua::error_text(L);
        EXPECT_FALSE(lua_toboolean(L, -2));
        EXPECT_NE(kv::lua::to_string(L, -1).find("cannot resume dead coroutine"), std::string::npos)
            << kv::lua::to_string(L, -1);
        lua_settop(L, 0);
        ASSERT_EQ(run_plain("assert(COUNT == COUNTED, 'the loop went on')"), "");
    }
}

TEST_F(stopped_runs_test, a_program_coroutine_stopped_inside_a_coroutine_of_its_own_ends_with_the_error)
{
    // The stop meets the hook's own coroutine first, then the hook: neither
    // goes on, whatever the hook does with the coroutine's failure.
    const struct {
        const char* name;
        const char* code;
    } cases[] = {
        {"a loop in a coroutine resumed again after its failure",
         "local co = coroutine.create(function() while true do end end)\n"
         "while true do coroutine.resume(co) end"},
        {"a loop in a wrapped coroutine under pcall", "while true do pcall(coroutine.wrap(function() while true do end end)) end"},
        {"a loop under coroutine.make's layers, with a wait before it",
         "local M = require('coroutine.make')()\n"
         "local co = M.create(function() morva.sleep(0) while true do end end)\n"
         "while true do M.resume(co) end"},
    };
    for (const auto& c : cases) {
        const std::string error = failure(c.code);
        EXPECT_TRUE(stop_error(error)) << c.name << ": " << error;
        EXPECT_EQ(finish("return 'after'"), std::vector<std::string>{"after"}) << c.name;
        EXPECT_EQ(kv::lua::coroutine_t::pending_waits(), 0u) << c.name;
    }
}

} // namespace
