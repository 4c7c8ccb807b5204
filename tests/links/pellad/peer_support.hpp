#pragma once
// Shared by the tests that play pellad: the sockets handed to the daemon's side
// of a link. pellad's reading of the stream with the descriptors that arrive
// with it is common/read_with_descriptors.hpp, which the pellad stand-in uses too.
#include <sys/socket.h>
#include <sys/stat.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "common/scoped_fd.hpp"

namespace morva_test {

inline ino_t inode(int fd)
{
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
}

// One end of a socketpair handed to the code under test; the test keeps the
// partner, which sees end of stream once every copy of the handed end is closed.
struct handed_socket_t {
    fw::util::scoped_fd_t fd;
    fw::util::scoped_fd_t partner;
    ino_t ino = 0;
    int number = -1;

    handed_socket_t()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        fd.reset(fds[0]);
        partner.reset(fds[1]);
        ino = inode(fd.get());
        number = fd.get();
    }

    bool closed_everywhere() const
    {
        char c;
        return ::recv(partner.get(), &c, 1, MSG_DONTWAIT) == 0;
    }
};

} // namespace morva_test
