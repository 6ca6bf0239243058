// SPDX-License-Identifier: Apache-2.0
#include "memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
// Lets the code build with headers that lack the constant; a kernel that lacks it fails the
// madvise call, whose result PopulateForWrite ignores.
#define MADV_POPULATE_WRITE 23
#endif

namespace KOVAUtils {
namespace sys {

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t RoundUpToPages(size_t size) {
    const size_t page = PageSize();
    // With 4096-byte pages, 1 gives 4096, 4096 stays 4096 and 0 stays 0.
    return (size + page - 1) / page * page;
}

char* MapPrivateMemory(size_t size) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
}

GuardedStack::GuardedStack(size_t usable) {
    const size_t page = PageSize();
    const size_t size = RoundUpToPages(usable) + page;
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) {
        return;
    }
    if (mprotect(block, page, PROT_NONE) != 0) {
        // base_ stays null, so valid() is false and the destructor unmaps nothing.
        munmap(block, size);
        return;
    }
    base_ = static_cast<char*>(block);
    size_ = size;
}

GuardedStack::~GuardedStack() {
    if (base_ != nullptr) {
        munmap(base_, size_);
    }
}

void PopulateForWrite(void* start, size_t length) {
    // The whole pages inside [start, start + length), found as offsets from
    // start so that the address stays a pointer throughout.
    const uintptr_t page = PageSize();
    const uintptr_t first = reinterpret_cast<uintptr_t>(start);
    // With 4096-byte pages, a start of 4196 and a length of 10000 give begin 3996 and end 8092:
    // the one whole page from 8192 to 12288.
    const uintptr_t begin = (first + page - 1) / page * page - first;
    const uintptr_t end = (first + length) / page * page - first;
    // When the range lies inside one page, end can fall before start and wrap to a huge value; the
    // test against length rejects that.
    if (end > begin && end <= length) {
        madvise(static_cast<char*>(start) + begin, end - begin, MADV_POPULATE_WRITE);
    }
}

size_t FreshPieceEnd(const char* to, size_t done, size_t size) {
    // A piece stays well inside a core's own cache.
    constexpr uintptr_t kPiece = uintptr_t{256} * 1024;
    const uintptr_t page = PageSize();
    const uintptr_t start = reinterpret_cast<uintptr_t>(to);
    const uintptr_t pieceStart = (start + done) / page * page;
    // For `to` at 4196 and done 0 this is 262044, so later pieces start on a page boundary.
    const uintptr_t end = pieceStart + kPiece - start;
    return end < size ? static_cast<size_t>(end) : size;
}

}  // namespace sys
}  // namespace KOVAUtils
