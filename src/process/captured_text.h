// SPDX-License-Identifier: Apache-2.0
// The text captured from one stream of a child. Captures can be hundreds of
// MiB, and there the cost is memory, not the pipe: every fresh page costs
// a fault and a zeroing, and every copy touches a fresh block. Each piece
// below was measured on and off with the capture rows of bench/run --only
// proc (bench/compare/builds_compare.py, a build without the piece against
// one with it; speed as a ratio to the posix_spawn floor, with / without,
// on 15 cores and on 2, taskset -c 0,1):
// - The text is read straight into a private mapping that grows without
//   copying (mremap moves page tables, not bytes), where a plain loop reads
//   into a buffer and appends to a string: capture 256 MiB 1.12 / 0.85 x
//   and 1.13 / 0.74 x, both streams 1.10 / 0.73 and 0.89 / 0.67, after 20 s
//   idle 1.21 / 0.73 and 1.28 / 0.67, 64 MiB through cat 0.89 / 0.63 and
//   1.16 / 0.83.
// - The mapping is faulted in a little ahead of the reads (kPopulateLead),
//   topped up before each one: after 20 s idle 1.12 / 1.04 and
//   1.33 / 1.06, capture 256 MiB 1.22 / 1.07 and 1.09 / 0.99, through cat
//   0.92 / 0.87 and 0.94 / 0.87.
// - copy() writes the caller's string in cache-sized pieces (sys::WriteFresh,
//   whose own figures are in sys/memory.h).
// A text that ends small moves into an ordinary string, so that a runner
// holding it keeps no mapping of its own.
#ifndef KOVAUTILS_SRC_PROCESS_CAPTURED_TEXT_H
#define KOVAUTILS_SRC_PROCESS_CAPTURED_TEXT_H

#include <cstddef>
#include <string>

namespace KOVAUtils {
namespace process {

class CapturedText {
public:
    CapturedText() = default;
    // Copies throw std::bad_alloc when memory is short, as a string would.
    CapturedText(const CapturedText& other);
    CapturedText& operator=(const CapturedText& other);
    ~CapturedText();
    // Exchanges the two texts without copying a byte.
    void swap(CapturedText& other) noexcept;

    // Empties the text for a new capture; a mapping left by an earlier
    // large capture is kept and filled first.
    void clear();
    // Makes at least `minimum` bytes of room after the text; false when
    // no memory is left for it.
    bool makeRoom(size_t minimum);
    char* room() { return mapped_ + mappedSize_; }
    size_t roomSize() const { return mappedCapacity_ - mappedSize_; }
    // Takes `count` bytes just written into room() into the text.
    void commit(size_t count) { mappedSize_ += count; }
    // Ends a capture: gives back the room that was never filled.
    void finish();

    // A copy of the text, in a string of its own.
    std::string copy() const;

private:
    void releaseMapping();
    void populateAhead();
    bool isMapped() const { return mapped_ != nullptr; }

    std::string small_;
    char* mapped_ = nullptr;
    size_t mappedSize_ = 0;
    size_t mappedCapacity_ = 0;
    size_t populated_ = 0;  // bytes from mapped_ on that are faulted in
};

}  // namespace process
}  // namespace KOVAUtils

#endif
