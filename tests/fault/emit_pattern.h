// The byte pattern that emit_bytes writes, shared with the tests that
// check what was captured.
#ifndef KOVAUTILS_TESTS_FAULT_EMIT_PATTERN_H
#define KOVAUTILS_TESTS_FAULT_EMIT_PATTERN_H

#include <cstddef>
#include <string>

namespace kova_fault {

// Periods that are prime and not powers of two, so that a chunk lost,
// doubled or swapped between the streams never lines up with the pattern.
inline unsigned char PatternByte(std::size_t index, int stream) {
    return stream == 1 ? static_cast<unsigned char>(index % 251)
                       : static_cast<unsigned char>((index % 241) ^ 0x5a);
}

// Empty when `text` is exactly `size` pattern bytes of `stream`, otherwise
// a description of the first difference.
inline std::string ComparePattern(const std::string& text, std::size_t size, int stream) {
    if (text.size() != size) {
        return "captured " + std::to_string(text.size()) + " bytes of stream " +
               std::to_string(stream) + ", expected " + std::to_string(size);
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(text[i]) != PatternByte(i, stream)) {
            return "stream " + std::to_string(stream) + " differs at byte " + std::to_string(i);
        }
    }
    return std::string();
}

}  // namespace kova_fault

#endif
