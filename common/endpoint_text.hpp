#pragma once
// Addresses and endpoints as they appear in log lines, error texts and the
// rule sets handed to pellad.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace fw::util {

// "a.b.c.d" for IPv4, the library's text for IPv6.
std::string address_text(const boost::asio::ip::address& address);
// "a.b.c.d:port".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);
// "client -> server".
std::string endpoint_pair_text(const boost::asio::ip::tcp::endpoint& client,
                               const boost::asio::ip::tcp::endpoint& server);

} // namespace fw::util
