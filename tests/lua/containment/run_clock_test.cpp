// The clock behind the budget, with its limit lowered: runs that keep to
// their budget of units, or switch the count off, yet would hold the event
// loop for minutes end with the clock's error, whatever the script does to
// catch it; many runs of one hook taking turns add up, runs with the loop's
// turns between them do not; the state stays sound afterwards.
#include <chrono>
#include <string>
#include <vector>

#include "lua/containment/memory_limit.hpp"
#include "lua/containment/run_clock.hpp"
#include "lua/coroutines/coroutine.hpp"
#include "tests/lua/lua_fixture.hpp"

namespace {

using morva_test::lua_fixture;
using namespace std::chrono_literals;

constexpr std::size_t state_limit = 64u << 20;

const std::string held = "held the event loop past its limit of 300 ms";

class run_clock_test : public lua_fixture {
public:
    run_clock_test() : lua_fixture(state_limit), previous_(kv::lua::set_hold_limit(300ms))
    {
        EXPECT_EQ(run_plain("morva = require('morva')"), "");
    }
    ~run_clock_test() override { kv::lua::set_hold_limit(previous_); }

    // The state sound after a case: it runs a script, nothing waits any
    // more, and what the case made is collected.
    void expect_sound(const std::string& name, std::size_t start)
    {
        EXPECT_EQ(finish("return 'after'"), std::vector<std::string>{"after"}) << name;
        EXPECT_EQ(kv::lua::coroutine_t::pending_waits(), 0u) << name;
        scripts.clear();
        lua_gc(L, LUA_GCCOLLECT, 0);
        EXPECT_LT(kv::lua::memory_in_use(L), start + (1u << 20)) << name;
    }

private:
    std::chrono::nanoseconds previous_;
};

TEST_F(run_clock_test, runs_that_keep_to_their_budget_but_hold_the_loop_end_with_the_clocks_error)
{
    // Made outside every run, which no budget or limit bounds: two strings
    // that differ in their last byte, many small tables for the collector to
    // walk, and large strings that take the state close to its memory limit.
    ASSERT_EQ(run_plain("A = string.rep('x', 8 * 2^20) .. 'a'\n"
                        "B = string.rep('x', 8 * 2^20) .. 'b'\n"
                        "SPARSE = {} for i = 1, 2^20 do SPARSE[i] = true end\n"
                        "for i = 1, 2^20 - 1 do SPARSE[i] = nil end\n"),
              "");
    const struct {
        const char* name;
        const char* code;
    } cases[] = {
        // One instruction each, a few thousand instructions a second.
        {"comparisons of long strings", "local n = 0 for i = 1, 1e9 do if A < B then n = n + 1 end end"},
        {"the same, each under pcall", "for i = 1, 1e9 do pcall(function() return A < B end) end"},
        {"next over a sparse array", "for i = 1, 1e9 do local k = next(SPARSE) end"},
        {"the count switched off", "debug.sethook() while true do end"},
        {"the count switched off, the error caught and the count switched off again",
         "while true do pcall(function() debug.sethook() while true do end end) debug.sethook() end"},
        {"the count switched off in a coroutine of the script",
         "coroutine.wrap(function() debug.sethook() while true do end end)()"},
        {"coroutines made without the count, resumed one after the other",
         "debug.sethook() while true do coroutine.resume(coroutine.create(function() while true do end end)) end"},
        {"a hook function of the script's own that switches the count off",
         "debug.sethook(function() debug.sethook() end, '', 1) while true do end"},
    };
    lua_gc(L, LUA_GCCOLLECT, 0);
    const std::size_t start = kv::lua::memory_in_use(L);
    for (const auto& c : cases) {
        const std::string error = failure(c.code);
        EXPECT_NE(error.find(held), std::string::npos) << c.name << ": " << error;
        expect_sound(c.name, start);
    }
}

TEST_F(run_clock_test, lua_collecting_the_heap_after_each_refused_allocation_ends_with_the_clocks_error)
{
    // The state filled outside every run up to a few MiB below its limit,
    // with many small tables: each allocation of 16 MiB the limit refuses is
    // followed by a full collection of them, which no instruction pays for.
    ASSERT_EQ(run_plain("SMALL = {} for i = 1, 200000 do SMALL[i] = {} end\n"
                        "BIG = string.rep('x', 8 * 2^20)\n"
                        "FILL = {}\n"),
              "");
    for (;;) {
        // Without garbage, which the collection would free.
        lua_gc(L, LUA_GCCOLLECT, 0);
        if (kv::lua::memory_in_use(L) + (12u << 20) >= state_limit)
            break;
        ASSERT_EQ(run_plain("FILL[#FILL + 1] = string.rep('y', 2^20) .. #FILL"), "");
    }
    const std::string error = failure("for i = 1, 1e9 do pcall(function() return BIG .. BIG end) end");
    EXPECT_NE(error.find(held), std::string::npos) << error;
    // Enough memory is left for a run to go on.
    EXPECT_EQ(finish("return #BIG .. ' ' .. #FILL[1]"), std::vector<std::string>{"8388608 1048577"});
    EXPECT_EQ(kv::lua::coroutine_t::pending_waits(), 0u);
}

TEST_F(run_clock_test, runs_of_one_hook_taking_turns_add_up_until_the_loop_turns)
{
    // Fifty futures, each run of each a tenth of the limit or so, all ready
    // at each turn of the loop and without end: together they hold it. The
    // hook's every run fails from then on, its own and its futures'.
    lua_gc(L, LUA_GCCOLLECT, 0);
    const std::size_t start = kv::lua::memory_in_use(L);
    const std::string error = failure("local futures = {}\n"
                                      "for i = 1, 50 do\n"
                                      "  futures[i] = morva.async(function()\n"
                                      "    while true do\n"
                                      "      morva.sleep(0)\n"
                                      "      local x = 0 for k = 1, 3000000 do x = x + k end\n"
                                      "    end\n"
                                      "  end)\n"
                                      "end\n"
                                      "for i = 1, #futures do futures[i].wait() end");
    EXPECT_NE(error.find(held), std::string::npos) << error;
    expect_sound("futures taking turns", start);

    // One future's runs, each ready only at the next turn of the loop, take
    // many times the limit in all and end as they would without the clock.
    EXPECT_EQ(finish("local f = morva.async(function()\n"
                     "  for r = 1, 300 do\n"
                     "    local x = 0 for k = 1, 300000 do x = x + k end\n"
                     "    morva.sleep(0)\n"
                     "  end\n"
                     "  return 'done'\n"
                     "end)\n"
                     "return f.wait()"),
              std::vector<std::string>{"done"});
    // And another hook goes on after one met the limit.
    EXPECT_EQ(finish("local f = morva.async(function() morva.sleep(0) return 'other' end) return f.wait()"),
              std::vector<std::string>{"other"});
}

} // namespace
