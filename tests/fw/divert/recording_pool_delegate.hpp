#pragma once
// The server socket pool's delegate for the tests: keeps every pair the pool
// hands on, descriptors open, for the test to look at.
#include <utility>
#include <vector>

#include "fw/divert/server_socket_pool.hpp"
#include "rules.pb.h"

namespace morva_test {

struct recording_pool_delegate_t : fw::service::server_socket_pool_t::delegate_t {
    struct pair_t {
        fw::service::connected_socket_t server;
        fw::service::connected_socket_t client;
        kv::RuleSet rules;
    };

    std::vector<pair_t> pairs;

    void new_socket_pair(fw::service::connected_socket_t&& server, fw::service::connected_socket_t&& client,
                         kv::RuleSet rules) override
    {
        pairs.push_back({std::move(server), std::move(client), std::move(rules)});
    }
};

} // namespace morva_test
