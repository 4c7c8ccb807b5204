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
#include "tests/support/wait.hpp"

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

// io's functions open files by any name they are given: the sweeps work in
// the test's own directory.
class working_dir_t {
public:
    explicit working_dir_t(const boost::filesystem::path& dir) : back_(boost::filesystem::current_path())
    {
        boost::filesystem::current_path(dir);
    }
    ~working_dir_t() { boost::filesystem::current_path(back_); }
    working_dir_t(const working_dir_t&) = delete;
    working_dir_t& operator=(const working_dir_t&) = delete;

private:
    boost::filesystem::path back_;
};

// The C functions a state's libraries name (package.loaded's tables and
// the methods of io's files), by "library.name".
std::map<std::string, lua_CFunction> named_functions(lua_State* L)
{
    std::map<std::string, lua_CFunction> named;
    const auto add_table = [&](const std::string& library) {
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {
            if (lua_type(L, -2) == LUA_TSTRING && lua_tocfunction(L, -1) != nullptr)
                named[library + "." + lua_tostring(L, -2)] = lua_tocfunction(L, -1);
            lua_pop(L, 1);
        }
    };
    lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TTABLE)
            add_table(lua_tostring(L, -2));
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    lua_getglobal(L, "io");
    lua_getfield(L, -1, "stdout");
    lua_getfield(L, -1, "write");
    lua_pop(L, 1);
    if (luaL_getmetafield(L, -1, "__index") == LUA_TTABLE) {
        add_table("file");
        lua_pop(L, 1);
    }
    lua_pop(L, 2);
    return named;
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
        drivers.push_back(kv::lua::coroutine_t::make<driver_t>(L, io, info, id, [this, id] { ++told[id]; }));
        drivers.back()->set_completion_handler(
            [this, id](std::exception_ptr e, verdict_t verdict, const artifacts_t&) {
                decided[id] = verdict;
                if (e)
                    errors[id] = kv::util::exception_message(e);
            });
        return *drivers.back();
    }

    // Drains the loop, failing every request of the process finder and of
    // the lookup delegate, also those the answers bring, until none is left.
    void settle_all()
    {
        for (int round = 0; round < 1000; ++round) {
            settle();
            if (delegate.lookups.empty() && delegate.checks.empty())
                return;
            auto lookups = std::move(delegate.lookups);
            auto checks = std::move(delegate.checks);
            delegate.lookups.clear();
            delegate.checks.clear();
            const auto failure = std::make_exception_ptr(std::runtime_error("not listed"));
            for (auto& lookup : lookups)
                lookup.callback(failure, {});
            for (auto& check : checks)
                check.callback(failure, false);
        }
        ADD_FAILURE() << "the sessions keep asking";
    }

    std::vector<kv::lua::coroutine_t::owner_t<driver_t>> drivers;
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
    const working_dir_t in_dir(dir);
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

// Sessions hold the daemon's values at their most awkward moments: a timer
// mid-sleep, a context mid-lookup, a lookup and a check in flight, a future
// that waits while two sessions wait on it, a coroutine.make layer mid-wait,
// a CHECK gathering its artifacts, an open file. Another session then calls
// everything it reaches (the daemon's functions and every finalizer of a
// metatable it finds, Lua's own too) with each of those values, and yields
// each value it finds from a future of its own, inside a layer and outside,
// while their waits go on: the test answers only the attack's own requests
// until it has ended. Then every session still gets its verdict, and every
// future ends.
TEST_F(debug_reach_test, everything_reachable_called_on_values_in_use)
{
    using fw::lua::intercept::CHECK;
    using fw::lua::intercept::DROP;
    using fw::lua::intercept::PASS;
    const std::string path = dir.string() + "/in-use";
    const working_dir_t in_dir(dir);
    // Each waits for the test, but "sleeping", whose hour no one waits for.
    const std::map<std::string, std::string> in_use{
        {"sleeping", "require('morva').sleep(3600) return 'pass'"},
        {"pid", "local _ = ctx.pid return 'pass'"},
        {"lookup", "pcall(require('morva.lookup').lookup, 'list@tag') return 'pass'"},
        {"check", "pcall(require('morva.lookup').check, 'value', 'list@tag') return 'pass'"},
        {"future", "F = require('morva').async(function() pcall(require('morva.lookup').lookup, 'list@f') "
                   "return 1 end) return F.wait() == 1 and 'pass' or 'drop'"},
        {"waiter", "return F.wait() == 1 and 'pass' or 'drop'"},
        {"layer", "local make = require('coroutine.make')() local co = make.create(function() "
                  "pcall(require('morva.lookup').check, 'value', 'list@layer') return 'pass' end) "
                  "local _, verdict = make.resume(co) return verdict"},
        {"checked", "return 'check'"},
        {"file", "FILE = io.open('" + path + "', 'w') pcall(require('morva.lookup').lookup, 'list@file') "
                 "pcall(FILE.write, FILE, 'x') return 'pass'"},
    };
    // "future" first: "waiter" waits on its future.
    session("future", in_use.at("future"));
    const driver_t* sleeping = nullptr;
    for (const auto& [id, body] : in_use)
        if (id != "future") {
            const driver_t* made = &session(id, body);
            if (id == "sleeping")
                sleeping = made;
        }
    EXPECT_TRUE(decided.empty());
    const std::size_t held_lookups = delegate.lookups.size();
    const std::size_t held_checks = delegate.checks.size();
    const std::size_t held_pids = finder.requests.size();

    session("attack", R"(
      local morva, make = require('morva'), require('coroutine.make')
      local getmetatable, getinfo, getlocal = debug.getmetatable, debug.getinfo, debug.getlocal
      local found = REACH({}, 1)
      morva.sleep(0)
      -- The frames of every thread found.
      for n = 1, #found do
        local co = found[n]
        if type(co) == 'thread' then
          local level = 0
          while getinfo(co, level, 'f') do
            for i = 1, 1000 do
              local name, v = getlocal(co, level, i)
              if not name then break end
              if v ~= nil then found[#found + 1] = v end
            end
            level = level + 1
          end
        end
      end
      morva.sleep(0)
      local calls = DAEMONS(found)
      local daemons = {}
      for _, f in ipairs(calls) do daemons[f] = true end
      local values, yielded, seen, finalizers, tables = {0, -1, 0/0, ''}, {}, {}, {}, {}
      local function value(v)
        if seen[v] then return end
        seen[v] = true
        local t = type(v)
        local mt = getmetatable(v)
        if type(mt) == 'table' and rawget(mt, '__gc') then finalizers[#finalizers + 1] = rawget(mt, '__gc') end
        -- Tables only to finalizers: the daemon's functions given the
        -- registry (table.remove, say) would write it.
        if t == 'table' then
          yielded[#yielded + 1] = v
          tables[#tables + 1] = v
          return
        end
        -- Numbers and strings only as the list above has them: a local's
        -- 1000 would have a sleep last that long.
        if t ~= 'userdata' and t ~= 'thread' and t ~= 'function' then return end
        -- Functions as values: the daemon's (Lua's own os.tmpname, say,
        -- would make load read without end, which the budget stops).
        if t == 'function' and not daemons[v] then return end
        values[#values + 1] = v
        yielded[#yielded + 1] = v
      end
      for _, v in ipairs(found) do value(v) end
      for _, v in next, debug.getregistry() do value(v) end
      -- Each call in a future of its own, which may wait (for the sessions'
      -- future, say, which waits for the test): they are waited for once the
      -- test has answered everything. Not load with a reader that never ends
      -- (collectgarbage gives 0 at every call): the budget would stop the
      -- run, the futures it started included.
      CALLED = {}
      local function call(f, ...)
        if f == load and type((...)) == 'function' then return end
        local ok, future = pcall(morva.async, f, ...)
        if ok then CALLED[#CALLED + 1] = future end
      end
      for _, f in ipairs(calls) do
        call(f)
        for _, v in ipairs(values) do
          call(f, v)
          call(f, nil, v)
          -- Each a collection of the whole heap, priced by its size.
          if f == collectgarbage then morva.sleep(0) end
        end
        -- A fresh budget for each function's calls.
        morva.sleep(0)
      end
      -- Every finalizer found, Lua's own too, given every value found.
      for _, f in ipairs(finalizers) do
        for _, v in ipairs(values) do call(f, v) end
        for _, v in ipairs(tables) do call(f, v) end
        morva.sleep(0)
      end
      -- Yields of each value from a future, alone and inside a layer.
      for i, v in ipairs(yielded) do
        if i % 64 == 0 then morva.sleep(0) end
        pcall(morva.async(function() coroutine.yield(v) end).wait)
        pcall(morva.async(function()
          local m = make()
          m.resume(m.create(function() coroutine.yield(v) end))
        end).wait)
      end
      return 'drop'
    )");
    // The attack's own requests fail as they come; the sessions' wait.
    const auto failure = std::make_exception_ptr(std::runtime_error("not listed"));
    for (morva_test::work_watch_t watch; decided.count("attack") == 0 && watch.going();) {
        io.restart();
        io.run_one_for(std::chrono::seconds(1));
        while (delegate.lookups.size() > held_lookups) {
            auto callback = std::move(delegate.lookups.back().callback);
            delegate.lookups.pop_back();
            callback(failure, {});
        }
        while (delegate.checks.size() > held_checks) {
            auto callback = std::move(delegate.checks.back().callback);
            delegate.checks.pop_back();
            callback(failure, false);
        }
        while (finder.requests.size() > held_pids) {
            auto callback = std::move(finder.requests.back().callback);
            finder.requests.pop_back();
            callback(failure, 0);
        }
    }
    ASSERT_EQ(decided, (std::map<std::string, verdict_t>{{"attack", DROP}})) << errors["attack"];
    errors.clear();
    decided.clear();

    // The sessions still wait, "sleeping" for its hour: the daemon drops it
    // as it drops a connection that goes away.
    for (auto& driver : drivers)
        if (driver.get() == sleeping)
            driver.reset();
    settle_all();
    std::map<std::string, verdict_t> expected{{"checked", CHECK}};
    for (const auto& [id, body] : in_use)
        if (id != "checked" && id != "sleeping")
            expected.emplace(id, PASS);
    // The attack may close the file (its finalizer is its close): that
    // session only has to be decided.
    ASSERT_EQ(decided.count("file"), 1u);
    decided["file"] = PASS;
    EXPECT_EQ(decided, expected);
    for (const auto& [id, error] : errors)
        if (id != "file")
            ADD_FAILURE() << id << ": " << error;
    EXPECT_EQ(kv::lua::coroutine_t::pending_waits(), 0u);

    // The attack's calls all end, and the state serves sessions as before.
    decided.clear();
    session("after", "for _, f in ipairs(CALLED) do pcall(f.wait) end "
                     "return require('morva').sleep(0) or 'pass'");
    settle_all();
    EXPECT_EQ(decided, (std::map<std::string, verdict_t>{{"after", PASS}}));
}

// The library's own functions that the daemon replaces or wraps (to price
// their work, to watch the files they open) are out of reach: called
// directly, an own string.rep would skip its price and hold the event loop
// for as long as its count said, inside one call the clock cannot stop.
TEST_F(debug_reach_test, the_library_functions_the_daemon_wraps_are_out_of_reach)
{
    const std::unique_ptr<lua_State, void (*)(lua_State*)> plain(luaL_newstate(), lua_close);
    luaL_openlibs(plain.get());
    const auto own_names = named_functions(plain.get());
    const auto our_names = named_functions(L);
    std::map<lua_CFunction, std::string> hidden;
    for (const auto& [name, own] : own_names) {
        const auto ours = our_names.find(name);
        if (ours != our_names.end() && ours->second != own)
            hidden.emplace(own, name);
    }
    ASSERT_GT(hidden.size(), 30u) << "the daemon's replacements and wrappers";

    session("reach", "REACHED = REACH({}, 1) local _ = ctx.pid return 'pass'");
    ASSERT_EQ(lua_getglobal(L, "REACHED"), LUA_TTABLE);
    std::set<std::string> reached;
    for (lua_Integer i = 1; lua_rawgeti(L, -1, i) != LUA_TNIL; ++i) {
        const lua_CFunction f = lua_tocfunction(L, -1);
        if (f != nullptr && hidden.count(f) != 0)
            reached.insert(hidden.at(f));
        lua_pop(L, 1);
    }
    lua_pop(L, 2);
    EXPECT_TRUE(reached.empty()) << "reached: " << testing::PrintToString(reached);
    settle_all();
}

} // namespace
