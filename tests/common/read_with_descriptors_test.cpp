// Reading a stream with the descriptors passed along with its bytes, over a
// UNIX socketpair: what one read brings, and that only SCM_RIGHTS messages
// yield descriptors the reader then owns.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/read_with_descriptors.hpp"
#include "common/scoped_fd.hpp"

namespace {

using fw::util::descriptor_read_t;
using fw::util::read_with_descriptors;
using fw::util::scoped_fd_t;

struct socket_pair_t {
    scoped_fd_t writer;
    scoped_fd_t reader;

    socket_pair_t()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        writer.reset(fds[0]);
        reader.reset(fds[1]);
    }

    // Sends the bytes with the descriptors in one SCM_RIGHTS message.
    void send(const std::string& bytes, const std::vector<int>& fds)
    {
        iovec io{const_cast<char*>(bytes.data()), bytes.size()};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(4 * sizeof(int))]{};
        msghdr header{};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        if (!fds.empty()) {
            header.msg_control = control;
            header.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
            cmsghdr* c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
        }
        ASSERT_EQ(::sendmsg(writer.get(), &header, 0), static_cast<ssize_t>(bytes.size()));
    }
};

ino_t inode(int fd)
{
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
}

TEST(ReadWithDescriptors, BytesComeWithTheirDescriptorsThenNothingThenTheEnd)
{
    socket_pair_t pair;
    socket_pair_t passed; // its two ends travel
    pair.send("abc", {passed.writer.get(), passed.reader.get()});

    std::vector<unsigned char> stream{'x'};
    descriptor_read_t read = read_with_descriptors(pair.reader.get(), stream);
    EXPECT_EQ(read.bytes, 3);
    EXPECT_FALSE(read.truncated);
    EXPECT_EQ(std::string(stream.begin(), stream.end()), "xabc");
    ASSERT_EQ(read.batches.size(), 1u);
    EXPECT_EQ(read.batches[0].level, SOL_SOCKET);
    EXPECT_EQ(read.batches[0].type, SCM_RIGHTS);
    ASSERT_EQ(read.batches[0].fds.size(), 2u);
    EXPECT_EQ(inode(read.batches[0].fds[0].get()), inode(passed.writer.get()));
    EXPECT_EQ(inode(read.batches[0].fds[1].get()), inode(passed.reader.get()));
    for (const scoped_fd_t& fd : read.batches[0].fds)
        EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    read = read_with_descriptors(pair.reader.get(), stream);
    EXPECT_EQ(read.bytes, -1);
    EXPECT_EQ(read.error, EAGAIN);
    EXPECT_TRUE(read.batches.empty());
    EXPECT_EQ(stream.size(), 4u);

    pair.writer.reset();
    read = read_with_descriptors(pair.reader.get(), stream);
    EXPECT_EQ(read.bytes, 0);
    EXPECT_EQ(stream.size(), 4u);
}

// A reader that asked for its peer's credentials gets them in a control
// message of their own: pid, uid and gid are not descriptors to own and close.
TEST(ReadWithDescriptors, OnlyPassedDescriptorsAreTaken)
{
    socket_pair_t pair;
    const int on = 1;
    ASSERT_EQ(::setsockopt(pair.reader.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    pair.send("f", {});

    std::vector<unsigned char> stream;
    descriptor_read_t read = read_with_descriptors(pair.reader.get(), stream);
    EXPECT_EQ(read.bytes, 1);
    ASSERT_EQ(read.batches.size(), 1u);
    EXPECT_EQ(read.batches[0].type, SCM_CREDENTIALS);
    EXPECT_TRUE(read.batches[0].fds.empty());
}

} // namespace
