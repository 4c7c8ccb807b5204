#include <time.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <lua.hpp>

#include "bench/arms.hpp"
#include "lua/binding/runtime.hpp"
#include "lua/binding/value_text.hpp"
#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/run_clock.hpp"
#include "lua/script_state.hpp"

namespace bench {

namespace {

// What a hook can hold between two waits, made here outside every run (a
// hook builds such values over many runs): strings as long as one run can
// allocate, tables and a heap as large as the memory limit lets them be.
const char* const inputs = R"lua(
S = string.rep('x', 16 * 2^20)
M = string.rep('x', 2^20)
NUMBERS = {} for i = 1, 1000000 do NUMBERS[i] = (i * 7919) % 1000003 end
PIECES = {} for i = 1, 1000000 do PIECES[i] = 'ab' end
HEAP = {} for i = 1, 1000000 do HEAP[i] = {i} end
SOURCE = ('a = 1 '):rep(2^20)
DUMPED = load(('a = 1 '):rep(2^16))
A = S .. 'a'
B = S .. 'b'
SPARSE = {} for i = 1, 2^20 do SPARSE[i] = true end for i = 1, 2^20 - 1 do SPARSE[i] = nil end
)lua";

// One run of a real hook between two waits: its host and path looked at by
// a few patterns, a small table of facts built and joined.
const char* const real_hook = R"lua(
local host, path = 'cdn-3.static.example.net', '/api/v1/items/42?next=/home'
local facts = {}
if host:find('^cdn%-') then facts[#facts + 1] = 'cdn' end
if host:match('%.example%.net$') then facts[#facts + 1] = 'ours' end
local id = path:match('/items/(%d+)')
facts[#facts + 1] = 'id=' .. (id or '')
for k, v in ('user=alice;group=staff;uid=1000'):gmatch('([^;=]+)=([^;]*)') do facts[#facts + 1] = k .. ':' .. v end
return table.concat(facts, ',') .. (#path > 10 and ' long' or '')
)lua";

// The audit table's costliest calls: each repeated until the budget ends the run.
struct hold_t {
    const char* key;
    const char* label;
    const char* body;
};
// Inputs as large as a run can make, or, where a call is charged before it
// starts, small enough that a run makes many calls: the longest hold is a
// budget's worth of that call's work.
const hold_t holds[] = {
    {"hold.loop", "held by instructions alone", "while true do end"},
    {"hold.upper", "held by string.upper of 1 MiB", "while true do local u = M:upper() end"},
    {"hold.reverse", "held by string.reverse of 1 MiB", "while true do local u = M:reverse() end"},
    {"hold.rep", "held by string.rep of 1 MiB", "while true do local r = M.rep('x', 2^20) end"},
    {"hold.rep_empty", "held by string.rep of nothing", "while true do local r = string.rep('', 2^20) end"},
    {"hold.concat", "held by concatenation of 16 MiB", "local k = 0 while true do k = k + 1 local u = S .. k end"},
    {"hold.format", "held by string.format of 1 MiB", "while true do local u = string.format('%s', M) end"},
    {"hold.byte", "held by string.byte of 100,000 values",
     "while true do local n = select('#', S:byte(1, 100000)) end"},
    {"hold.utf8_len", "held by utf8.len of 1 MiB", "while true do utf8.len(M) end"},
    {"hold.tonumber", "held by tonumber of 1 MiB", "while true do tonumber(M, 36) end"},
    {"hold.gsub", "held by string.gsub of 16 MiB", "while true do S:gsub('x', 'y') end"},
    {"hold.move", "held by table.move of 100,000 slots", "while true do table.move({}, 1, 1e5, 1, {}) end"},
    {"hold.unpack", "held by table.unpack of 100,000 values",
     "while true do local n = select('#', table.unpack(NUMBERS, 1, 100000)) end"},
    {"hold.table_concat", "held by table.concat of 10^6 pieces", "while true do local s = table.concat(PIECES) end"},
    {"hold.insert", "held by table.insert at the front of 10^6", "while true do table.insert(NUMBERS, 1, 0) end"},
    {"hold.sort", "held by table.sort of 10,000 numbers",
     "while true do local t = {} for i = 1, 10000 do t[i] = (i * 7919) % 10007 end table.sort(t) end"},
    {"hold.collect", "held by full collections of 10^6 tables", "while true do collectgarbage() end"},
    {"hold.step", "held by collection steps of 10^6 tables", "while true do collectgarbage('step', 2^20) end"},
    {"hold.load", "held by load of 6 MiB", "while true do load(SOURCE) end"},
    {"hold.dump", "held by string.dump of 64k statements", "while true do local d = string.dump(DUMPED) end"},
    {"hold.read", "held by io.read of 1 MiB", "local f = io.open('/dev/zero') while true do f:read(2^20) end"},
};

// Work the budget does not see, which the clock ends.
const hold_t clocked[] = {
    {"clock.compare", "held by comparisons of 16 MiB strings", "while true do local b = A < B end"},
    {"clock.sparse", "held by next over a sparse array of 2^20", "while true do local k = next(SPARSE) end"},
    {"clock.unhooked", "held by a loop without the count", "debug.sethook() while true do end"},
};

using clock_type = std::chrono::steady_clock;

double thread_cpu_ms()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

class state_t {
public:
    state_t()
    {
        kv::lua::open_libraries(L);
        kv::lua::init_registry(L);
        if (luaL_dostring(L, inputs) != LUA_OK)
            throw std::runtime_error(std::string("hold inputs: ") + lua_tostring(L, -1));
    }
    state_t(const state_t&) = delete;
    state_t& operator=(const state_t&) = delete;

    // Milliseconds one run of `code` holds the loop; it must end with the
    // error that has `ended_by` in it unless `ends` says it finishes. A hold
    // that the budget or the clock ends is measured in the CPU time of this
    // thread, which the clock counts: on a quiet machine it is the wall
    // time, on a busy one the wall time adds the turns other programs take.
    double run(const char* code, bool ends, const char* ended_by = "instruction budget")
    {
        if (luaL_loadstring(L, code) != LUA_OK)
            throw std::runtime_error(std::string("hold code: ") + lua_tostring(L, -1));
        const auto start = clock_type::now();
        const double cpu_start = thread_cpu_ms();
        int status;
        {
            kv::lua::budget_scope_t budget(L);
            status = lua_pcall(L, 0, 0, 0);
        }
        const double ms = ends ? std::chrono::duration<double, std::milli>(clock_type::now() - start).count()
                               : thread_cpu_ms() - cpu_start;
        const std::string error = status == LUA_OK ? "" : kv::lua::error_text(L);
        if (ends != (status == LUA_OK) || (!ends && error.find(ended_by) == std::string::npos))
            throw std::runtime_error(std::string("hold: ") + code + ": " + (ends ? error : "did not fail by the " + std::string(ended_by) + ": " + error));
        return ms;
    }

private:
    kv::lua::state_ptr_t state_ = kv::lua::new_state();
    lua_State* L = state_.get();
};

} // namespace

void declare_hold_arms(report_t& report)
{
    report.arm("hold.real", "a real hook's run between two waits", "ms");
    report.arm("hold.real_unclocked", "the same without the clock", "ms", "hold.real");
    for (const auto& h : holds)
        report.arm(h.key, h.label, "ms", "hold.real");
    for (const auto& h : clocked)
        report.arm(h.key, h.label, "ms", "hold.real");
}

void hold_arms(report_t& report, const options_t& o, int round)
{
    if (!o.wants("holds"))
        return;
    state_t state;
    // The median of many runs: one is a few microseconds. With the clock
    // and without it, in turns, so that both see the same machine.
    std::vector<double> real, unclocked;
    for (int i = 0; i < 2000; ++i) {
        const bool clocked_run = i % 2 == 0;
        const auto previous = clocked_run ? std::chrono::nanoseconds(0) : kv::lua::set_hold_limit(std::chrono::nanoseconds(0));
        (clocked_run ? real : unclocked).push_back(state.run(real_hook, true));
        if (!clocked_run)
            kv::lua::set_hold_limit(previous);
    }
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    report.add("hold.real", arm_sample_t::of(median(real)));
    report.add("hold.real_unclocked", arm_sample_t::of(median(unclocked)));
    for (const auto& h : clocked)
        report.add(h.key, arm_sample_t::of(state.run(h.body, false, "held the event loop")));
    // In another order each round, without the clock: a hold the clock
    // would cut short shows how far its work goes (the clock's margin over
    // the budget's work is a row of the report).
    const auto previous = kv::lua::set_hold_limit(std::chrono::nanoseconds(0));
    const std::size_t n = std::size(holds);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& h = holds[(i + static_cast<std::size_t>(round) * 7) % n];
        report.add(h.key, arm_sample_t::of(state.run(h.body, false)));
    }
    kv::lua::set_hold_limit(previous);
}

} // namespace bench
