// SPDX-License-Identifier: Apache-2.0
#include "kovautils/strutil.h"

#include <cstring>

namespace KOVAUtils {
namespace {

// Trims blanks from both ends of a text, and splits a text at a delimiter into its non-empty
// pieces.
const char kBlanks[] = " \t\r\n";

}  // namespace

std::string TrimString(const std::string& text) {
    const std::string::size_type first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return std::string();
    }
    // A non-blank character exists here, so this search finds one too, at `first` or after it.
    const std::string::size_type last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

bool StringExplode(std::vector<std::string>& out, const std::string& text, const char* delimiter) {
    if (delimiter == nullptr) {
        return false;
    }
    out.clear();
    const std::string::size_type width = strlen(delimiter);
    // An empty delimiter would match at every position without moving `start`, so the whole text
    // becomes the one piece.
    if (width == 0) {
        if (!text.empty()) {
            out.push_back(text);
        }
        return true;
    }
    std::string::size_type start = 0;
    std::string::size_type hit;
    while ((hit = text.find(delimiter, start, width)) != std::string::npos) {
        // Skips empty pieces: "a,,b," split at "," gives "a" and "b".
        if (hit > start) {
            out.push_back(text.substr(start, hit - start));
        }
        start = hit + width;
    }
    if (start < text.size()) {
        out.push_back(text.substr(start));
    }
    return true;
}

}  // namespace KOVAUtils
