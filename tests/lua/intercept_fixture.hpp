#pragma once
// The Lua fixture with a process finder whose requests the test answers by
// hand, and a connection (10.0.0.1:40000 -> 10.0.0.2:80, output divert).
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "lua/binding/registry.hpp"
#include "lua/intercept/connection_context.hpp"
#include "lua/intercept/intercept_types.hpp"
#include "lua/intercept/process_finder_interface.hpp"
#include "tests/lua/lua_fixture.hpp"

namespace morva_test {

struct fake_process_finder_t : fw::lua::intercept::process_finder_t {
    struct request_t {
        boost::asio::ip::tcp::endpoint src, dst;
        callback_t callback;
    };

    forget_t get_pid(const boost::asio::ip::tcp::endpoint& src, const boost::asio::ip::tcp::endpoint& dst,
                     bool forwarded, bool answer_inside, callback_t callback) override
    {
        allowed_inside.push_back(answer_inside);
        asked_forwarded.push_back(forwarded);
        if (answer_inside && ready) {
            ++answered_inside;
            ready(callback);
            return nullptr;
        }
        requests.push_back({src, dst, std::move(callback)});
        return [this] { ++forgotten; };
    }

    void answer(std::size_t i, int pid) { requests.at(i).callback(nullptr, pid); }
    void fail(std::size_t i, const std::string& text)
    {
        requests.at(i).callback(std::make_exception_ptr(std::runtime_error(text)), 0);
    }

    std::vector<request_t> requests;
    // When set, answers inside get_pid where the caller allows it; such
    // requests are counted, not kept.
    std::function<void(const callback_t&)> ready;
    std::size_t answered_inside = 0;
    // Whether each request, in order, allowed an answer inside get_pid.
    std::vector<bool> allowed_inside;
    std::vector<bool> asked_forwarded;
    // Calls of the functions returned for kept requests: their askers were
    // gone before the answer.
    std::size_t forgotten = 0;
};

class intercept_fixture : public lua_fixture {
public:
    explicit intercept_fixture(std::size_t memory_limit = kv::lua::memory_limit) : lua_fixture(memory_limit)
    {
        kv::lua::set_host_pointer(L, fw::lua::intercept::registry_key::process_finder,
                                  static_cast<fw::lua::intercept::process_finder_t*>(&finder));
        info.source = {boost::asio::ip::make_address("10.0.0.1"), 40000};
        info.destination = {boost::asio::ip::make_address("10.0.0.2"), 80};
        info.divert = "output";
    }

    // Starts code as a session would run the hook: a program coroutine given
    // a new ctx (`...` in the code).
    script_t& start_session(const std::string& code)
    {
        load(code);
        scripts.push_back(kv::lua::coroutine_t::make<script_t>(L));
        script_t& script = *scripts.back();
        fw::lua::intercept::push_context(script.thread(), info);
        script.start(1);
        return script;
    }

    // Drains the loop, failing every pid request, also those the answers
    // bring, until none is left.
    void settle()
    {
        for (int round = 0; round < 1000; ++round) {
            drain();
            if (finder.requests.empty())
                return;
            auto requests = std::move(finder.requests);
            finder.requests.clear();
            for (auto& request : requests)
                request.callback(std::make_exception_ptr(std::runtime_error("no owner")), 0);
        }
        ADD_FAILURE() << "the sessions keep asking";
    }

    // The log lines from `first` on, as "<level> <text>".
    std::vector<std::string> lines_from(std::size_t first = 0) const
    {
        std::vector<std::string> out;
        for (std::size_t i = first; i < lines.size(); ++i)
            out.push_back(std::to_string(lines[i].first) + " " + lines[i].second);
        return out;
    }

    fake_process_finder_t finder;
    fw::lua::intercept::connection_info_t info;
};

} // namespace morva_test
