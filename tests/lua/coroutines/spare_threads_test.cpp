// A program coroutine that returned leaves its thread to the next one, which
// cannot tell it from a new thread; a thread a script may hold, or one with
// anything left on it, is never handed on.
#include <cstddef>
#include <string>

#include "lua/binding/registry.hpp"
#include "lua/binding/registry_keys.hpp"
#include "tests/lua/lua_fixture.hpp"

namespace {

using morva_test::script_t;

class spare_threads_test : public morva_test::lua_fixture {
public:
    // Threads kept for later coroutines.
    std::size_t spare_threads()
    {
        kv::lua::get_registry(L, kv::lua::registry_key::spare_threads);
        const std::size_t count = lua_rawlen(L, -1);
        lua_pop(L, 1);
        return count;
    }

    // Runs code as a program coroutine to its end (or first wait) and
    // destroys the coroutine; returns its thread.
    lua_State* run_and_destroy(const std::string& code)
    {
        lua_State* T = start(code).thread();
        drain();
        scripts.clear();
        return T;
    }
};

TEST_F(spare_threads_test, a_thread_that_returned_serves_the_next_coroutine)
{
    lua_State* first = run_and_destroy("local t = {} for i = 1, 100 do t[i] = tostring(i) end");
    EXPECT_EQ(spare_threads(), 1u);

    script_t& next = start("return 1 + 1, coroutine.isyieldable(), coroutine.status(coroutine.running())");
    drain();
    EXPECT_EQ(next.thread(), first);
    EXPECT_EQ(spare_threads(), 0u);
    ASSERT_EQ(next.outcome, script_t::finished) << next.error;
    EXPECT_EQ(next.results, (std::vector<std::string>{"2", "true", "running"}));
}

// Lua keeps a hook with its thread: one a run set must not reach the next
// coroutine, whose instruction budget counts as on a new thread.
TEST_F(spare_threads_test, a_hook_the_last_run_set_does_not_follow_its_thread)
{
    lua_State* first = run_and_destroy("debug.sethook(function() lines = (lines or 0) + 1 end, 'l')");
    ASSERT_EQ(spare_threads(), 1u);

    // Taken before the run: a failed run moves its error to a fresh thread.
    load("while true do end");
    scripts.push_back(kv::lua::coroutine_t::make<script_t>(L));
    script_t& looping = *scripts.back();
    EXPECT_EQ(looping.thread(), first);
    looping.start();
    drain();
    ASSERT_EQ(looping.outcome, script_t::failed);
    EXPECT_NE(looping.error.find("instruction budget"), std::string::npos) << looping.error;
}

TEST_F(spare_threads_test, a_thread_that_may_be_held_or_is_not_empty_is_not_kept)
{
    struct case_t {
        const char* name;
        const char* code;
    };
    const case_t cases[] = {
        {"kept by the script", "held = coroutine.running()"},
        {"kept through coroutine.make", "held = require('coroutine.make')().running()"},
        {"failed", "error('no')"},
        {"returned values, which stay on its stack", "return 1"},
        {"destroyed while it waits", "require('morva.lookup').lookup('ldap@people')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_and_destroy(c.code);
        EXPECT_EQ(spare_threads(), 0u);
    }
}

TEST_F(spare_threads_test, a_thread_a_script_kept_stays_dead_for_the_next_coroutine)
{
    run_and_destroy("held = coroutine.running()");
    EXPECT_EQ(finish("local ok, err = coroutine.resume(held) "
                     "return coroutine.status(held), ok, err, held == coroutine.running()"),
              (std::vector<std::string>{"dead", "false", "cannot resume dead coroutine", "false"}));
}

// The registry is a script's to change (debug.getregistry): a kept entry
// that no longer names an idle thread is passed over.
TEST_F(spare_threads_test, a_kept_entry_that_is_no_idle_thread_is_passed_over)
{
    const char* replacements[] = {"'not a thread'", "coroutine.create(function() coroutine.yield() end)"};
    for (const char* replacement : replacements) {
        SCOPED_TRACE(replacement);
        lua_State* first = run_and_destroy("");
        ASSERT_EQ(spare_threads(), 1u);
        EXPECT_EQ(run_plain("local r = debug.getregistry() local ref = r['kv.lua.spare_threads'][1] "
                            "r[ref] = " + std::string(replacement) + " "
                            "if type(r[ref]) == 'thread' then coroutine.resume(r[ref]) end"),
                  "");
        EXPECT_EQ(spare_threads(), 1u);

        script_t& next = start("return 7");
        drain();
        EXPECT_NE(next.thread(), first);
        EXPECT_EQ(spare_threads(), 0u);
        ASSERT_EQ(next.outcome, script_t::finished) << next.error;
        EXPECT_EQ(next.results, std::vector<std::string>{"7"});
        scripts.clear();
    }
}

} // namespace
