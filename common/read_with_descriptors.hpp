#pragma once
// Reading a stream socket whose peer passes descriptors along with its bytes,
// as pellad reads the daemon's link: each batch arrives with the bytes it was
// sent with, never merged with another batch in one read.
#include <sys/types.h>

#include <vector>

#include "common/scoped_fd.hpp"

namespace fw::util {

// What one read brought.
struct descriptor_read_t {
    // One control message: its level, its type and, when it passed
    // descriptors (SCM_RIGHTS), those descriptors.
    struct batch_t {
        int level = 0;
        int type = 0;
        std::vector<scoped_fd_t> fds;
    };

    ssize_t bytes = 0; // as recvmsg returns it: 0 at end of stream, -1 on failure
    int error = 0; // errno when bytes is -1
    bool truncated = false; // MSG_CTRUNC: descriptors were lost
    std::vector<batch_t> batches;
};

// One recvmsg without blocking, appending up to 64 KiB to `stream`. The
// descriptors received are close-on-exec.
descriptor_read_t read_with_descriptors(int fd, std::vector<unsigned char>& stream);

} // namespace fw::util
