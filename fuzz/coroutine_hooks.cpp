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
// clock stops them. The input's bytes are the generator's choices. A finding
// is a sanitizer report, a Lua panic, or a wait left behind once everything
// has ended.
#include "fuzz/fuzz.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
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

class hook_writer_t {
public:
    explicit hook_writer_t(choices_t& choices) : c_(choices) {}

    std::string hook()
    {
        std::string body = block(0, 1 + c_.below(12));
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
function intercept_hook(ctx)
  SESSIONS[#SESSIONS + 1] = coroutine.running()
)" + body + "  return 'pass'\nend\n";
    }

private:
    std::string slot() { return "S[" + std::to_string(1 + c_.below(slots)) + "]"; }

    std::string value()
    {
        switch (c_.below(10)) {
        case 0: return "nil";
        case 1: return "'text'";
        case 2: return "42";
        case 3: return "{}";
        case 4: return slot();
        case 5: return "coroutine.running()";
        case 6: return "select(2, pcall(lookup.check, 5, 'a@b'))";
        case 7: return "EMPTIED(function() return select(2, pcall(lookup.check, 5, 'a@b')) end)";
        case 8: return "ctx.src";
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
        switch (c_.below(36)) {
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

struct fake_delegate_t : kv::lua::lookup::delegate_t {
    void lookup(std::string, std::string, kv::lua::lookup::params_t, lookup_callback_t callback) override
    {
        lookups.push_back(std::move(callback));
    }
    void check(std::string, std::string, std::string, kv::lua::lookup::params_t, check_callback_t callback) override
    {
        checks.push_back(std::move(callback));
    }
    std::deque<lookup_callback_t> lookups;
    std::deque<check_callback_t> checks;
};

struct fake_finder_t : fw::lua::intercept::process_finder_t {
    void get_pid(const boost::asio::ip::tcp::endpoint&, const boost::asio::ip::tcp::endpoint&, bool, bool,
                 callback_t callback) override
    {
        requests.push_back(std::move(callback));
    }
    std::deque<callback_t> requests;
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
    auto callback = std::move(*at);
    callbacks.erase(at);
    answer(callback, c.below(4) == 0);
}

// The hooks of the current run, for a finding that ends the process at once.
std::vector<std::string> loaded_hooks;
lua_CFunction state_panic = nullptr;

int panic_with_hooks(lua_State* L)
{
    for (const auto& hook : loaded_hooks)
        std::fprintf(stderr, "-- a hook of the run:\n%s\n", hook.c_str());
    return state_panic(L);
}

class run_t {
public:
    run_t(const std::uint8_t* data, std::size_t size) : c_(data, size)
    {
        loaded_hooks.clear();
        state_panic = lua_atpanic(L_, panic_with_hooks);
        kv::lua::open_hook_state(L_, io_, &finder_, &delegate_);
        info_.source = {boost::asio::ip::make_address("10.0.0.1"), 40000};
        info_.destination = {boost::asio::ip::make_address("10.0.0.2"), 80};
        info_.divert = "output";
    }

    void run()
    {
        load_hook(true);
        start_session();
        for (int step = 0; step < 64 && c_.left(); ++step)
            act();
        // Everything ends: the sessions, then the answers, then the state.
        sessions_.clear();
        answer_everything();
        state_.reset();
        answer_everything();
        if (kv::lua::coroutine_t::pending_waits() != 0) {
            std::fprintf(stderr, "%zu waits left behind\n", kv::lua::coroutine_t::pending_waits());
            std::abort();
        }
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

    void answer_everything()
    {
        for (int round = 0; round < 1000; ++round) {
            io_.restart();
            io_.run_for(std::chrono::milliseconds(2));
            if (io_.stopped() && delegate_.lookups.empty() && delegate_.checks.empty() && finder_.requests.empty())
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
    fake_delegate_t delegate_;
    fake_finder_t finder_;
    kv::lua::state_ptr_t state_{kv::lua::new_limited_state(8 * 1024 * 1024), &kv::lua::close_limited_state};
    lua_State* L_ = state_.get();
    fw::lua::intercept::connection_info_t info_;
    std::vector<kv::lua::coroutine_t::owner_t<fw::lua::intercept::driver_t>> sessions_;
    int started_ = 0;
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
