// SPDX-License-Identifier: Apache-2.0
// A copy of bytes that is never written again once made, so that a pipe
// may be handed its pages instead of a copy of them (vmsplice). A large
// copy lives in a private mapping of its own, read-only after the fill: a
// pipe that still references a page (its reader kept it open past the
// writer's lifetime) reads the bytes it was given and nothing else, since
// the page is never written and never reused for other data while the
// pipe holds it. Small copies live in a string and are written as usual.
// Handing the pages over instead of writing them was measured on and off
// with the 64 MiB through cat row of bench/run --only proc (speed as a
// ratio to the posix_spawn floor, with / without): 0.92 / 0.86 x on 15
// cores, 0.94 / 0.80 x on 2 (taskset -c 0,1).
#ifndef KOVAUTILS_SRC_SYS_FROZEN_BYTES_H
#define KOVAUTILS_SRC_SYS_FROZEN_BYTES_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace KOVAUtils {
namespace sys {

class FrozenBytes {
public:
    // Copies `size` bytes from `data`. Throws std::bad_alloc when memory
    // is short, as a string would.
    FrozenBytes(const char* data, size_t size);
    FrozenBytes(const FrozenBytes&) = delete;
    FrozenBytes& operator=(const FrozenBytes&) = delete;
    ~FrozenBytes();

    const char* data() const { return mapped_ != nullptr ? mapped_ : small_.data(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Hands at most `count` bytes from `offset` on to the pipe `pipeFd`
    // without blocking, retried on EINTR: the bytes taken, or -1 with
    // errno (EAGAIN when the pipe is full, EPIPE when its reader is gone;
    // SIGPIPE is raised as by write). Large copies give the pipe their
    // pages; a descriptor that is no pipe, or a system that refuses
    // vmsplice, gets the bytes written.
    ssize_t writeTo(int pipeFd, size_t offset, size_t count) const;

private:
    std::string small_;
    char* mapped_ = nullptr;  // a mapping of RoundUpToPages(size_) bytes
    size_t size_ = 0;
};

}  // namespace sys
}  // namespace KOVAUtils

#endif
