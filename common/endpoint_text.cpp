/*
 * Turns addresses and TCP endpoints into text. IPv4 is spelled out digit by digit into a stack
 * buffer, IPv6 goes through the library's own text, and the endpoint and pair forms are built on
 * address_text.
 */
#include "common/endpoint_text.hpp"

namespace fw::util {

std::string address_text(const boost::asio::ip::address& address)
{
    if (!address.is_v4())
        return address.to_string();
    // Digit by digit: the library's conversion goes through printf, a few
    // thousand instructions for every checked connection's rule set.
    const auto bytes = address.to_v4().to_bytes();
    char text[16];
    char* out = text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            *out++ = '.';
        const unsigned value = bytes[i];
        // Hundreds and tens are written only when present, so there are no leading zeros: 172
        // gives 1,7,2; 40 gives 4,0; 7 gives 7.
        if (value >= 100)
            *out++ = static_cast<char>('0' + value / 100);
        if (value >= 10)
            *out++ = static_cast<char>('0' + value / 10 % 10);
        *out++ = static_cast<char>('0' + value % 10);
    }
    return std::string(text, out);
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint)
{
    return address_text(endpoint.address()) + ":" + std::to_string(endpoint.port());
}

std::string endpoint_pair_text(const boost::asio::ip::tcp::endpoint& client,
                               const boost::asio::ip::tcp::endpoint& server)
{
    return endpoint_text(client) + " -> " + endpoint_text(server);
}

} // namespace fw::util
