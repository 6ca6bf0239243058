// SPDX-License-Identifier: Apache-2.0
#include "frozen_bytes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "memory.h"
#include "retry.h"

namespace KOVAUtils {
namespace sys {

namespace {

// From this size on a copy gets a mapping of its own: below it the pages
// a pipe is spared are few, and a mapping costs a slot of the process's
// limited number.
constexpr size_t kMappedFrom = size_t{1024} * 1024;

}  // namespace

FrozenBytes::FrozenBytes(const char* data, size_t size) : size_(size) {
    if (size < kMappedFrom) {
        small_.assign(data, size);
        return;
    }
    mapped_ = MapPrivateMemory(RoundUpToPages(size));
    if (mapped_ == nullptr) {
        small_.assign(data, size);
        return;
    }
    WriteFresh(mapped_, size, [this, data](size_t at, size_t length) {
        std::memcpy(mapped_ + at, data + at, length);
    });
    // From here on nothing writes these pages; a stray write faults
    // instead of changing what a pipe was handed.
    mprotect(mapped_, RoundUpToPages(size_), PROT_READ);
}

FrozenBytes::~FrozenBytes() {
    if (mapped_ != nullptr) {
        munmap(mapped_, RoundUpToPages(size_));
    }
}

ssize_t FrozenBytes::writeTo(int pipeFd, size_t offset, size_t count) const {
    const char* from = data() + offset;
    if (mapped_ != nullptr) {
        struct iovec piece = {const_cast<char*>(from), count};
        const ssize_t handed = RetryOnInterrupt([&] {
            return ::vmsplice(pipeFd, &piece, 1, SPLICE_F_NONBLOCK);
        });
        if (handed >= 0 || errno == EAGAIN || errno == EPIPE) {
            return handed;
        }
        // Refused (no pipe, or a system call filter that forbids it): the
        // bytes are written instead.
    }
    return RetryOnInterrupt([&] {
        return ::write(pipeFd, from, count);
    });
}

}  // namespace sys
}  // namespace KOVAUtils
