// SPDX-License-Identifier: Apache-2.0
// The owner of one file descriptor: it closes what it holds when it goes
// out of scope, and can be moved but not copied.
#ifndef KOVAUTILS_SRC_SYS_FD_H
#define KOVAUTILS_SRC_SYS_FD_H

#include <unistd.h>

#include <cerrno>

namespace KOVAUtils {
namespace sys {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }

    // Gives up ownership: the caller closes what is returned.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes what is held (if anything) and takes `fd` instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

    // Closes now and says whether the close reported a failure (a deferred
    // write error). On Linux the descriptor is gone after close even when it
    // reports EINTR, so that report is no failure and is never retried.
    bool close() {
        const int fd = release();
        return fd < 0 || ::close(fd) == 0 || errno == EINTR;
    }

private:
    int fd_ = -1;
};

}  // namespace sys
}  // namespace KOVAUtils

#endif
