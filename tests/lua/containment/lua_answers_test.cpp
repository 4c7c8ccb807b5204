// Where the daemon replaces or prices a function of Lua's library, a hook
// gets the answer Lua's own library gives: each case runs in one run of the
// hook's state (budget, clock and all) and in a state with nothing but Lua's
// own libraries, and both must return the same values, errors included. A
// call Lua refuses for its arguments costs nothing, so it is repeated until
// whatever the daemon charged for it would have passed the budget, which
// stops the run where Lua raises an error a pcall catches. And the daemon's
// own Lua keeps working whatever a hook changes in the libraries.
#include <memory>
#include <string>
#include <vector>

#include "lua/intercept/intercept_driver.hpp"
#include "lua/intercept/intercept_types.hpp"
#include "tests/lua/intercept_fixture.hpp"

namespace {

using morva_test::intercept_fixture;
using morva_test::script_t;

// A call tried `times` times in one run, the answers of the last returned:
// `setup` runs first, `call` is what pcall gets, where `...` stands for the
// values of the table ARGS when setup sets it (passed on as they are, which
// costs a run next to nothing).
struct call_t {
    const char* setup;
    const char* call;
    int times = 1;
};

// Inputs the cases share, made in the run itself.
const char* const inputs = R"lua(
local S = ('x'):rep(2^20)
local SHORT = ('x'):rep(900000)
local CONTINUED = ('\x80'):rep(2^20)
local FORMAT = ('b'):rep(2^17)
local MANY = {} for i = 1, 10000 do MANY[i] = 65 end
local TOO_LARGE = {} for i = 1, 9999 do TOO_LARGE[i] = 65 end TOO_LARGE[10000] = 0x110000
local DESCENDING = {} for i = 1, 2^16 do DESCENDING[i] = 2^16 - i end
)lua";

std::string program(const call_t& c, const std::string& prelude)
{
    return std::string(inputs) + prelude + c.setup + "\nlocal function answers(...)\n  for i = 2, " +
        std::to_string(c.times) + " do pcall(" + c.call + ") end\n  return pcall(" + c.call +
        ")\nend\nreturn answers(table.unpack(ARGS or {}))\n";
}

class lua_answers_test : public intercept_fixture {
public:
    // The values the code returns in one run of the hook's state, or how it failed.
    std::vector<std::string> hooks_answers(const std::string& code)
    {
        script_t& script = start(code);
        drain();
        if (script.outcome != script_t::finished)
            return {"run failed: " + script.error};
        return script.results;
    }

    // The same in a state of Lua's own.
    static std::vector<std::string> luas_answers(const std::string& code)
    {
        const std::unique_ptr<lua_State, void (*)(lua_State*)> state(luaL_newstate(), lua_close);
        lua_State* S = state.get();
        luaL_openlibs(S);
        if (luaL_loadbufferx(S, code.data(), code.size(), "=test", "t") != LUA_OK ||
            lua_pcall(S, 0, LUA_MULTRET, 0) != LUA_OK)
            return {std::string("run failed: ") + lua_tostring(S, -1)};
        std::vector<std::string> answers;
        const int results = lua_gettop(S);
        for (int i = 1; i <= results; ++i) {
            answers.emplace_back(luaL_tolstring(S, i, nullptr));
            lua_pop(S, 1);
        }
        return answers;
    }

    void expect_luas_answers(const std::vector<call_t>& calls, const std::string& prelude = "")
    {
        for (const auto& c : calls) {
            const std::string code = program(c, prelude);
            const auto expected = luas_answers(code);
            ASSERT_FALSE(expected.empty()) << c.call;
            EXPECT_EQ(hooks_answers(code), expected) << c.setup << " pcall(" << c.call << ") x" << c.times;
        }
    }
};

TEST_F(lua_answers_test, table_functions)
{
    expect_luas_answers({
        {"", "table.move, {}, 0, math.maxinteger, 1"},
        {"", "table.move, {}, 1, math.maxinteger, 2"},
        {"", "table.move, {}, math.mininteger, -2, 2"},
        {"", "table.move, {}, 1, 1e8, 2.5"},
        {"", "table.move, {}, 1, 1e8, 1, 'x'"},
        {"", "table.move, 5, 1, 1e8, 1, {}"},
        {"local t = {1, 2, 3}", "function() table.move(t, 1, 3, 2) return table.concat(t, ',') end"},
        {"", "table.concat, {}, '', 1, math.maxinteger"},
        {"", "table.concat, {'a', 'b', 'c'}, ',', 1, 2^40"},
        {"", "table.concat, 'abc', '', 1, 1e9"},
        {"", "table.concat, {}, {}, 1, 1e9"},
        {"", "table.concat, {1, 2.5, 'x'}, '-'"},
        {"", "table.insert, {}, math.mininteger, 'x'"},
        {"", "table.insert, {1}, 3, 'x'"},
        {"", "table.insert, {1, 2}, 1, 'x', 'y'"},
        {"", "function() local t = {1, 2, 3} table.insert(t, 2, 'x') return table.concat(t, ',') end"},
        {"", "table.remove, {}, math.mininteger"},
        {"", "table.remove, {1, 2, 3}, 5"},
        {"", "function() local t = {1, 2, 3} return table.remove(t, 1), table.concat(t, ',') end"},
        {"", "table.unpack, nil, 1, 3"},
        {"", "table.unpack, {}, 1, 2^31"},
        {"", "table.unpack, {}, 'x'"},
        {"", "table.unpack, {1, 2, 3}, 2"},
        {"", "table.unpack, 'abc'"},
        {"", "table.sort, DESCENDING, 'x'", 10},
        {"", "table.sort, setmetatable({}, {__len = function() return 2^40 end})"},
        {"", "function() local t = {3, 1, 2} table.sort(t) return table.concat(t) end"},
    });
}

TEST_F(lua_answers_test, string_and_utf8_functions)
{
    expect_luas_answers({
        {"", "string.rep, {}, 1e9"},
        {"", "string.rep, 'x', 1e8, {}"},
        {"", "string.rep, 'x', 2^31"},
        {"", "string.rep, 'ab', 3, ','"},
        {"", "string.byte, SHORT .. SHORT, 1, -1"},
        {"", "string.byte, 'abc', 1.5"},
        {"", "string.byte, 'abc', -2, 10"},
        {"ARGS = MANY ARGS[10000] = 256", "string.char, ...", 300},
        {"", "string.char, 72, 105"},
        {"ARGS = MANY", "string.format, {}, ...", 300},
        {"ARGS = MANY", "string.pack, {}, ...", 300},
        {"", "string.unpack, FORMAT, {}", 30},
        {"", "string.unpack, FORMAT, 'x', 3", 30},
        {"", "string.unpack, 'bb', 'xy', -1"},
        {"", "utf8.codepoint, SHORT, 1, #SHORT + 1", 3},
        {"", "utf8.codepoint, 'abc', 0, 2"},
        {"", "utf8.codepoint, 'abc', -2"},
        {"", "utf8.len, S, 1, #S + 1", 30},
        {"", "utf8.len, S, #S + 2", 30},
        {"", "utf8.len, 'abc', 4"},
        {"", "utf8.offset, S, 1, #S + 2", 30},
        {"", "utf8.offset, CONTINUED, 1", 30},
        {"", "utf8.offset, CONTINUED, 0, 3"},
        {"", "utf8.offset, 'abc', -1, 4"},
        {"ARGS = TOO_LARGE", "utf8.char, ...", 300},
        {"", "utf8.char, 72, 0x10FFFF"},
    });
}

TEST_F(lua_answers_test, basic_os_and_io_functions)
{
    expect_luas_answers({
        {"ARGS = MANY", "select, -20000, ...", 300},
        {"ARGS = MANY", "select, 0, ...", 300},
        {"", "select, '2', 'a', 'b'"},
        {"", "select, -1, 'a', 'b'"},
        {"", "tonumber, S, 99", 30},
        {"", "tonumber, 10, 16"},
        {"", "tonumber, 'ff', 16"},
        {"", "collectgarbage, 'collect', 'x'", 1000},
        {"", "collectgarbage, 'step', 1.5", 1000},
        {"", "collectgarbage, 'bogus'"},
        {"local F = ('%c'):rep(2^19)", "os.date, F, 2^60", 3},
        {"local F = ('%c'):rep(2^19)", "os.date, F, 'x'", 3},
        {"", "os.date, '!%Y-%m-%d', 0"},
        {"", "io.write, {}, S", 30},
        {"local f = io.open('/dev/null', 'w')", "f.write, f, {}, S", 30},
        {"local f = io.open('/dev/null', 'w') f:close()", "f.write, f, S", 30},
        {"local f = io.open('/dev/null', 'w')", "function() return io.type(f:write('a', 1, 2.5)) end"},
    });
}

// load with a reader function reads source as Lua's parser asks for it, and
// decides the mode on the first piece, as Lua's own load does.
TEST_F(lua_answers_test, load_from_a_reader_function)
{
    const std::string reader = R"lua(
local function reader_of(text)
  local calls = 0
  return function()
    calls = calls + 1
    return text:sub(calls, calls)
  end, function() return calls end
end
local function file_of(text)
  local path = os.tmpname()
  local f = io.open(path, 'w')
  f:write(text)
  f:close()
  return path
end
local function removed(path, ...)
  os.remove(path)
  return ...
end
local function failing_at(n)
  local calls = 0
  return function()
    calls = calls + 1
    if calls == n then error('reader failed', 0) end
    return ' '
  end
end
)lua";
    expect_luas_answers({
        {"local read, calls = reader_of('x = 1 return x')",
         "function() local f, e = load(read, '=c', 'b') return f, e, calls() end"},
        {"local read, calls = reader_of('*a = 123 return 1')",
         "function() local f, e = load(read, '=c', 'bt') return f, e, calls() end"},
        {"local read, calls = reader_of(string.dump(function() return 1 end))",
         "function() local f, e = load(read, '=c', 't') return f, e, calls() end"},
        {"local read, calls = reader_of('return 1 + 2')",
         "function() local f = load(read, '=c', 't') return f(), calls() end"},
        {"local read, calls = reader_of('return ...')",
         "function() local f = load(read) return f(7, 8), calls() end"},
        {"", "load, failing_at(3)"},
        {"local calls = 0", "load, function() calls = calls + 1 return calls == 1 and 'return' or {} end"},
        {"", "load, function() return {} end"},
        {"", "function() return load(function() return nil end)() end"},
        {"local read, calls = reader_of(('x = 1 '):rep(10000))",
         "function() local f, e = load(read, '=c', 'b') return f, e, calls() end"},
        {"local read, calls = reader_of('return 1 +')",
         "function() local f, e = load(read, '=c') return f, e, calls() end"},
        // A file whose first byte the mode refuses.
        {"local path = file_of('return 1')", "function() return removed(path, loadfile(path, 'b')) end"},
        {"local path = file_of('#!/bin/lua\\nreturn 1')", "function() return removed(path, loadfile(path, 'b')) end"},
        {"local path = file_of(string.dump(function() return 1 end))",
         "function() return removed(path, loadfile(path, 't')) end"},
    }, reader);
}

// The daemon's own Lua (its modules' read-only tables, coroutine.make) takes
// what it calls as the state opens: what a hook changes in the libraries or
// in the string metatable changes nothing of it.
TEST_F(lua_answers_test, the_daemons_own_lua_uses_nothing_a_hook_replaces)
{
    const struct {
        const char* change;
        const char* read;
        std::vector<std::string> answers;
    } cases[] = {
        {"string.sub = function() return '_' end", "return type(morva.log), type(lookup.check)",
         {"true", "function", "function"}},
        {"string.sub = nil", "return type(morva.info)", {"true", "function"}},
        {"string.sub = function(s, i, j) morva.log('debug', 'sub') return SUB(s, i, j) end",
         "return type(morva.log)", {"true", "function"}},
        {"getmetatable('').__index = {}", "return type(morva.sleep)", {"true", "function"}},
        {"string.sub = function() return '_' end", "local n = 0 for k in pairs(morva) do n = n + 1 end return n",
         {"true", "11"}},
        {"coroutine.status = function() return 'replaced' end", "return M.status(M.create(print))",
         {"true", "suspended"}},
        {"coroutine.running, coroutine.isyieldable = nil, nil", "return type(M.running), type(M.isyieldable)",
         {"true", "function", "function"}},
        {"", "M.create = function() error('replaced') end return M.wrap(function(a) return a end)(5)",
         {"true", "5"}},
    };
    for (const auto& c : cases) {
        const std::string code = std::string(R"lua(
local morva, lookup = require('morva'), require('morva.lookup')
local SUB, STRING_INDEX = string.sub, getmetatable('').__index
local library = {}
for k, v in pairs(coroutine) do library[k] = v end
)lua") + c.change + "\nlocal M = require('coroutine.make')()\nlocal answers = table.pack(pcall(function() " +
            c.read + R"lua( end))
string.sub = SUB
getmetatable('').__index = STRING_INDEX
for k, v in pairs(library) do coroutine[k] = v end
return table.unpack(answers, 1, answers.n)
)lua";
        EXPECT_EQ(hooks_answers(code), c.answers) << c.change << "; " << c.read;
    }
}

// A CHECK's facts are those the hook stored in ctx, else the daemon's own
// lookup's: ctx is its own metatable, and a hook that replaces or drops its
// "__index" does not choose what pellad is told.
TEST_F(lua_answers_test, a_checks_facts_come_from_the_daemons_lookup)
{
    lua_pushcfunction(L, fw::lua::intercept::call_get_artifacts);
    set_global("body");
    const struct {
        const char* hook;
        std::vector<std::string> results; // val, outcome, exe_path, user
    } cases[] = {
        {"ctx.__index = function() return 'forged' end", {"check", "0", "nil", "nil"}},
        {"setmetatable(ctx, nil)", {"check", "0", "nil", "nil"}},
        {"ctx.user = 'alice'", {"check", "0", "nil", "alice"}},
    };
    for (const auto& c : cases) {
        finder.allowed_inside.clear();
        script_t& session = start_session(std::string("return body(function(ctx) ") + c.hook +
                                          " return 'check' end, ...)");
        settle();
        EXPECT_EQ(session.outcome, script_t::finished) << c.hook << ": " << session.error;
        EXPECT_EQ(session.results, c.results) << c.hook;
        // Looked up once, and found no process.
        EXPECT_EQ(finder.allowed_inside.size(), 1u) << c.hook;
    }
}

} // namespace
