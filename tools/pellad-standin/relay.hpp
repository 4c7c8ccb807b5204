#pragma once
// The pellad stand-in's relay: bytes both ways between each frame's client and
// server socket, each end of stream passed on as a half-close, both sockets
// closed once both directions have ended.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/scoped_fd.hpp"

namespace pellad_standin {

class relay_t {
public:
    // With `report_ends`, a line for every end of stream.
    explicit relay_t(bool report_ends);
    ~relay_t();
    relay_t(const relay_t&) = delete;
    relay_t& operator=(const relay_t&) = delete;

    // Relays between a frame's two sockets from now on; `name` starts its
    // lines. Called from one thread, the link's.
    void start(fw::util::scoped_fd_t client, fw::util::scoped_fd_t server, const std::string& name);

private:
    class connection_t;

    void run();
    void on_ready(std::uint64_t token, std::uint32_t events);

    bool report_ends_;
    fw::util::scoped_fd_t epoll_;
    fw::util::scoped_fd_t stop_;
    std::vector<char> start_buffer_;  // the link's thread's
    std::vector<char> run_buffer_;    // the relay thread's
    std::uint64_t next_id_ = 1;
    // The connections by id, which the tokens of their sockets carry: an event
    // for a connection that has gone finds nothing.
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::unique_ptr<connection_t>> connections_;
    std::thread thread_;
};

} // namespace pellad_standin
