// The intercept module's registry entries, and the session's body, which
// calls the hook and gathers the artifacts of a CHECK through the module's chunk.
#include <memory>

#include "lua/containment/userdata_owners.hpp"
#include "lua/intercept/intercept_driver.hpp"
#include "lua/intercept/intercept_types.hpp"
#include "tests/lua/lua_fixture.hpp"

namespace {

using morva_test::lua_fixture;
namespace intercept = fw::lua::intercept;

// The outcome the body returns, an integer, by name.
std::string outcome_name(const std::string& outcome)
{
    const std::pair<int, const char*> names[] = {
        {intercept::CHECK, "CHECK"},   {intercept::PASS, "PASS"},
        {intercept::DROP, "DROP"},     {intercept::REJECT, "REJECT"},
        {intercept::HOOK_FAILED, "failed"}, {intercept::NO_VERDICT, "no verdict"},
    };
    for (const auto& [value, name] : names)
        if (outcome == std::to_string(value))
            return name;
    return "unknown outcome " + outcome;
}

class intercept_types_test : public lua_fixture {
public:
    // Runs the session's body (hook, ctx) outside any session, on a context
    // that, like the real one, keeps what it looked up (recorded in LOOKED);
    // returns the four results as texts, the outcome by name.
    std::vector<std::string> call(const std::string& hook)
    {
        EXPECT_EQ(run_plain("LOOKED = {} CTX = setmetatable({}, { __index = function(t, k)"
                            " LOOKED[#LOOKED + 1] = k rawset(t, k, 'looked-' .. k) return t[k] end })"),
                  "");
        lua_pushcfunction(L, intercept::call_get_artifacts);
        load("return " + hook);
        lua_call(L, 0, 1);
        lua_getglobal(L, "CTX");
        std::vector<std::string> results;
        if (lua_pcall(L, 2, 4, 0) != LUA_OK) {
            ADD_FAILURE() << kv::lua::error_text(L);
            return results;
        }
        for (int i = 1; i <= 4; ++i)
            results.push_back(kv::lua::tostring(L, i));
        results[1] = outcome_name(results[1]);
        lua_settop(L, 0);
        return results;
    }

    std::string looked()
    {
        load("return table.concat(LOOKED, ',')");
        lua_call(L, 0, 1);
        std::string text = kv::lua::to_string(L, -1);
        lua_pop(L, 1);
        return text;
    }
};

TEST_F(intercept_types_test, registry_entries)
{
    struct entry_t {
        const char* key;
        int type;
    } const entries[] = {
        {intercept::registry_key::process_finder, LUA_TNIL}, // a host object, out of scripts' reach
        {intercept::registry_key::shared_ptr_metatable, LUA_TTABLE},
    };
    for (const auto& entry : entries) {
        kv::lua::get_registry(L, entry.key);
        EXPECT_EQ(lua_type(L, -1), entry.type) << entry.key;
        lua_pop(L, 1);
    }
}

TEST_F(intercept_types_test, verdict_words)
{
    const std::pair<intercept::verdict_t, const char*> words[] = {
        {intercept::CHECK, "CHECK"}, {intercept::PASS, "PASS"}, {intercept::DROP, "DROP"}, {intercept::REJECT, "REJECT"}};
    for (const auto& [verdict, word] : words)
        EXPECT_STREQ(intercept::verdict_log_word(verdict), word);
    EXPECT_EQ(intercept::CHECK, 0);
    EXPECT_EQ(intercept::REJECT, 3);
}

TEST_F(intercept_types_test, the_session_body)
{
    struct case_t {
        const char* hook;
        std::vector<std::string> results; // val, outcome, exe_path, user
        const char* looked;               // fields read through the context
    } const cases[] = {
        {"function() return 'DROP' end", {"DROP", "DROP", "nil", "nil"}, ""},
        {"function() return 'Reject' end", {"Reject", "REJECT", "nil", "nil"}, ""},
        {"function(ctx) rawset(ctx, 'user', 'u') return 'pass' end", {"pass", "PASS", "nil", "u"}, ""},
        {"function(ctx) local _ = ctx.exe_path return 'pass' end", {"pass", "PASS", "looked-exe_path", "nil"},
         "exe_path"},
        {"function() return 'check' end", {"check", "CHECK", "looked-exe_path", "looked-user"}, "exe_path,user"},
        {"function() return ' pass' end", {" pass", "no verdict", "looked-exe_path", "looked-user"}, "exe_path,user"},
        {"function() return 5 end", {"5", "no verdict", "looked-exe_path", "looked-user"}, "exe_path,user"},
        {"function() return {} end", {"", "no verdict", "looked-exe_path", "looked-user"}, "exe_path,user"},
        {"function() end", {"nil", "no verdict", "looked-exe_path", "looked-user"}, "exe_path,user"},
        {"function() error('hook failed', 0) end", {"hook failed", "failed", "looked-exe_path", "looked-user"},
         "exe_path,user"},
    };
    for (const auto& c : cases) {
        lines.clear();
        auto results = call(c.hook);
        ASSERT_EQ(results.size(), 4u) << c.hook;
        if (results[0].rfind("table: ", 0) == 0)
            results[0].clear();
        EXPECT_EQ(results, c.results) << c.hook;
        EXPECT_EQ(looked(), c.looked) << c.hook;
        const bool check = *c.looked != '\0' && std::string(c.looked) != "exe_path";
        if (check) {
            ASSERT_EQ(lines.size(), 1u) << c.hook;
            EXPECT_EQ(lines[0], std::make_pair(0, std::string("Lua: Verdict is CHECK; gathering hook artifacts for Pellad")));
        } else {
            EXPECT_TRUE(lines.empty()) << c.hook;
        }
    }
}

// The body checks its context as Lua's own functions check their arguments:
// the debug library hands it to scripts.
TEST_F(intercept_types_test, the_session_body_refuses_a_context_that_is_not_a_table)
{
    lua_pushcfunction(L, intercept::call_get_artifacts);
    set_global("body");
    const struct {
        const char* ctx;
        const char* type;
    } cases[] = {{"", "no value"}, {"nil", "nil"},           {"5", "number"},
                 {"'ctx'", "string"}, {"print", "function"}, {"coroutine.running()", "thread"}};
    for (const auto& c : cases)
        EXPECT_EQ(run_plain(std::string("body(function() return 'pass' end") + (*c.ctx ? ", " : "") + c.ctx + ")"),
                  std::string("test:1: bad argument #2 to 'body' (table expected, got ") + c.type + ")")
            << c.ctx;
}

TEST_F(intercept_types_test, the_hook_may_wait_inside_the_body)
{
    lua_pushcfunction(L, intercept::call_get_artifacts);
    set_global("get_artifacts");
    const auto results = finish(R"(
        local morva = require("morva")
        local ctx = {}
        return get_artifacts(function(c)
            morva.sleep(0)
            local f = morva.async(function() morva.sleep(0) return "reject" end)
            rawset(c, "user", "waited")
            return f.wait()
        end, ctx)
    )");
    EXPECT_EQ(results, (std::vector<std::string>{"reject", std::to_string(intercept::REJECT), "nil", "waited"}));
}

// Released once Lua frees the userdata, at the next safe point; no finalizer
// a script could call on it while it is in use.
TEST_F(intercept_types_test, shared_pointer_userdata_is_released_when_lua_frees_it)
{
    auto held = std::make_shared<int>(7);
    intercept::push_shared_pointer(L, held);
    EXPECT_EQ(held.use_count(), 2);
    ASSERT_TRUE(lua_getmetatable(L, -1));
    EXPECT_EQ(lua_getfield(L, -1, "__gc"), LUA_TNIL);
    lua_pop(L, 3);
    lua_gc(L, LUA_GCCOLLECT, 0);
    kv::lua::release_orphans(L);
    EXPECT_EQ(held.use_count(), 1);
}

} // namespace
