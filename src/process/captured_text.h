// SPDX-License-Identifier: Apache-2.0
// The text captured from one stream of a child. Captures can be hundreds of
// MiB, and there the cost is memory, not the pipe: every fresh page costs
// a fault and a zeroing, and every copy touches a fresh block. So a capture
// is read straight into a private mapping that grows without copying
// (mremap moves page tables, not bytes) and is faulted in a little ahead
// of the reads, topped up before each one; a text that ends small moves
// into an ordinary string, so that a runner holding it keeps no mapping of
// its own.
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
