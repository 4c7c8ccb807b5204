// Generated hooks that mix the coroutine library, coroutine.make, futures,
// sleeps, lookups, checks, the context getters, collections and a full
// memory, futures and coroutines that nothing references while they run, stop,
// fail or wait, beside garbage of the daemon's values with the collector at
// its most eager, run as sessions while the answers come in any order, sessions end
// at any point, new hooks are loaded while sessions of the old ones run (and
// call the new one), and the state closes at the end. Hooks also call every
// function and userdata the debug library reaches from their frames and the
// registry, the metamethods of what they find (finalizers included) and the
// locals of the sessions' threads, kept across sessions, with values of every
// type, live ones in the middle of their waits, yield the tables the registry
// holds (the runtime's wait tag among them), and recurse as
// deep as Lua allows with a pcall at every level until the budget or the
// clock stops them. Hooks give their ctx fields and errors "__tostring"s
// that loop, work long, fail, yield, wait or give no string, set the
// collector's parameters to values beyond an int, and drop waits on futures
// that never end. The input's bytes are the generator's choices. A finding
// is a sanitizer report, a Lua panic, a wait left behind once everything
// has ended, a future's waiter entry beyond the waits pending, a collector
// parameter Lua keeps past its bound, or a session's texts after its run
// calling script code once one of them was stopped (which spends the
// session's account).
//   fuzz_coroutine_hooks -timeout=600 -rss_limit_mb=4096 [corpus]
#include "fuzz/fuzz.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <lua.hpp>

#include "common/log_hook.hpp"
#include "lua/binding/runtime.hpp"
#include "lua/binding/value_text.hpp"
#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/memory_limit.hpp"
#include "lua/containment/run_clock.hpp"
#include "lua/coroutines/coroutine.hpp"
#include "lua/intercept/intercept_driver.hpp"
#include "lua/intercept/intercept_types.hpp"
#include "lua/intercept/process_finder_interface.hpp"
#include "lua/modules/future.hpp"
#include "lua/modules/lookup.hpp"
#include "lua/script_state.hpp"
#include "tests/lua/emptied_userdata.hpp"

namespace {

// The generator's choices, read from the input; 0 once it is used up.
class choices_t {
public:
    choices_t(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    unsigned below(unsigned n) { return at_ < size_ ? data_[at_++] % n : 0; }
    bool left() const { return at_ < size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr unsigned slots = 4;
constexpr int deepest = 3;
// SLOW's kinds; the first two never return.
constexpr unsigned slow_kinds = 11;
// Sessions whose texts are counted, three slots each in TOSTRINGS.
constexpr int counted_sessions = 128;
constexpr const char* ctx_fields[] = {"src",   "dst",      "divert",    "uid", "gid",     "user",
                                      "group", "iface_in", "iface_out", "pid", "exe_path"};
constexpr const char* hangs[] = {"HANG", "HANG_A", "HANG_B", "HANG_LOOKUP"};
// Around the ends of an int, as integers and as floats; the last one has no
// integer.
constexpr const char* collector_values[] = {
    "(1 << 31)", "(1 << 32)", "(1 << 32) + 50", "(1 << 31) - 1 - (1 << 32)", "-(1 << 31)", "(1 << 53)",
    "math.maxinteger", "math.mininteger", "-1", "-100", "0", "99", "100", "1000", "1001",
    "2^31", "2^32", "2^32 + 50", "2^31 - 1 - 2^32", "-2^31", "2^53", "math.maxinteger + 0.0",
    "math.mininteger + 0.0", "-1.0", "-100.0", "0.0", "99.0", "100.0", "1000.0", "1001.0", "99.5"};

class hook_writer_t {
public:
    explicit hook_writer_t(choices_t& choices) : c_(choices) {}

    std::string hook()
    {
        const std::string body = block(0, 1 + c_.below(12));
        const std::string last = tail();
        return std::string(R"(local morva = require("morva")
local lookup = require("morva.lookup")
local M = require("coroutine.make")()
S, SESSIONS = {}, {}
)") + morva_test::emptied_function + R"(
local function FILL()
  HOG = HOG or {}
  local size = 65536
  local function grow() HOG[#HOG + 1] = string.rep("x", size) end
  while size >= 16 do if not pcall(grow) then size = size // 2 end end
end
-- What the debug library reaches from the caller's frames and the registry:
-- functions and userdata, kept across sessions and hooks.
KEPT = KEPT or {}
local ARGS = {nil, true, 0, -1, 2^53, 0/0, "x", {}, tostring, coroutine.create(tostring)}
local function POKE(start)
  local found = {}
  local function add(v)
    local t = type(v)
    if (t == "function" or t == "userdata" or t == "thread") and #found < 64 then found[#found + 1] = v end
    -- The metamethods of what is found, the finalizers of Lua's own included.
    local mt = (t == "userdata" or t == "table") and debug.getmetatable(v)
    if type(mt) == "table" then
      for _, m in pairs(mt) do if type(m) == "function" and #found < 64 then found[#found + 1] = m end end
    end
  end
  for level = 2, 24 do
    local info = debug.getinfo(level, "f")
    if not info then break end
    add(info.func)
    for i = 1, 40 do local n, v = debug.getlocal(level, i) if not n then break end add(v) end
    for i = 1, 8 do local n, v = debug.getlocal(level, -i) if not n then break end add(v) end
    for i = 1, 8 do local n, v = debug.getupvalue(info.func, i) if not n then break end add(v) end
  end
  -- What the frames of the sessions' threads hold, live ones in their waits.
  for _, co in pairs(SESSIONS) do
    for level = 0, 12 do
      if not debug.getinfo(co, level, "f") then break end
      for i = 1, 16 do local n, v = debug.getlocal(co, level, i) if not n then break end add(v) end
    end
  end
  for k, v in pairs(debug.getregistry()) do add(k) add(v) end
  for i = 1, #found do add(debug.getuservalue(found[i])) KEPT[(start + i) % 64 + 1] = found[i] end
  for _, f in pairs(KEPT) do
    for i = 1, #ARGS + 1 do
      local a = ARGS[i] or KEPT[(start + i) % 64 + 1]
      pcall(f, a, ARGS[(start + i) % #ARGS + 1])
      pcall(function() return f[a] end)
    end
  end
end
-- Yields the n-th table the registry holds (the runtime's wait tag among
-- them) as a hook's own yield.
local function YIELD_FOUND(n)
  for _, v in pairs(debug.getregistry()) do
    if type(v) == "table" then
      n = n - 1
      if n <= 0 then return coroutine.yield(v) end
    end
  end
end
-- Recurses `depth` levels (0: as deep as Lua allows), a pcall at every
-- level and a wait every hundred; then works without a wait: the clock
-- stops `while true do end`, the budget a loop of allocations.
local function DEEP(depth, by_budget)
  local function f(n)
    if n % 100 == 0 then pcall(morva.sleep, 0) end
    if (depth == 0 or n < depth) and pcall(f, n + 1) then return end
    if by_budget then while true do local s = string.rep("x", 2^20) end end
    while true do end
  end
  f(1)
end
-- Garbage of the daemon's values: futures that ended, which Lua frees.
local function GARBAGE()
  for i = 1, 3 do morva.async(function() return i end) end
  local t = {}
  for i = 1, 24 do t[i] = {i, tostring(i)} end
end
-- A future that nothing references once it has woken from its first wait:
-- Lua may free it while it runs, stops, fails or waits.
LOOSE, LOOSE_N = LOOSE or {}, LOOSE_N or 0
local function LET_GO(f)
  LOOSE_N = LOOSE_N + 1
  local k = LOOSE_N
  LOOSE[k] = morva.async(function(...)
    pcall(morva.sleep, 0)
    LOOSE[k] = nil
    GARBAGE()
    return f(...)
  end)
end
-- Values whose "__tostring" loops (1), works long (2), fails (3), fails with
-- a value whose own loops (4), yields, waits, or gives no string. Those of a
-- session's own ctx and error (SLOW_CTX) count their calls in TOSTRINGS
-- (made natively, three slots a session from `at`): entries, entries that
-- never return, and entries after one of those.
LONG_A = LONG_A or string.rep("x", 1 << 18)
LONG_B = LONG_B or LONG_A:sub(1, -2) .. "y"
local function SLOW(kind, at)
  local counts = TOSTRINGS
  return setmetatable({}, {__tostring = function()
    if at then
      rawset(counts, at + 1, rawget(counts, at + 1) + 1)
      if rawget(counts, at + 2) > 0 then rawset(counts, at + 3, rawget(counts, at + 3) + 1) end
      if kind <= 2 then rawset(counts, at + 2, rawget(counts, at + 2) + 1) end
    end
    if kind == 1 then while true do end end
    if kind == 2 then
      local a, b = LONG_A, LONG_B
      if type(a) ~= "string" or type(b) ~= "string" then a, b = "x", "y" end
      while true do local _ = a < b end
    end
    if kind == 3 then error("no text") end
    if kind == 4 then error(SLOW(1, at)) end
    if kind == 5 then coroutine.yield("text") end
    if kind == 6 then morva.sleep(0) end
    if kind == 7 then return HANG.wait() end
    if kind == 8 then return {} end
    if kind == 9 then return nil end
    if kind == 10 then return 42 end
    return "text"
  end})
end
local function SLOW_ANY(kind) return SLOW(kind) end
-- The session's own ctx fields and error, counted: only where the daemon's
-- body at the bottom of the session's thread called the hook, so that they
-- reach nothing but the daemon's texts after the run. Takes the error's
-- kind (0: none), then field and kind pairs; returns the error.
HOOKS = HOOKS or {}
local function SLOW_CTX(error_kind, ...)
  local body = debug.getinfo(3, "S")
  if not body or body.what ~= "C" or debug.getinfo(4, "S") or not HOOKS[debug.getinfo(2, "f").func] then return nil end
  local n = rawget(TOSTRINGS, "n")
  if n >= )" + std::to_string(counted_sessions) + R"( then return nil end
  rawset(TOSTRINGS, "n", n + 1)
  local _, ctx = debug.getlocal(2, 1)
  for i = 1, select("#", ...), 2 do
    local field, kind = select(i, ...)
    rawset(ctx, field, SLOW(kind, 3 * n))
  end
  if error_kind > 0 then return SLOW(error_kind, 3 * n) end
end
-- Sets a collector parameter; where Lua took the value, reads back what it
-- kept (the previous value a legal setting returns) and puts that back.
-- Kept past its bound: noted in GC_KEPT (made natively).
local function GC_SET(option, value)
  if not pcall(collectgarbage, option, value) then return end
  local ok, kept = pcall(collectgarbage, option, 200)
  if not ok then return end
  pcall(collectgarbage, option, kept)
  if option == "setpause" and kept < 100 then rawset(GC_KEPT, 1, kept) end
  if option == "setstepmul" and kept > 1000 then rawset(GC_KEPT, 2, kept) end
end
-- Futures that never end: one asleep for good, two that wait on each other,
-- one on a lookup answered only once the state is closed.
HANG = HANG or morva.async(function() morva.sleep(1e9) end)
if not HANG_A then
  HANG_A = morva.async(function() morva.sleep(0) return HANG_B.wait() end)
  HANG_B = morva.async(function() return HANG_A.wait() end)
end
HANG_LOOKUP = HANG_LOOKUP or morva.async(function() return lookup.lookup("never@x") end)
-- Waits on one of them dropped at once, then a collection and a safe point,
-- where what Lua freed goes.
local function DROP_WAITS(on, n)
  for i = 1, n do morva.async(function() return on.wait() end) end
  collectgarbage()
  morva.sleep(0)
end
function intercept_hook(ctx)
  SESSIONS[#SESSIONS + 1] = coroutine.running()
)" + body + last + "end\nHOOKS[intercept_hook] = true\n";
    }

private:
    std::string slot() { return "S[" + std::to_string(1 + c_.below(slots)) + "]"; }
    std::string slow_kind() { return std::to_string(1 + c_.below(slow_kinds)); }
    std::string field() { return std::string("'") + ctx_fields[c_.below(std::size(ctx_fields))] + "'"; }
    std::string hang() { return c_.below(5) ? std::string(hangs[c_.below(std::size(hangs))]) : slot(); }

    // The hook's end: its ctx fields and error given counted slow texts, or
    // not; then a verdict, or none.
    std::string tail()
    {
        if (c_.below(3) == 0)
            return "  return 'pass'\n";
        std::string args = std::to_string(c_.below(slow_kinds + 1));
        for (unsigned n = c_.below(std::size(ctx_fields) + 1); n > 0; --n) {
            const std::string name = field();
            args += ", " + name + ", " + slow_kind();
        }
        static const char* const verdicts[] = {"'pass'", "'DROP'", "'reject'", "'check'", "'maybe'"};
        return "  local e = SLOW_CTX(" + args + ")\n  if e then error(e) end\n  return " +
            verdicts[c_.below(std::size(verdicts))] + "\n";
    }

    std::string value()
    {
        switch (c_.below(11)) {
        case 0: return "nil";
        case 1: return "'text'";
        case 2: return "42";
        case 3: return "{}";
        case 4: return slot();
        case 5: return "coroutine.running()";
        case 6: return "select(2, pcall(lookup.check, 5, 'a@b'))";
        case 7: return "EMPTIED(function() return select(2, pcall(lookup.check, 5, 'a@b')) end)";
        case 8: return "ctx.src";
        case 9: return "SLOW_ANY(" + slow_kind() + ")";
        default: return "SESSIONS[" + std::to_string(1 + c_.below(3)) + "]";
        }
    }

    std::string function(int depth)
    {
        return "function(...) " + block(depth + 1, 1 + c_.below(5)) + " end";
    }

    std::string statement(int depth)
    {
        const bool nested = depth < deepest;
        switch (c_.below(40)) {
        case 0: return nested ? slot() + " = coroutine.create(" + function(depth) + ")" : "collectgarbage()";
        case 1: return nested ? slot() + " = coroutine.wrap(" + function(depth) + ")" : "collectgarbage()";
        case 2: return "pcall(coroutine.resume, " + slot() + ", " + value() + ")";
        case 3: return "pcall(" + slot() + ", " + value() + ")";
        case 4: return nested ? slot() + " = morva.async(" + function(depth) + ")" : "collectgarbage()";
        case 5: return "pcall(function() return " + slot() + ".wait() end)";
        case 6: return "pcall(morva.sleep, " + std::string(c_.below(2) ? "0" : "0.001") + ")";
        case 7: return "pcall(lookup.lookup, 't@x')";
        case 8: return "pcall(lookup.check, 'v', 't@x')";
        case 9: {
            static const char* const getters[] = {"pid", "exe_path", "uid", "gid", "user", "group"};
            return "pcall(function() return ctx." + std::string(getters[c_.below(6)]) + " end)";
        }
        case 10: return slot() + " = coroutine.running()";
        case 11: return "collectgarbage()";
        case 12: return slot() + " = nil";
        case 13: return nested ? slot() + " = M.create(" + function(depth) + ")" : "collectgarbage()";
        case 14: return "pcall(M.resume, " + slot() + ", " + value() + ")";
        case 15: return nested ? slot() + " = M.wrap(" + function(depth) + ")" : "collectgarbage()";
        case 16: return "pcall(M.yield, " + value() + ")";
        case 17: return "pcall(coroutine.yield, " + value() + ")";
        case 18: return "pcall(FILL)";
        case 19: return "HOG = nil";
        case 20: return "pcall(coroutine.resume, SESSIONS[" + std::to_string(1 + c_.below(3)) + "], " + value() + ")";
        case 21: return "if " + slot() + " then error(" + value() + ") end";
        case 22: return "do return " + value() + " end";
        case 23: return "coroutine.resume(" + slot() + ")";
        case 24: return slot() + " = " + value();
        case 25: return "pcall(POKE, " + std::to_string(c_.below(64)) + ")";
        case 26: {
            static const char* const depths[] = {"10", "1000", "20000", "0"};
            return "pcall(DEEP, " + std::string(depths[c_.below(4)]) + ", " + (c_.below(2) ? "true" : "false") + ")";
        }
        // The global: the hook loaded last, maybe this one again.
        case 27: return "pcall(intercept_hook, ctx)";
        case 28: return "if " + slot() + " then DEEP(1000, true) end";
        // The collector at its most eager, so that values are freed at almost
        // every allocation, the runtime's own included.
        case 29: return "collectgarbage('setpause', 100) collectgarbage('setstepmul', 1000)";
        case 30: return nested ? "LET_GO(" + function(depth) + ")" : "GARBAGE()";
        // Referenced by nothing but its own first run's caller.
        case 31: return nested ? "morva.async(function(...) GARBAGE() " + block(depth + 1, 1 + c_.below(5)) + " end)"
                               : "GARBAGE()";
        case 32: {
            if (!nested)
                return "GARBAGE()";
            const char* wrap = c_.below(2) ? "coroutine.wrap" : "M.wrap";
            return "pcall(" + std::string(wrap) + "(function(...) GARBAGE() " + block(depth + 1, 1 + c_.below(5)) +
                " end), " + value() + ")";
        }
        // The budget's error is caught: the next instruction stops the run.
        case 33: return "pcall(string.rep, 'x', 3e7)";
        case 34: return "pcall(YIELD_FOUND, " + std::to_string(1 + c_.below(12)) + ")";
        case 35: {
            const std::string name = field();
            return "pcall(rawset, ctx, " + name + ", SLOW_ANY(" + slow_kind() + "))";
        }
        case 36: {
            const std::string option = c_.below(2) ? "'setpause'" : "'setstepmul'";
            return "pcall(GC_SET, " + option + ", " + collector_values[c_.below(std::size(collector_values))] + ")";
        }
        case 37: {
            static const char* const counts[] = {"1", "16", "200", "1000"};
            return "pcall(DROP_WAITS, " + hang() + ", " + counts[c_.below(std::size(counts))] + ")";
        }
        case 38: {
            const std::string kept = slot();
            return kept + " = morva.async(function() return " + hang() + ".wait() end)";
        }
        default: return "local _ = " + slot() + " and " + slot() + ".wait and pcall(" + slot() + ".wait)";
        }
    }

    std::string block(int depth, unsigned statements)
    {
        std::string out;
        for (unsigned i = 0; i < statements; ++i)
            out += "  " + statement(depth) + "\n";
        return out;
    }

    choices_t& c_;
};

// Requests kept with a serial, for the runtime to forget when their asker
// is gone; the choices may give it nothing to forget.
template <typename Callback>
using requests_t = std::deque<std::pair<std::uint64_t, Callback>>;

template <typename Callback>
std::function<void()> keep(requests_t<Callback>& requests, Callback callback, choices_t& c)
{
    static std::uint64_t last_serial = 0;
    const std::uint64_t serial = ++last_serial;
    requests.emplace_back(serial, std::move(callback));
    if (c.below(4) == 0)
        return nullptr;
    return [&requests, serial] {
        for (auto at = requests.begin(); at != requests.end(); ++at)
            if (at->first == serial) {
                requests.erase(at);
                return;
            }
    };
}

struct fake_delegate_t : kv::lua::lookup::delegate_t {
    explicit fake_delegate_t(choices_t& c) : c(c) {}
    forget_t lookup(std::string type, std::string, kv::lua::lookup::params_t, lookup_callback_t callback) override
    {
        // "never@..." is answered only once the state is closed.
        return keep(type == "never" ? never : lookups, std::move(callback), c);
    }
    forget_t check(std::string, std::string, std::string, kv::lua::lookup::params_t, check_callback_t callback) override
    {
        return keep(checks, std::move(callback), c);
    }
    choices_t& c;
    requests_t<lookup_callback_t> lookups;
    requests_t<lookup_callback_t> never;
    requests_t<check_callback_t> checks;
};

struct fake_finder_t : fw::lua::intercept::process_finder_t {
    explicit fake_finder_t(choices_t& c) : c(c) {}
    forget_t get_pid(const boost::asio::ip::tcp::endpoint&, const boost::asio::ip::tcp::endpoint&, bool, bool,
                     callback_t callback) override
    {
        return keep(requests, std::move(callback), c);
    }
    choices_t& c;
    requests_t<callback_t> requests;
};

std::exception_ptr failure()
{
    return std::make_exception_ptr(std::runtime_error("refused"));
}

// Answers the oldest, newest or a middle one of the requests, or fails it.
template <typename Callbacks, typename Answer>
void answer_one(Callbacks& callbacks, choices_t& c, Answer&& answer)
{
    if (callbacks.empty())
        return;
    const auto at = callbacks.begin() + static_cast<long>(c.below(static_cast<unsigned>(callbacks.size())));
    auto callback = std::move(at->second);
    callbacks.erase(at);
    answer(callback, c.below(4) == 0);
}

// The hooks of the current run, for a finding that ends the process at once.
std::vector<std::string> loaded_hooks;
lua_CFunction state_panic = nullptr;

void print_hooks()
{
    for (const auto& hook : loaded_hooks)
        std::fprintf(stderr, "-- a hook of the run:\n%s\n", hook.c_str());
}

int panic_with_hooks(lua_State* L)
{
    print_hooks();
    return state_panic(L);
}

[[noreturn]] void finding(const std::string& what)
{
    print_hooks();
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

class run_t {
public:
    run_t(const std::uint8_t* data, std::size_t size) : c_(data, size)
    {
        loaded_hooks.clear();
        state_panic = lua_atpanic(L_, panic_with_hooks);
        kv::lua::open_hook_state(L_, io_, &finder_, &delegate_);
        // What the hooks count in, read here without an allocation: every
        // slot is there before they write it.
        lua_rawgeti(L_, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        lua_createtable(L_, 3 * counted_sessions, 1);
        for (int i = 1; i <= 3 * counted_sessions; ++i) {
            lua_pushinteger(L_, 0);
            lua_rawseti(L_, -2, i);
        }
        lua_pushinteger(L_, 0);
        lua_setfield(L_, -2, "n");
        lua_pushvalue(L_, -1);
        lua_setfield(L_, -3, "TOSTRINGS");
        tostrings_ = luaL_ref(L_, LUA_REGISTRYINDEX);
        lua_createtable(L_, 2, 0);
        lua_pushvalue(L_, -1);
        lua_setfield(L_, -3, "GC_KEPT");
        gc_kept_ = luaL_ref(L_, LUA_REGISTRYINDEX);
        lua_pop(L_, 1);
        info_.source = {boost::asio::ip::make_address("10.0.0.1"), 40000};
        info_.destination = {boost::asio::ip::make_address("10.0.0.2"), 80};
        info_.divert = "output";
    }

    void run()
    {
        load_hook(true);
        start_session();
        check_between_runs();
        for (int step = 0; step < 64 && c_.left(); ++step) {
            act();
            check_between_runs();
        }
        // Everything ends but the futures that never do: the sessions, then
        // the answers, then the state.
        sessions_.clear();
        answer_everything(false);
        check_between_runs();
        state_.reset();
        answer_everything(true);
        if (kv::lua::coroutine_t::pending_waits() != 0 || kv::lua::morva::future_t::waiter_entries() != 0)
            finding(std::to_string(kv::lua::coroutine_t::pending_waits()) + " waits and " +
                    std::to_string(kv::lua::morva::future_t::waiter_entries()) + " waiter entries left behind");
    }

private:
    // A new hook, as a configuration brings it: sessions of the old ones go
    // on. A later one may fail to load with the memory full, as a
    // configuration would be refused.
    void load_hook(bool first = false)
    {
        const std::string hook = hook_writer_t(c_).hook();
        loaded_hooks.push_back(hook);
        int status = luaL_loadbufferx(L_, hook.data(), hook.size(), "=hook", "t");
        if (status == LUA_OK) {
            // The first one only prepares the run: the clock, whose ticks
            // a busy machine may land in it, stays off.
            const auto clocked = first ? kv::lua::set_hold_limit(std::chrono::nanoseconds(0)) : std::chrono::nanoseconds(0);
            {
                const kv::lua::budget_scope_t run(L_);
                status = lua_pcall(L_, 0, 0, 0);
            }
            if (first)
                kv::lua::set_hold_limit(clocked);
        }
        if (status != LUA_OK && !first) {
            lua_pop(L_, 1);
            return;
        }
        if (status != LUA_OK) {
            std::fprintf(stderr, "the generated hook does not run: %s\n%s\n", lua_tostring(L_, -1), hook.c_str());
            std::abort();
        }
    }

    void start_session()
    {
        if (sessions_.size() >= 4)
            return;
        lua_getglobal(L_, "intercept_hook");
        sessions_.push_back(
            kv::lua::coroutine_t::make<fw::lua::intercept::driver_t>(L_, io_, info_, std::to_string(++started_)));
        sessions_.back()->set_completion_handler([](std::exception_ptr, fw::lua::intercept::verdict_t,
                                                    const fw::lua::intercept::artifacts_t&) {});
    }

    void act()
    {
        switch (c_.below(8)) {
        case 0: start_session(); break;
        case 7: load_hook(); break;
        case 1:
            if (!sessions_.empty())
                sessions_.erase(sessions_.begin() + static_cast<long>(c_.below(static_cast<unsigned>(sessions_.size()))));
            break;
        case 2:
            answer_one(delegate_.lookups, c_, [](auto& callback, bool fail) {
                callback(fail ? failure() : nullptr, fail ? std::vector<std::string>{} : std::vector<std::string>{"a"});
            });
            break;
        case 3:
            answer_one(delegate_.checks, c_, [](auto& callback, bool fail) { callback(fail ? failure() : nullptr, !fail); });
            break;
        case 4:
            answer_one(finder_.requests, c_, [](auto& callback, bool fail) {
                callback(fail ? failure() : nullptr, static_cast<int>(::getpid()));
            });
            break;
        case 5: lua_gc(L_, LUA_GCCOLLECT, 0); break;
        default:
            io_.restart();
            io_.run_for(std::chrono::milliseconds(2));
            break;
        }
    }

    // Between runs, where no coroutine runs.
    void check_between_runs()
    {
        // Each entry serves a wait still pending.
        const std::size_t entries = kv::lua::morva::future_t::waiter_entries();
        if (entries > kv::lua::coroutine_t::pending_waits())
            finding(std::to_string(entries) + " waiter entries kept by futures for " +
                    std::to_string(kv::lua::coroutine_t::pending_waits()) + " waits pending");
        lua_rawgeti(L_, LUA_REGISTRYINDEX, gc_kept_);
        for (int i = 1; i <= 2; ++i) {
            if (lua_rawgeti(L_, -1, i) != LUA_TNIL)
                finding(std::string("the collector kept ") + (i == 1 ? "pause " : "step multiplier ") +
                        std::to_string(lua_tointeger(L_, -1)));
            lua_pop(L_, 1);
        }
        lua_pop(L_, 1);
        // A text that never returns was stopped, which spends the session's
        // account: no script code of its texts may run after it.
        lua_rawgeti(L_, LUA_REGISTRYINDEX, tostrings_);
        for (int session = 0; session < counted_sessions; ++session) {
            lua_Integer counts[3];
            for (int i = 0; i < 3; ++i) {
                lua_rawgeti(L_, -1, 3 * session + 1 + i);
                counts[i] = lua_tointeger(L_, -1);
                lua_pop(L_, 1);
            }
            if (counts[2] > 0)
                finding("the texts after the run of counted session " + std::to_string(session) + ": " +
                        std::to_string(counts[0]) + " __tostring calls, " + std::to_string(counts[1]) +
                        " of them never to return, " + std::to_string(counts[2]) + " after one of those");
        }
        lua_pop(L_, 1);
    }

    // Until nothing is left to answer and the event loop is idle (not
    // stopped: a future may sleep for good). Once the state is closed, the
    // lookups never answered before are answered too.
    void answer_everything(bool closed)
    {
        if (closed)
            while (!delegate_.never.empty()) {
                delegate_.lookups.push_back(std::move(delegate_.never.front()));
                delegate_.never.pop_front();
            }
        for (int round = 0; round < 1000; ++round) {
            io_.restart();
            const std::size_t ran = io_.run_for(std::chrono::milliseconds(2));
            if ((io_.stopped() || ran == 0) && delegate_.lookups.empty() && delegate_.checks.empty() &&
                finder_.requests.empty())
                return;
            while (!delegate_.lookups.empty())
                answer_one(delegate_.lookups, c_, [](auto& callback, bool) { callback(nullptr, {"late"}); });
            while (!delegate_.checks.empty())
                answer_one(delegate_.checks, c_, [](auto& callback, bool) { callback(nullptr, true); });
            while (!finder_.requests.empty())
                answer_one(finder_.requests, c_, [](auto& callback, bool) { callback(failure(), 0); });
        }
    }

    choices_t c_;
    boost::asio::io_context io_; // outlives the state: closing it destroys pending timers
    fake_delegate_t delegate_{c_};
    fake_finder_t finder_{c_};
    kv::lua::state_ptr_t state_{kv::lua::new_limited_state(8 * 1024 * 1024), &kv::lua::close_limited_state};
    lua_State* L_ = state_.get();
    fw::lua::intercept::connection_info_t info_;
    std::vector<kv::lua::coroutine_t::owner_t<fw::lua::intercept::driver_t>> sessions_;
    int started_ = 0;
    // Registry references of TOSTRINGS and GC_KEPT.
    int tostrings_ = LUA_NOREF;
    int gc_kept_ = LUA_NOREF;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Hooks log a lot; only a finding matters.
    const auto previous = kv::util::set_logger([](kv::util::log_level_t, const std::string&) {});
    // A short clock, so that the holds it stops take little of the run.
    const auto previous_limit = kv::lua::set_hold_limit(std::chrono::milliseconds(40));
    run_t(data, size).run();
    kv::lua::set_hold_limit(previous_limit);
    kv::util::set_logger(previous);
    return 0;
}

std::vector<fuzz_bytes_t> fuzz_seeds()
{
    std::vector<fuzz_bytes_t> seeds;
    // A few spreads of choices; mutations take it from there.
    for (std::uint8_t step : {1, 3, 7, 11, 13, 29, 53, 101}) {
        fuzz_bytes_t seed;
        for (unsigned i = 0; i < 160; ++i)
            seed.push_back(static_cast<std::uint8_t>(i * step + step / 2));
        seeds.push_back(std::move(seed));
    }
    return seeds;
}
