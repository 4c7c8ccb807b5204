// Address texts are written by hand for IPv4: they must read exactly as the
// library's own, which pellad and the log lines had before.
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "common/endpoint_text.hpp"

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using fw::util::address_text;

TEST(AddressText, EveryOctetReadsAsTheLibrarysText)
{
    for (unsigned v = 0; v < 256; ++v) {
        const address_v4::bytes_type bytes{static_cast<unsigned char>(v), static_cast<unsigned char>(255 - v),
                                           static_cast<unsigned char>(v / 2), static_cast<unsigned char>(v % 10)};
        const address a{address_v4(bytes)};
        // ASSERT stops at the first mismatch, and the streamed v names the value that failed.
        ASSERT_EQ(address_text(a), a.to_string()) << v;
    }
}

TEST(AddressText, AddressesAndEndpoints)
{
    // The cases cover the all-zero and all-ones IPv4 limits, inner zero octets and two IPv6
    // addresses.
    const struct {
        const char* address;
        unsigned short port;
        const char* endpoint;
    } cases[] = {
        {"0.0.0.0", 0, "0.0.0.0:0"},
        {"255.255.255.255", 65535, "255.255.255.255:65535"},
        {"10.200.1.2", 40000, "10.200.1.2:40000"},
        {"100.20.3.0", 80, "100.20.3.0:80"},
        {"::1", 443, "::1:443"},
        {"2001:db8::7", 22, "2001:db8::7:22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const address a = make_address(c.address);
        EXPECT_EQ(address_text(a), a.to_string());
        // IPv6 endpoints are expected without brackets ("::1:443"), so endpoint_text must join
        // address text and port with a plain colon for both families.
        EXPECT_EQ(fw::util::endpoint_text(tcp::endpoint(a, c.port)), c.endpoint);
    }
    // A pair of endpoints reads as source, " -> ", then destination.
    EXPECT_EQ(fw::util::endpoint_pair_text(tcp::endpoint(make_address("10.0.0.1"), 1),
                                           tcp::endpoint(make_address("10.0.0.2"), 2)),
              "10.0.0.1:1 -> 10.0.0.2:2");
}

} // namespace
