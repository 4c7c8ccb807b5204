/*
 * Builds the Lua service on a real io_context, with the process finder and a quisad client, and
 * collects every log line with the log level set to 0. The fixture itself is quisad's link
 * provider: each link quisad asks for becomes a socketpair, and a quisad_answerer_t serves its far
 * end. decide() starts one session and turns the loop until its completion handler fires.
 * Declaration order matters: io and quisad are built before finder and lua, which take them by
 * reference, and are destroyed after them.
 */
#pragma once
// The Lua service on a real event loop, with the real process finder (given
// its inode getter), a quisad client whose link is a socketpair to a peer that
// answers every lookup and check, and a recording log hook.
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "common/log_hook.hpp"
#include "fw/service/lua_service.hpp"
#include "fw/service/process_finder.hpp"
#include "linux_firewall_config.pb.h"
#include "links/ipc_link.hpp"
#include "links/quisad/quisad.hpp"
#include "links/stream_socket.hpp"
#include "lua/intercept/intercept_driver.hpp"
#include "lua/intercept/intercept_types.hpp"
#include "quisad_client_ipc.pb.h"
#include "tests/common/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace morva_test {

// quisad's end of the link: a lookup returns its tag as the only value, a
// check is true when the value equals the tag.
class quisad_answerer_t final : public fw::util::ipc_link_t::delegate_t {
public:
    explicit quisad_answerer_t(std::unique_ptr<fw::util::stream_socket_t> socket) : link_(this, std::move(socket)) {}

    void on_message(const void* data, std::size_t size) override
    {
        qd::ClientMessage request;
        // On a parse failure ASSERT returns from on_message, so that request gets no answer.
        ASSERT_TRUE(request.ParseFromArray(data, static_cast<int>(size)));
        requests.push_back(request);
        qd::ServerMessage answer;
        // The answer carries the request's serial so the client can pair the two.
        answer.set_serial(request.serial());
        if (request.tag() == qd::ClientMessage::LOOKUP_REQUEST) {
            answer.set_tag(qd::ServerMessage::LOOKUP_RESPONSE);
            // A lookup returns its own lookup tag as the single value.
            answer.add_data(request.lookup_tag());
        } else {
            answer.set_tag(qd::ServerMessage::CHECK_RESPONSE);
            // A check is true only when the checked value equals the request's lookup tag.
            answer.set_result(request.check() == request.lookup_tag());
        }
        const std::string body = answer.SerializeAsString();
        // The body is copied into an owned array because write takes the bytes by unique_ptr.
        auto bytes = std::make_unique<std::uint8_t[]>(body.size());
        std::memcpy(bytes.get(), body.data(), body.size());
        link_.write(std::move(bytes), body.size());
    }
    void on_error(std::exception_ptr) override {}

    std::vector<qd::ClientMessage> requests;

private:
    fw::util::ipc_link_t link_;
};

class lua_service_fixture : public temp_dir_test_t, public fw::quisad::quisad_t::link_provider_t {
public:
    using socket_t = boost::asio::local::stream_protocol::socket;

    struct delivery_t {
        std::string error; // empty for a verdict
        fw::lua::intercept::verdict_t verdict;
        fw::lua::intercept::artifacts_t artifacts;
    };

    // Without a getter the finder's default constructor is used.
    explicit lua_service_fixture(std::unique_ptr<fw::service::process_finder_t::inode_getter_t> getter = nullptr)
        : finder(getter ? std::make_unique<fw::service::process_finder_t>(io, std::move(getter))
                        : std::make_unique<fw::service::process_finder_t>(io)),
          lua(io, config, *finder, quisad)
    {
        // Each line is stored as "<level> <text>", such as "1 Session 9: ..."; the previous logger
        // and level are kept for the destructor to restore.
        previous_logger_ = kv::util::set_logger(
            [this](kv::util::log_level_t level, const std::string& text) {
                lines.push_back(std::to_string(level) + " " + text);
            });
        previous_level_ = kv::util::set_log_level(0);
        info.divert = "output";
    }

    ~lua_service_fixture() override
    {
        kv::util::set_logger(std::move(previous_logger_));
        kv::util::set_log_level(previous_level_);
    }

    // Each call replaces the answerer, so `requests` holds only what came over the latest link; if
    // socketpair fails, ASSERT returns before the callback runs.
    void get_link(fw::quisad::quisad_t::link_callback_t callback) override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        using wrapper_t = fw::util::asio_stream_socket_wrapper_t<socket_t>;
        answerer = std::make_unique<quisad_answerer_t>(
            std::make_unique<wrapper_t>(socket_t(io, boost::asio::local::stream_protocol(), fds[1])));
        callback(nullptr, std::make_unique<wrapper_t>(socket_t(io, boost::asio::local::stream_protocol(), fds[0])));
    }

    void set_hook(const std::string& code) { config.mutable_intercept_hook()->set_buffer(code); }

    // Starts a session and runs the loop until it delivers, or the bound passed.
    delivery_t decide(const std::string& id = "1")
    {
        auto driver = lua.create_driver(info, id);
        std::vector<delivery_t> deliveries;
        driver->set_completion_handler([&](std::exception_ptr e, fw::lua::intercept::verdict_t verdict,
                                           const fw::lua::intercept::artifacts_t& artifacts) {
            deliveries.push_back({e ? kv::util::exception_message(e) : "", verdict, artifacts});
        });
        // The process finder answers from its own thread: keep the loop waiting.
        auto guard = boost::asio::make_work_guard(io);
        const auto deadline = std::chrono::steady_clock::now() + morva_test::event_bound;
        // The loop turns in 1 ms slices until a delivery arrives or event_bound has passed.
        while (deliveries.empty() && std::chrono::steady_clock::now() < deadline)
            io.run_for(std::chrono::milliseconds(1));
        guard.reset();
        // After the guard is dropped, restart() lets later runs of io process handlers again.
        io.restart();
        EXPECT_EQ(deliveries.size(), 1u);
        // Without a delivery, returns CHECK with the error "no delivery".
        return deliveries.empty() ? delivery_t{"no delivery", fw::lua::intercept::CHECK, {}} : deliveries[0];
    }

    boost::asio::io_context io;
    kv::LinuxFirewallConfig config;
    fw::quisad::quisad_t quisad{io, *this};
    std::unique_ptr<quisad_answerer_t> answerer;
    std::unique_ptr<fw::service::process_finder_t> finder;
    fw::service::lua_t lua;
    fw::lua::intercept::connection_info_t info;
    std::vector<std::string> lines;

private:
    kv::util::logger_t previous_logger_;
    int previous_level_ = 0;
};

} // namespace morva_test
