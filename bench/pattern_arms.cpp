/*
 * Measures how fast a typical hook's Lua pattern work runs under Lua's stock string library and
 * under a replacement set of string pattern functions, as one round of the benchmark. Each
 * library_t owns a Lua state, runs the workload chunk once and keeps the function it returns in
 * the registry. call runs that function under a budget scope, and rate times repeated calls.
 * pattern_arms first checks that both libraries give the same sum, then times them in an order
 * that alternates with the round and records one sample for each library.
 */
#include <chrono>
#include <stdexcept>
#include <string>

#include <lua.hpp>

#include "bench/arms.hpp"
#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/string_patterns.hpp"

namespace bench {

namespace {

// What hooks typically do with patterns: a host or path prefix, a number,
// key=value pairs split, a short string rewritten. Returns a function of
// the number of loops, whose result tells the two libraries' answers apart.
const char* const workload = R"lua(
local find, match, gmatch, gsub = string.find, string.match, string.gmatch, string.gsub
local hosts = {"www.example.com", "api.example.org", "cdn-3.static.example.net", "localhost"}
local paths = {"/api/v1/items/42", "/static/app.js", "/login?next=/home", "/"}
local fields = "user=alice;group=staff;uid=1000;shell=/bin/sh"
return function(n)
  local sum = 0
  for i = 1, n do
    local host, path = hosts[i % 4 + 1], paths[i % 4 + 1]
    if find(host, "^www%.") then sum = sum + 1 end
    if match(host, "%.example%.com$") then sum = sum + 2 end
    if find(path, "^/api/") then sum = sum + 3 end
    local id = match(path, "%d+")
    if id then sum = sum + #id end
    for k, v in gmatch(fields, "([^;=]+)=([^;]*)") do sum = sum + #k + #v end
    sum = sum + #gsub(path, "[/?=]", "_")
  end
  return sum
end
)lua";

// Each call runs the workload's loop this many times, and rate multiplies its count of calls by
// it, so the figure is loops per second rather than calls.
constexpr int loops_per_call = 200;

class library_t {
public:
    explicit library_t(bool ours)
    {
        // L already holds a fresh state from its default member initializer, which runs before
        // this body.
        luaL_openlibs(L);
        // The replacement functions overwrite entries of the global string table. The chunk copies
        // string.find and the others into locals when it runs, so this must come before
        // luaL_dostring, or the workload would keep the stock ones.
        if (ours) {
            lua_getglobal(L, "string");
            luaL_setfuncs(L, kv::lua::string_pattern_functions, 0);
            lua_pop(L, 1);
        }
        if (luaL_dostring(L, workload) != LUA_OK)
            throw std::runtime_error(std::string("pattern workload: ") + lua_tostring(L, -1));
        // The chunk's returned function is left on the stack; luaL_ref pops it and anchors it in
        // the registry for every later call.
        work_ = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    ~library_t() { lua_close(L); }
    library_t(const library_t&) = delete;
    library_t& operator=(const library_t&) = delete;

    // One call of the workload, as a hook's run: under the budget.
    lua_Integer call()
    {
        // The scope lives until return, so the pcall, the read of the result and the pop all run
        // inside it.
        kv::lua::budget_scope_t run(L);
        lua_rawgeti(L, LUA_REGISTRYINDEX, work_);
        lua_pushinteger(L, loops_per_call);
        // One argument and one result; on an error the message at the stack top goes into the
        // exception.
        if (lua_pcall(L, 1, 1, 0) != LUA_OK)
            throw std::runtime_error(std::string("pattern workload: ") + lua_tostring(L, -1));
        const lua_Integer sum = lua_tointeger(L, -1);
        lua_pop(L, 1);
        return sum;
    }

    // Loops per second over `seconds`, after `warmup` seconds not counted.
    double rate(double warmup, double seconds)
    {
        using clock = std::chrono::steady_clock;
        const auto warm_end = clock::now() + std::chrono::duration<double>(warmup);
        while (clock::now() < warm_end)
            call();
        // Only calls made after the warm-up deadline are counted.
        long calls = 0;
        const auto start = clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        while (clock::now() < end) {
            call();
            ++calls;
        }
        // Divides by the time actually elapsed, since the last call can run past end: 5000 calls
        // of 200 loops over 1.02 s give about 980392 loops per second.
        return static_cast<double>(calls) * loops_per_call
               / std::chrono::duration<double>(clock::now() - start).count();
    }

private:
    lua_State* L = luaL_newstate();
    int work_ = LUA_NOREF;
};

} // namespace

void pattern_arms(report_t& report, const options_t& o, int round)
{
    if (!o.wants("patterns"))
        return;
    // Both states are built anew each round, each with its own warm-up.
    library_t stock(false), ours(true);
    // One untimed call each: differing sums mean the replacement answers some pattern differently,
    // and the round stops here.
    if (stock.call() != ours.call())
        throw std::runtime_error("pattern workload: the two libraries answer differently");
    // Each goes first in every other round.
    library_t& first = round % 2 == 0 ? stock : ours;
    library_t& second = round % 2 == 0 ? ours : stock;
    const double first_rate = first.rate(o.warmup, o.seconds);
    const double second_rate = second.rate(o.warmup, o.seconds);
    // In even rounds first is the stock library, so the rates are mapped back to their own keys
    // whatever the order.
    report.add("patterns.stock", arm_sample_t::of(round % 2 == 0 ? first_rate : second_rate));
    report.add("patterns.ours", arm_sample_t::of(round % 2 == 0 ? second_rate : first_rate));
}

} // namespace bench
