// Work done inside one library call or operator is charged to the run's
// budget: each case below repeats a call a few hundred times (a log line,
// which keeps only the start of a long value, ten thousand times), far from
// the budget in instructions, with the largest input one run can make, and
// ends with the budget's error all the same, before the call's work where
// its size is known in advance. The state stays sound afterwards.
#include <string>
#include <vector>

#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/library_work.hpp"
#include "lua/containment/memory_limit.hpp"
#include "tests/lua/lua_fixture.hpp"

namespace {

using morva_test::lua_fixture;

const std::string exceeded =
    "instruction budget of " + std::to_string(kv::lua::instruction_budget) + " exceeded without a wait";

// Globals the cases work on, each built over several runs: one run cannot
// allocate more than its budget pays for.
const char* const inputs = R"lua(
morva = require('morva')
S = string.rep('x', 2^20)
for i = 1, 3 do morva.sleep(0) S = S .. S end   -- 8 MiB
morva.sleep(0)
NUMBERS = {}
for i = 1, 300000 do
  NUMBERS[i] = (i * 7919) % 300007
  if i % 50000 == 0 then morva.sleep(0) end
end
CODES = {}
for i = 1, 200000 do
  CODES[i] = 65
  if i % 50000 == 0 then morva.sleep(0) end
end
PIECES = {}
for i = 1, 1000000 do
  PIECES[i] = 'ab'
  if i % 50000 == 0 then morva.sleep(0) end
end
HEAP = {}
for i = 1, 200000 do
  HEAP[i] = {i}
  if i % 20000 == 0 then morva.sleep(0) end
end
SOURCE = ('a = 1 '):rep(2^20)                   -- 6 MiB of statements
morva.sleep(0)
)lua";

struct case_t {
    const char* name;
    std::string body;
    // Run afterwards; must return true (the call's work was not started).
    std::string untouched = "return true";
};

class library_work_test : public lua_fixture {
public:
    void SetUp() override
    {
        lua_fixture::SetUp();
        EXPECT_EQ(finish(inputs), std::vector<std::string>{});
        lua_pushstring(L, (dir / "chunk.lua").c_str());
        set_global("CHUNK_FILE");
        lua_pushstring(L, (dir / "module").c_str());
        set_global("MODULE_DIR");
    }

    std::size_t collected()
    {
        scripts.clear();
        lua_gc(L, LUA_GCCOLLECT, 0);
        return kv::lua::memory_in_use(L);
    }

    void expect_ended_by_the_budget(const std::vector<case_t>& cases)
    {
        const std::size_t start = collected();
        for (const auto& c : cases) {
            const std::string error = failure(c.body);
            EXPECT_NE(error.find(exceeded), std::string::npos) << c.name << ": " << error;
            EXPECT_EQ(finish(c.untouched), std::vector<std::string>{"true"}) << c.name;
            // Nothing of the run is left once it is collected.
            EXPECT_LT(collected(), start + (1u << 20)) << c.name;
        }
        EXPECT_EQ(finish("return #S, #NUMBERS"), (std::vector<std::string>{"8388608", "300000"}));
    }
};

TEST_F(library_work_test, string_functions_and_concatenation)
{
    expect_ended_by_the_budget({
        {"string.rep of nothing, once", "string.rep('', 2^40)"},
        {"string.rep", "for k = 1, 200 do local r = string.rep('x', 2^23) end"},
        {"string.rep with a separator", "for k = 1, 200 do local r = string.rep('x', 2^21, 'yyy') end"},
        {"string.upper", "for k = 1, 200 do local u = S:upper() end"},
        {"string.lower", "for k = 1, 200 do local u = S:lower() end"},
        {"string.reverse", "for k = 1, 200 do local u = S:reverse() end"},
        {"string.sub", "for k = 1, 200 do local u = S:sub(2) end"},
        {"string.byte", "for k = 1, 200 do local n = select('#', S:byte(1, 500000)) end"},
        {"string.char", "for k = 1, 200 do local c = string.char(table.unpack(CODES)) end"},
        {"string.format of a long value", "for k = 1, 200 do local f = string.format('%s', S) end"},
        {"string.format quoting", "for k = 1, 200 do local f = string.format('%q', S) end"},
        {"string.format of a long format", "local f = ('%%'):rep(2^20) morva.sleep(0)"
                                           " for k = 1, 200 do local r = string.format(f) end"},
        {"string.pack", "for k = 1, 200 do local p = string.pack('s', S) end"},
        {"string.packsize", "local f = ('b'):rep(2^22) morva.sleep(0) for k = 1, 200 do string.packsize(f) end"},
        {"string.unpack of a string without its end", "for k = 1, 200 do pcall(string.unpack, 'z', S) end"},
        {"string.unpack of many values", "local f = ('b'):rep(500000) local d = S:sub(1, 500000) morva.sleep(0)"
                                         " for k = 1, 200 do local v = string.unpack(f, d) end"},
        {"string.find", "for k = 1, 200 do S:find('y', 1, true) end"},
        {"string.match", "for k = 1, 200 do S:match('x*y') end"},
        {"string.gmatch", "for k = 1, 200 do for w in S:gmatch('xx') do end end"},
        {"string.gsub", "for k = 1, 200 do S:gsub('x', 'y') end"},
        {"string.dump", "local f = load(('a = 1 '):rep(2^16)) morva.sleep(0) for k = 1, 200 do local d = string.dump(f) end"},
        {"tonumber", "for k = 1, 200 do tonumber(S) end"},
        {"tonumber in a base", "for k = 1, 200 do tonumber(S, 36) end"},
        {"concatenation of two", "for k = 1, 200 do local u = S .. k end"},
        {"concatenation of several", "for k = 1, 200 do local u = k .. S .. S .. k end"},
        {"concatenation caught by pcall", "while true do pcall(function() return S .. S end) end"},
        {"a string doubling", "local s = 'x' while true do s = s .. s end"},
    });
}

TEST_F(library_work_test, table_functions)
{
    expect_ended_by_the_budget({
        // Charged before it starts: not one value moved.
        {"table.move of a range of nothing",
         "MOVED = {} for k = 1, 50 do table.move({1, 2, 3}, 1, 1e8, 1, MOVED) end", "return next(MOVED) == nil"},
        {"table.move", "for k = 1, 200 do table.move(NUMBERS, 1, #NUMBERS, 1, {}) end"},
        {"table.unpack", "for k = 1, 200 do local n = select('#', table.unpack(NUMBERS, 1, 500000)) end"},
        {"table.pack", "for k = 1, 200 do local t = table.pack(table.unpack(CODES)) end"},
        {"table.concat", "for k = 1, 200 do local s = table.concat(PIECES) end"},
        {"table.concat with a separator", "for k = 1, 200 do local s = table.concat(PIECES, ', ') end"},
        {"table.insert at the front", "local t = table.move(NUMBERS, 1, #NUMBERS, 1, {}) morva.sleep(0)"
                                      " for k = 1, 200 do table.insert(t, 1, k) end"},
        {"table.remove from the front", "local t = table.move(NUMBERS, 1, #NUMBERS, 1, {}) morva.sleep(0)"
                                        " for k = 1, 200 do table.remove(t, 1) end"},
        // Not one comparison made: the numbers keep their order.
        {"table.sort", "for k = 1, 200 do table.sort(NUMBERS) NUMBERS[1], NUMBERS[#NUMBERS] = NUMBERS[#NUMBERS], NUMBERS[1] end",
         "return NUMBERS[1] == 7919 and NUMBERS[2] == 15838"},
        {"table.sort with a comparator", "table.sort(NUMBERS, function(a, b) return a > b end)"},
        {"a table grown in one run", "local t = {} for i = 1, 2^24 do t[i] = i end"},
    });
}

TEST_F(library_work_test, utf8_math_os_io_and_the_basic_functions)
{
    expect_ended_by_the_budget({
        {"utf8.len", "for k = 1, 200 do utf8.len(S) end"},
        {"utf8.codepoint", "for k = 1, 200 do local n = select('#', utf8.codepoint(S, 1, 500000)) end"},
        {"utf8.char", "for k = 1, 200 do local c = utf8.char(table.unpack(CODES)) end"},
        {"utf8.offset", "for k = 1, 200 do utf8.offset(S, -1) end"},
        {"math, counted as instructions", "local x = 0 for k = 1, 1e9 do x = x + math.sqrt(k) end"},
        {"os.date", "local f = ('%c'):rep(2^20) morva.sleep(0) for k = 1, 200 do os.date(f) end"},
        {"io.write", "local f = io.open('/dev/null', 'w') for k = 1, 200 do f:write(S, S) end"},
        {"io.read", "local f = io.open('/dev/zero') for k = 1, 200 do local d = f:read(2^23) end"},
        {"io.read of a whole file", "local f = io.open(CHUNK_FILE, 'w') f:write(SOURCE) f:close() morva.sleep(0)"
                                    " for k = 1, 200 do local f = io.open(CHUNK_FILE) f:read('a') f:close() end"},
        {"io.lines", "for k = 1, 200 do for l in io.lines('/dev/zero', 2^20) do end end"},
        {"select", "for k = 1, 200 do local v = select(2, table.unpack(NUMBERS, 1, 500000)) end"},
        {"coroutine.wrap with many values",
         "local co = coroutine.wrap(function(...) while true do coroutine.yield(...) end end)"
         " for k = 1, 200 do co(table.unpack(NUMBERS, 1, 500000)) end"},
        // The heap of 200,000 tables is walked whole by each.
        {"collectgarbage", "for k = 1, 100000 do collectgarbage() end"},
        {"collectgarbage step", "for k = 1, 100000 do collectgarbage('step', 2^20) end"},
    });
}

TEST_F(library_work_test, loading_chunks)
{
    expect_ended_by_the_budget({
        {"load", "for k = 1, 200 do load(SOURCE) end"},
        {"load of pieces", "for k = 1, 200 do local done load(function() if done then return nil end"
                           " done = true return SOURCE end) end"},
        {"loadfile", "local f = io.open(CHUNK_FILE, 'w') f:write(SOURCE) f:close() morva.sleep(0)"
                     " for k = 1, 200 do loadfile(CHUNK_FILE) end"},
        {"dofile", "local f = io.open(CHUNK_FILE, 'w') f:write(SOURCE) f:close() morva.sleep(0)"
                   " for k = 1, 200 do dofile(CHUNK_FILE) end"},
        {"require", "local f = io.open(MODULE_DIR .. '.lua', 'w') f:write(SOURCE) f:close() morva.sleep(0)"
                    " package.path = MODULE_DIR .. '.lua' for k = 1, 200 do"
                    " package.loaded.big = nil require('big') end"},
    });
}

TEST_F(library_work_test, the_daemons_own_functions)
{
    expect_ended_by_the_budget({
        // The line keeps 4 KiB of the value: ten thousand lines.
        {"morva.log", "for k = 1, 10000 do morva.log('debug', S) end"},
        {"morva.ip", "for k = 1, 200 do pcall(morva.ip, S) end"},
        {"IpAddress.belongs", "local a = morva.ip('10.0.0.1') local nets = {} for i = 1, 100000 do"
                              " nets[i] = '192.168.0.0/16' end morva.sleep(0)"
                              " for k = 1, 200 do a.belongs(nets) end"},
        {"morva.load_set", "local f = io.open(CHUNK_FILE, 'w') f:write(('line\\n'):rep(2^20)) f:close()"
                           " morva.sleep(0) for k = 1, 200 do morva.load_set(CHUNK_FILE) end"},
    });
    lines.clear();
}

// The collector's parameters stay where collection is paid by allocation.
TEST_F(library_work_test, collector_parameters_are_bounded)
{
    EXPECT_EQ(finish("collectgarbage('setpause', 0) collectgarbage('setstepmul', 1e9)"
                     " return collectgarbage('setpause', 200), collectgarbage('setstepmul', 200)"),
              (std::vector<std::string>{std::to_string(kv::lua::least_collector_pause),
                                        std::to_string(kv::lua::largest_collector_step_multiplier)}));
    EXPECT_EQ(finish("return collectgarbage('setpause', 150), collectgarbage('setstepmul', 400)"),
              (std::vector<std::string>{"200", "200"}));
    // Left out, the pause is 0 to Lua's own function.
    EXPECT_EQ(finish("collectgarbage('setpause') return collectgarbage('setpause', 200)"),
              std::vector<std::string>{std::to_string(kv::lua::least_collector_pause)});
}

// The library keeps (int) of the integer it reads: the bounds hold for that.
// Each value is set, then read back by setting a legal one.
TEST_F(library_work_test, collector_bounds_hold_for_the_value_lua_keeps)
{
    const std::string pause = std::to_string(kv::lua::least_collector_pause);
    const std::string step = std::to_string(kv::lua::largest_collector_step_multiplier);
    struct case_t {
        const char* option;
        const char* value;
        std::string kept;
    } const cases[] = {
        {"setpause", "2^32", pause},                       // 0 to Lua
        {"setpause", "2^32 + 50", pause},                  // 50
        {"setpause", "2^31", pause},                       // INT_MIN
        {"setpause", "math.mininteger", pause},            // 0
        {"setpause", "-(2^32) + 99", pause},               // 99
        {"setpause", "2^32 + 300", "300"},                 // 300, which is allowed
        {"setpause", "2^31 - 1", "2147483647"},            // never collects: the memory limit bounds that
        {"setstepmul", "2^31 - 1 - 2^32", step},           // INT_MAX
        {"setstepmul", "2^32 + 1001", step},               // 1001
        {"setstepmul", "math.maxinteger", "40"},           // -1, which Lua raises to its least
        {"setstepmul", "2^32 + 400", "400"},               // 400, which is allowed
        {"setstepmul", "-(2^31)", "40"},                   // INT_MIN, raised to Lua's least
    };
    for (const auto& c : cases) {
        const std::string code = std::string("collectgarbage('") + c.option + "', " + c.value +
                                 ") return collectgarbage('" + c.option + "', 200)";
        EXPECT_EQ(finish(code), std::vector<std::string>{c.kept}) << c.option << " " << c.value;
    }
}

// What a real hook does between two waits stays far inside the budget.
TEST_F(library_work_test, a_real_hooks_work_is_cheap)
{
    EXPECT_EQ(finish(R"lua(
local t = {}
for i = 1, 2000 do
  local host = ('host%d.example.com'):format(i)
  if host:find('^host1') then t[#t + 1] = host:upper() .. ':' .. i end
end
table.sort(t)
local line = table.concat(t, ',')
local f = load('return ' .. #line)
return #t, f() > 0
)lua"),
              (std::vector<std::string>{"1111", "true"}));
}

} // namespace
