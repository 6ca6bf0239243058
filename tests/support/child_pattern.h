// SPDX-License-Identifier: Apache-2.0
// The byte patterns that kova-child writes, shared with the tests that
// check what was captured.
#ifndef KOVAUTILS_TESTS_SUPPORT_CHILD_PATTERN_H
#define KOVAUTILS_TESTS_SUPPORT_CHILD_PATTERN_H

#include <cstddef>
#include <string>

namespace kova_test {

// Byte `index` of the stream kova-child writes to descriptor `stream` (1 or
// 2). Periods that are prime and not powers of two, so that a chunk lost,
// doubled or swapped between the streams never lines up with the pattern;
// both hold every byte value, NUL included.
inline unsigned char PatternByte(std::size_t index, int stream) {
    return stream == 1 ? static_cast<unsigned char>(index % 251)
                       : static_cast<unsigned char>((index % 241) ^ 0x5a);
}

// The first `size` bytes of a stream's pattern.
inline std::string Pattern(std::size_t size, int stream) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>(PatternByte(i, stream));
    }
    return text;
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

}  // namespace kova_test

#endif
