/*
 * Performs one nonblocking recvmsg into a 64 KiB stack buffer with room for control messages. Each
 * control message becomes a batch, which takes ownership of any descriptors it passed, and then
 * the bytes read are appended to the caller's stream. On failure the result carries errno, has no
 * batches and leaves the stream untouched.
 */
#include "common/read_with_descriptors.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace fw::util {

descriptor_read_t read_with_descriptors(int fd, std::vector<unsigned char>& stream)
{
    std::array<unsigned char, 65536> buffer;
    iovec io{buffer.data(), buffer.size()};
    // Room for more than one batch; on a stream the kernel gives one per read.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(16 * sizeof(int))];
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    descriptor_read_t read;
    read.bytes = ::recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (read.bytes < 0) {
        read.error = errno;
        return read;
    }
    read.truncated = (header.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        // Every control message gets a batch, even one that is not SCM_RIGHTS, so the caller can
        // see the level and type of unexpected messages.
        descriptor_read_t::batch_t& batch = read.batches.emplace_back();
        batch.level = c->cmsg_level;
        batch.type = c->cmsg_type;
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // The payload length divided by the size of an int: a cmsg_len of CMSG_LEN(12) holds three
        // descriptors.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int received;
            // Copied with memcpy, since CMSG_DATA need not be aligned for int.
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
            batch.fds.emplace_back(received);
        }
    }
    // After the descriptors are owned, so that none leaks if this throws.
    stream.insert(stream.end(), buffer.begin(), buffer.begin() + read.bytes);
    return read;
}

} // namespace fw::util
