// SPDX-License-Identifier: Apache-2.0
#include "kovautils/strutil.h"

#include <cstddef>

namespace KOVAUtils {
namespace {

// Whether text[at] is a byte 0x80..0x9F that continues no UTF-8 sequence:
// a C1 control to a terminal that reads bytes as Latin-1.
bool IsLoneC1(const std::string& text, size_t at) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80 || byte > 0x9F) {
        return false;
    }
    // Back over continuation bytes to the byte that leads them.
    size_t lead = at;
    while (lead > 0 && at - lead < 3 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
        --lead;
    }
    const unsigned char first = static_cast<unsigned char>(text[lead]);
    const size_t length = first >= 0xF0 && first <= 0xF4   ? 4
                          : first >= 0xE0 && first <= 0xEF ? 3
                          : first >= 0xC2 && first <= 0xDF ? 2
                                                           : 0;
    if (length == 0 || at - lead >= length || lead + length > text.size()) {
        return true;
    }
    for (size_t k = lead + 1; k < lead + length; ++k) {
        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string EscapeControlBytes(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        // A C1 control in UTF-8 is 0xC2 then 0x80..0x9F: both bytes go.
        const bool c1Sequence = byte == 0xC2 && i + 1 < text.size() &&
                                (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
        const size_t count = c1Sequence ? 2 : 1;
        if (byte < 0x20 || byte == 0x7F || c1Sequence || IsLoneC1(text, i)) {
            for (size_t k = 0; k < count; ++k) {
                const unsigned char escaped = static_cast<unsigned char>(text[i + k]);
                out += "\\x";
                out += kHex[escaped >> 4];
                out += kHex[escaped & 0xF];
            }
            i += count - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace KOVAUtils
