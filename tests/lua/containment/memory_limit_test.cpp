// The memory limit of the state: a run that allocates past it fails with
// Lua's "not enough memory" (or the budget's error, which pays for the
// collection that follows), the state goes on, and the count of its
// allocator stays exact, so the memory shows as released after a collection.
#include <string>

#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/memory_limit.hpp"
#include "tests/lua/lua_fixture.hpp"

namespace {

using morva_test::lua_fixture;

class memory_limit_test : public lua_fixture {
public:
    // What Lua itself counts; equal to the allocator's count when every
    // block went through it and every release was counted.
    std::size_t lua_count() { return std::size_t(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0); }

    std::size_t collected()
    {
        lua_gc(L, LUA_GCCOLLECT, 0);
        return kv::lua::memory_in_use(L);
    }
};

TEST_F(memory_limit_test, a_run_past_the_limit_fails_and_its_memory_is_released)
{
    struct case_t {
        const char* name;
        const char* code;
    } const cases[] = {
        {"one huge string", "local s = string.rep('x', 2^31 - 1) return #s"},
        // One run pays for a few MiB only: these grow across waits.
        {"a table growing in a loop",
         "local t = {} while true do t[#t + 1] = ('x'):rep(4096) .. #t"
         " if #t % 1000 == 0 then morva.sleep(0) end end"},
        // Kept by a global: released once the global is gone.
        {"a global table",
         "big = {} for i = 1, 1e9 do big[i] = ('z'):rep(1000) .. i if i % 4000 == 0 then morva.sleep(0) end end"},
    };
    ASSERT_EQ(run_plain("morva = require('morva')"), "");
    const std::size_t start = collected();
    EXPECT_EQ(kv::lua::memory_in_use(L), lua_count());
    for (const auto& c : cases) {
        const std::string error = failure(c.code);
        // The growth itself is paid from the run's budget, which a case
        // may spend first.
        EXPECT_TRUE(error.find("not enough memory") != std::string::npos
                    || error.find("instruction budget") != std::string::npos)
            << c.name << ": " << error;
        // At most what describing the failure took after the run, which is always served.
        EXPECT_LE(kv::lua::memory_in_use(L), kv::lua::memory_limit + (64u << 10)) << c.name;
        EXPECT_EQ(kv::lua::memory_in_use(L), lua_count()) << c.name;
        // A failed thread keeps its stack until it is collected.
        scripts.clear();
        ASSERT_EQ(run_plain("big = nil"), "");
        EXPECT_LT(collected(), start + (1u << 20)) << c.name;
        EXPECT_EQ(kv::lua::memory_in_use(L), lua_count()) << c.name;
    }
    // The state goes on.
    EXPECT_EQ(finish("return #('x'):rep(2^20)"), std::vector<std::string>{"1048576"});
}

// An error outside every protected call leaves the state unusable: the
// process logs it and ends with its own status, instead of Lua's abort.
TEST(memory_limit_panic, an_unprotected_error_ends_the_process_with_its_status)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            lua_State* state = kv::lua::new_limited_state();
            lua_pushstring(state, "boom");
            lua_error(state);
        },
        testing::ExitedWithCode(124), "Lua PANIC, an error outside every protected call: boom");
}

// A run nested in another (a future started by a running hook) that ended
// by an allocation its budget refused is given the budget's text at its end,
// while the enclosing run goes on and the memory limit still applies: that
// push is the daemon's own and is served with the state's memory full.
TEST(memory_limit_nested_run, the_end_of_a_spent_nested_run_is_served_with_the_memory_full)
{
    lua_State* L = kv::lua::new_limited_state(64u << 20);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    // Slots for what fills the memory, made before any run.
    lua_createtable(L, 1 << 16, 0);
    const int filler = lua_gettop(L);
    lua_State* enclosing = lua_newthread(L);
    lua_State* nested = lua_newthread(L);
    // Doubling a string soon asks for more than the budget has left.
    ASSERT_EQ(luaL_loadstring(nested, "local s = ('x'):rep(2^20) while true do s = s .. s end"), LUA_OK);
    {
        const kv::lua::budget_scope_t enclosing_run(enclosing);
        {
            const kv::lua::budget_scope_t nested_run(nested);
            ASSERT_EQ(lua_resume(nested, enclosing, 0), LUA_ERRMEM);
            // Small blocks, which a spent run is still served, up to the limit.
            int slot = 0;
            for (lua_Integer size = 4000; size > 0; size /= 2) {
                for (;;) {
                    lua_pushcfunction(L, [](lua_State* L) {
                        lua_newuserdata(L, static_cast<std::size_t>(lua_tointeger(L, 1)));
                        return 1;
                    });
                    lua_pushinteger(L, size);
                    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
                        lua_pop(L, 1);
                        break;
                    }
                    lua_rawseti(L, filler, ++slot);
                }
            }
            ASSERT_GT(slot, 0);
        }
        ASSERT_EQ(lua_type(nested, -1), LUA_TSTRING);
        EXPECT_NE(std::string(lua_tostring(nested, -1)).find("instruction budget of 20000000 exceeded without a wait"),
                  std::string::npos)
            << lua_tostring(nested, -1);
    }
    kv::lua::close_limited_state(L);
}

} // namespace
