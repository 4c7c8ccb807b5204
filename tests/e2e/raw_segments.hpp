#pragma once
// Raw TCP segments for clients that the tests drive packet by packet, where a
// host's own TCP would not do what the situation needs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/scoped_fd.hpp"
#include "net/checksum.hpp"
#include "tests/net/ipv4_tcp_packet.hpp"

namespace morva_test {

// A segment with correct checksums, so the firewall's conntrack takes it in.
inline std::vector<std::uint8_t> forged(const ipv4_tcp_packet_t& segment)
{
    std::vector<std::uint8_t> p = segment.bytes();
    fw::net::reseal_tcp_datagram(p.data(), p.size());
    return p;
}

inline void send_raw(const std::vector<std::vector<std::uint8_t>>& datagrams, const std::string& destination)
{
    fw::util::scoped_fd_t fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, destination.c_str(), &to.sin_addr);
    for (const auto& datagram : datagrams)
        if (!fd || ::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                            sizeof to) != static_cast<ssize_t>(datagram.size()))
            throw std::runtime_error("cannot send a forged segment");
}

// The TCP header of an IPv4 packet.
inline const std::uint8_t* tcp_header(const std::vector<std::uint8_t>& packet)
{
    return packet.data() + (packet[0] & 0x0f) * 4;
}

inline std::uint32_t read_u32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

} // namespace morva_test
