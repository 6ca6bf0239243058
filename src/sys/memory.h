// SPDX-License-Identifier: Apache-2.0
// Private memory of whole pages (and guarded stacks), and faulting memory
// in ahead of its first writes. Faulting in ahead earns its place in the captures (the figures
// are in process/captured_text.h); writing fresh memory in cache-sized
// pieces, each faulted in right before it is written (WriteFresh), was
// measured on and off in the copies of a captured text and of a run's
// input, with the capture rows of bench/run --only proc (speed as a ratio
// to the posix_spawn floor, with / without, on 15 cores and on 2): 64 MiB
// through cat 0.92 / 0.85 x and 0.94 / 0.79 x, capture 256 MiB after 20 s
// idle 1.12 / 0.98 and 1.33 / 1.29, capture 256 MiB 1.22 / 1.11 and
// 1.09 / 1.06.
#ifndef KOVAUTILS_SRC_SYS_MEMORY_H
#define KOVAUTILS_SRC_SYS_MEMORY_H

#include <cstddef>

namespace KOVAUtils {
namespace sys {

// The system's page size, and `size` rounded up to whole pages.
size_t PageSize();
size_t RoundUpToPages(size_t size);

// A private, readable and writable mapping of `size` bytes (a multiple of
// the page size), not faulted in yet; nullptr when none can be had.
// munmap gives it back.
char* MapPrivateMemory(size_t size);

// Faults in the whole pages inside [start, start + length) with one call
// instead of one trap per page (MADV_POPULATE_WRITE, Linux 5.14). Only a
// hint: where the kernel lacks it, or memory is short, the pages fault in
// as they are first written, which works the same. Asks for no huge pages.
void PopulateForWrite(void* start, size_t length);

// Where the piece of fresh memory that starts `done` bytes into the
// `size` bytes at `to` ends: a cache-sized step on, on a page boundary of
// `to`, or at `size`.
size_t FreshPieceEnd(const char* to, size_t done, size_t size);

// A stack for a thread of execution the caller starts itself (clone): a
// private mapping with a guard page below it, so that an overflow faults
// instead of running into other memory. Only the pages touched are ever
// backed. Unmapped when the object goes.
class GuardedStack {
public:
    // `usable` bytes (rounded up to pages) above the guard page.
    explicit GuardedStack(size_t usable);
    GuardedStack(const GuardedStack&) = delete;
    GuardedStack& operator=(const GuardedStack&) = delete;
    ~GuardedStack();

    // False when no mapping could be had (errno set).
    bool valid() const { return base_ != nullptr; }
    // The highest address of the stack, where a downward stack starts.
    char* top() const { return base_ + size_; }

private:
    char* base_ = nullptr;
    size_t size_ = 0;
};

// Fills `size` bytes of memory at `to` that is not faulted in yet, calling
// `write(offset, length)` for one piece after another: each piece is
// faulted in with one call right before it is written, so the lines the
// kernel zeroed are still in the cache when they are overwritten.
template <typename Write>
void WriteFresh(char* to, size_t size, Write write) {
    for (size_t done = 0; done < size;) {
        const size_t end = FreshPieceEnd(to, done, size);
        PopulateForWrite(to + done, end - done);
        write(done, end - done);
        done = end;
    }
}

}  // namespace sys
}  // namespace KOVAUtils

#endif
