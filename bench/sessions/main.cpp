// Hook sessions on their own, for an instruction count under callgrind: the
// daemon's Lua state and session driver, with a process finder that answers
// at once (as for a client found at its recent descriptor) or by a call
// posted to the event loop (as when the worker answers later). Run it twice
// with different session counts: the difference divided by the difference
// of counts is the cost of one session, free of the start-up.
//
// With `forwarded`, the client's connection is a forwarded one, whose process
// the finder answers as not found at once.
//
//   morva-bench-sessions <pass|port|exe|check> <ready|posted|forwarded> <sessions>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/log_hook.hpp"
#include "lua/binding/registry.hpp"
#include "lua/binding/runtime.hpp"
#include "lua/binding/value_text.hpp"
#include "lua/intercept/intercept_driver.hpp"
#include "lua/intercept/intercept_types.hpp"
#include "lua/intercept/process_finder_interface.hpp"
#include "lua/modules/lookup.hpp"
#include "lua/script_state.hpp"

namespace {

class finder_t : public fw::lua::intercept::process_finder_t {
public:
    finder_t(boost::asio::io_context& io, bool ready) : io_(io), ready_(ready) {}

    forget_t get_pid(const boost::asio::ip::tcp::endpoint&, const boost::asio::ip::tcp::endpoint&, bool forwarded,
                     bool answer_inside, callback_t callback) override
    {
        if (forwarded && answer_inside) {
            callback(std::make_exception_ptr(std::runtime_error("Cannot find inode in netlink socket")), 0);
            return nullptr;
        }
        if (ready_ && answer_inside) {
            callback(nullptr, static_cast<int>(::getpid()));
            return nullptr;
        }
        boost::asio::post(io_, [callback = std::move(callback)] { callback(nullptr, static_cast<int>(::getpid())); });
        // As the daemon's finder returns for a queued request: a reference
        // and an id, kept without an allocation.
        return [this, id = ++asked_] { last_forgotten_ = id; };
    }

private:
    boost::asio::io_context& io_;
    bool ready_;
    std::uint64_t asked_ = 0;
    std::uint64_t last_forgotten_ = 0;
};

// No lookup is made by these hooks.
class no_lookups_t : public kv::lua::lookup::delegate_t {
public:
    forget_t lookup(std::string, std::string, kv::lua::lookup::params_t, lookup_callback_t) override { std::abort(); }
    forget_t check(std::string, std::string, std::string, kv::lua::lookup::params_t, check_callback_t) override
    {
        std::abort();
    }
};

const char* hook_text(const std::string& name)
{
    if (name == "pass")
        return "function intercept_hook(ctx) return 'PASS' end";
    if (name == "port")
        return "function intercept_hook(ctx) if ctx.dst.port == 80 then return 'PASS' end return 'DROP' end";
    if (name == "exe")
        return "function intercept_hook(ctx) if ctx.exe_path then return 'PASS' end return 'DROP' end";
    if (name == "check")
        return "function intercept_hook(ctx) if ctx.dst.port == 80 then return 'CHECK' end return 'DROP' end";
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    const char* hook = argc == 4 ? hook_text(argv[1]) : nullptr;
    const std::string answer = argc == 4 ? argv[2] : "";
    if (hook == nullptr || (answer != "ready" && answer != "posted" && answer != "forwarded")) {
        std::fprintf(stderr, "usage: %s <pass|port|exe|check> <ready|posted|forwarded> <sessions>\n", argv[0]);
        return 2;
    }
    const auto expected = std::string(argv[1]) == "check" ? fw::lua::intercept::CHECK : fw::lua::intercept::PASS;
    const long sessions = std::atol(argv[3]);

    boost::asio::io_context io;
    finder_t finder(io, answer == "ready");
    no_lookups_t lookups;
    kv::util::set_logger([](kv::util::log_level_t, const std::string&) {});
    kv::util::set_log_level(log_warning);

    kv::lua::state_ptr_t state = kv::lua::new_state();
    lua_State* L = state.get();
    kv::lua::open_hook_state(L, io, &finder, &lookups);
    if (kv::lua::load_chunk(L, "hook", hook) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
        std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
        return 1;
    }

    fw::lua::intercept::connection_info_t info;
    info.source = {boost::asio::ip::make_address("10.200.1.2"), 40000};
    info.destination = {boost::asio::ip::make_address("10.200.2.2"), 80};
    info.divert = answer == "forwarded" ? "forward" : "output";
    long passed = 0;
    long checks = 0;
    for (long i = 0; i < sessions; ++i) {
        // As the daemon's diverter does: a session that ended already
        // delivers inside deliver_to, one that waits delivers from the loop.
        lua_getglobal(L, "intercept_hook");
        auto driver = kv::lua::coroutine_t::make<fw::lua::intercept::driver_t>(L, io, info, std::to_string(i),
                                                                               [&checks] { ++checks; });
        driver->deliver_to([&passed, expected](std::exception_ptr failure, fw::lua::intercept::verdict_t verdict,
                                               const fw::lua::intercept::artifacts_t&) {
            if (!failure && verdict == expected)
                ++passed;
        });
        io.restart();
        io.run();
    }
    if (passed != sessions || (expected == fw::lua::intercept::CHECK && checks != sessions)) {
        std::fprintf(stderr, "%ld of %ld sessions ended as expected, %ld checks\n", passed, sessions, checks);
        return 1;
    }
    return 0;
}
