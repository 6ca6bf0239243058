// SPDX-License-Identifier: Apache-2.0
#include "frozen_bytes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "memory.h"
#include "retry.h"

namespace KOVAUtils {
namespace sys {

namespace {

// From this size on a copy gets a mapping of its own: below it the pages
// a pipe is spared are few, and a mapping costs a slot of the process's
// limited number.
constexpr size_t kMappedFrom = size_t{1024} * 1024;

size_t RoundUpToPages(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

}  // namespace

FrozenBytes::FrozenBytes(const char* data, size_t size) : size_(size) {
    if (size < kMappedFrom) {
        small_.assign(data, size);
        return;
    }
    const size_t mappedSize = RoundUpToPages(size);
    void* block =
        mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        small_.assign(data, size);
        return;
    }
    mapped_ = static_cast<char*>(block);
    mappedSize_ = mappedSize;
    WriteFresh(mapped_, size, [this, data](size_t at, size_t length) {
        std::memcpy(mapped_ + at, data + at, length);
    });
    // From here on nothing writes these pages; a stray write faults
    // instead of changing what a pipe was handed.
    mprotect(mapped_, mappedSize_, PROT_READ);
}

FrozenBytes::~FrozenBytes() {
    if (mapped_ != nullptr) {
        munmap(mapped_, mappedSize_);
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
