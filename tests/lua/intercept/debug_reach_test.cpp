// Everything a hook reaches through the debug library (from its own frames,
// from the registry, through metatables, upvalues and user values), called
// with values of every type: no crash, no sanitizer report, no verdict
// changed and no CHECK told. Errors raised are the functions' answers.
#include <initializer_list>
#include <map>
#include <set>

#include <boost/filesystem.hpp>

#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/userdata_owners.hpp"
#include "lua/intercept/intercept_driver.hpp"
#include "tests/lua/intercept_fixture.hpp"

namespace {

using fw::lua::intercept::artifacts_t;
using fw::lua::intercept::driver_t;
using fw::lua::intercept::verdict_t;

// REACH(into, level): what the frames from `level` on, and the registry,
// lead to. DAEMONS(found): the functions found that are the daemon's (not
// Lua's own, LUA_OWN, nor the debug library's, nor the test's own code).
constexpr const char* sweep_code = R"(
local getinfo, getlocal, getupvalue = debug.getinfo, debug.getlocal, debug.getupvalue
local getmetatable, getuservalue, getregistry = debug.getmetatable, debug.getuservalue, debug.getregistry
local skipped = { [print] = true, [io.write] = true } -- their output only
for _, f in pairs(debug) do skipped[f] = true end
local own, ipairs, pairs, type = LUA_OWN, ipairs, pairs, type

function REACH(into, level)
  local seen = {}
  local queue = {}
  local function add(v)
    if v == nil or seen[v] then return end
    local t = type(v)
    if t == "number" or t == "boolean" then return end
    seen[v] = true
    queue[#queue + 1] = v
    if t ~= "string" and t ~= "table" then into[#into + 1] = v end
  end
  level = level + 1
  while getinfo(level, "f") do
    add(getinfo(level, "f").func)
    for i = 1, 1000 do
      local name, v = getlocal(level, i)
      if not name then break end
      add(v)
    end
    level = level + 1
  end
  add(getregistry())
  local i = 1
  while queue[i] ~= nil do
    local v = queue[i]
    i = i + 1
    local t = type(v)
    add(getmetatable(v))
    if t == "table" then
      for k, x in next, v do add(k) add(x) end
    elseif t == "function" then
      for n = 1, 1000 do
        local name, x = getupvalue(v, n)
        if not name then break end
        add(x)
      end
    elseif t == "userdata" then
      add(getuservalue(v))
    end
  end
  return into
end

-- The daemon's functions among found.
function DAEMONS(found)
  local functions = {}
  for _, f in ipairs(found) do
    if type(f) == "function" and not skipped[f] and not own(f) and getinfo(f, "S").source ~= "=test" then
      functions[#functions + 1] = f
    end
  end
  return functions
end
)";

// What the same walk reaches in a state of Lua's own: its functions (their
// __gc too), and its raw pointers (light userdata: a key Lua's package
// library keeps in the registry), by address. The sweep calls only the
// daemon's functions (its replacements and wrappers), since Lua's own would
// run shell commands, rewrite the debug hooks, unload libraries and so on.
struct lua_own_t {
    std::set<lua_CFunction> functions;
    std::set<const void*> pointers;
};

lua_own_t lua_own()
{
    const std::unique_ptr<lua_State, void (*)(lua_State*)> plain(luaL_newstate(), lua_close);
    lua_State* L = plain.get();
    luaL_openlibs(L);
    lua_pushcfunction(L, [](lua_State* S) {
        lua_pushboolean(S, false);
        return 1;
    });
    lua_setglobal(L, "LUA_OWN");
    lua_own_t own;
    if (luaL_dostring(L, sweep_code) != LUA_OK || luaL_dostring(L, "return REACH({}, 1)") != LUA_OK) {
        ADD_FAILURE() << lua_tostring(L, -1);
        return own;
    }
    for (lua_Integer i = 1; lua_rawgeti(L, -1, i) != LUA_TNIL; ++i) {
        if (lua_tocfunction(L, -1) != nullptr)
            own.functions.insert(lua_tocfunction(L, -1));
        if (lua_type(L, -1) == LUA_TLIGHTUSERDATA)
            own.pointers.insert(lua_touserdata(L, -1));
        lua_pop(L, 1);
    }
    return own;
}

class debug_reach_test : public morva_test::intercept_fixture {
public:
    debug_reach_test()
    {
        lua_pushcfunction(L, [](lua_State* S) {
            const lua_CFunction f = lua_tocfunction(S, 1);
            lua_pushboolean(S, f != nullptr && own().functions.count(f) != 0);
            return 1;
        });
        set_global("LUA_OWN");
        EXPECT_EQ(run_plain(sweep_code), "");
    }

    ~debug_reach_test() override { drivers.clear(); }

    static const lua_own_t& own()
    {
        static const lua_own_t found = lua_own();
        return found;
    }

    // A session whose hook is function(ctx) body end; `told` counts its CHECKs.
    driver_t& session(const std::string& id, const std::string& body)
    {
        load("return function(ctx)\n" + body + "\nend");
        EXPECT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
        drivers.push_back(std::make_unique<driver_t>(L, io, info, id, [this, id] { ++told[id]; }));
        drivers.back()->set_completion_handler(
            [this, id](std::exception_ptr e, verdict_t verdict, const artifacts_t&) {
                decided[id] = verdict;
                if (e)
                    errors[id] = kv::util::exception_message(e);
            });
        return *drivers.back();
    }

    std::vector<std::unique_ptr<driver_t>> drivers;
    std::map<std::string, int> told;
    std::map<std::string, verdict_t> decided;
    std::map<std::string, std::string> errors;
};

TEST_F(debug_reach_test, everything_reachable_called_with_every_type_of_value)
{
    using fw::lua::intercept::CHECK;
    using fw::lua::intercept::DROP;
    using fw::lua::intercept::PASS;
    const std::string path = dir.string() + "/swept";
    // Sessions that end, leaving what they reached: one decided at once, one
    // after a wait, one that said CHECK and gathered its artifacts.
    ASSERT_EQ(run_plain("KEPT = {}"), "");
    session("at once", "REACH(KEPT, 1) KEPT[#KEPT + 1] = coroutine.running() return 'pass'");
    session("waited", "local _ = ctx.pid REACH(KEPT, 1) KEPT[#KEPT + 1] = require('morva').async(function() end) "
                      "return 'drop'");
    session("checked", "REACH(KEPT, 1) return 'check'");
    settle();
    drivers.clear();
    EXPECT_EQ(decided, (std::map<std::string, verdict_t>{{"at once", PASS}, {"waited", DROP}, {"checked", CHECK}}));
    EXPECT_EQ(told, (std::map<std::string, int>{{"checked", 1}}));

    // A live session, waiting while everything is called, and what it reaches.
    told.clear();
    decided.clear();
    session("live", "REACH(KEPT, 1) require('morva').sleep(0) return 'pass'");

    // Values of every type: the userdata and threads the sessions reached
    // and the registry holds. No raw pointer (light userdata) among them is
    // the daemon's; Lua's own registry key is one of them.
    ASSERT_EQ(run_plain("local values = {false, true, 0, -1, 2.5, 0/0, '', '" + path + "', {}, "
                        "  function() return 'check' end, coroutine.running()} "
                        "local seen = {} "
                        "for _, v in ipairs(KEPT) do "
                        "  if (type(v) == 'userdata' or type(v) == 'thread') and not seen[v] then "
                        "    seen[v] = true values[#values + 1] = v end "
                        "end "
                        "VALUES = values FOUND = DAEMONS(KEPT)"),
              "");
    // io's functions open files by any name they are given: in the test's directory.
    const auto cwd = boost::filesystem::current_path();
    boost::filesystem::current_path(dir);
    struct back_t {
        boost::filesystem::path to;
        ~back_t() { boost::filesystem::current_path(to); }
    } const back{cwd};
    // Each call a run of its own, with its budget and the memory limit, as
    // a hook's run has them; waits fail there ("No coroutine is running").
    lua_getglobal(L, "FOUND");
    lua_getglobal(L, "VALUES");
    const int found = lua_absindex(L, -2);
    const int values = lua_absindex(L, -1);
    const auto count = [&](int table) { return static_cast<int>(lua_rawlen(L, table)); };
    ASSERT_GT(count(found), 0);
    for (int v = 1; v <= count(values); ++v) {
        if (lua_rawgeti(L, values, v) == LUA_TLIGHTUSERDATA) {
            EXPECT_EQ(own().pointers.count(lua_touserdata(L, -1)), 1u) << "a raw pointer of the daemon's";
        }
        lua_pop(L, 1);
    }
    const auto call = [&](int f, std::initializer_list<int> args) {
        const kv::lua::budget_scope_t budget(L);
        const int top = lua_gettop(L);
        lua_rawgeti(L, found, f);
        for (const int arg : args)
            if (arg == 0)
                lua_pushnil(L);
            else
                lua_rawgeti(L, values, arg);
        lua_pcall(L, static_cast<int>(args.size()), 0, 0);
        lua_settop(L, top);
    };
    for (int f = 1; f <= count(found); ++f) {
        call(f, {});
        for (int a = 1; a <= count(values); ++a) {
            call(f, {a});
            call(f, {0, a});
            for (int b = 1; b <= count(values); ++b)
                call(f, {a, b});
        }
        kv::lua::release_orphans(L);
    }
    lua_pop(L, 2);
    settle();
    EXPECT_EQ(decided, (std::map<std::string, verdict_t>{{"live", PASS}})) << errors["live"];
    EXPECT_TRUE(told.empty());

    // The state serves sessions as before.
    decided.clear();
    session("after", "return 'drop'");
    settle();
    EXPECT_EQ(decided, (std::map<std::string, verdict_t>{{"after", DROP}}));
}

} // namespace
