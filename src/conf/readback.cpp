// SPDX-License-Identifier: Apache-2.0
#include "readback.h"

#include "line.h"

#include <cstring>

namespace KOVAUtils {
namespace conf {
namespace {

// An LF would end the line early; a NUL would end its text.
const char* EndsEarly(std::string_view text) {
    if (memchr(text.data(), '\n', text.size()) != nullptr) {
        return "holds a line feed, which would end its line";
    }
    if (memchr(text.data(), '\0', text.size()) != nullptr) {
        return "holds a NUL byte, which would end the text of its line";
    }
    return nullptr;
}

// The view points into `text`, so it holds only while that string lives unchanged.
std::string_view Trimmed(const std::string& text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    TrimRange(begin, end);
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

// The line as far as reading sees it: up to its first LF or NUL.
LineClass ClassifyAsRead(std::string_view line) {
    const char* const begin = line.data();
    const char* end = begin + line.size();
    const void* newline = memchr(begin, '\n', line.size());
    if (newline != nullptr) {
        end = static_cast<const char*>(newline);
    }
    return ClassifyLine(begin, CutAtNul(begin, end));
}

}  // namespace

const char* HeaderRule(std::string_view line, const std::string& name) {
    if (name.empty()) {
        return "is empty";
    }
    const char* const early = EndsEarly(name);
    if (early != nullptr) {
        return early;
    }
    const LineClass read = ClassifyAsRead(line);
    if (read.kind != LineKind::kHeader || read.name != name) {
        return "would not read back";
    }
    return nullptr;
}

const char* EntryRule(std::string_view line, const std::string& key, const std::string& value) {
    const char* const early = EndsEarly(key);
    if (early != nullptr) {
        return early;
    }
    // What the line is to reading decides the key's rules first; a value
    // that ends the line early is judged after them.
    const LineClass read = ClassifyAsRead(line);
    const std::string_view trimmedKey = Trimmed(key);
    switch (read.kind) {
    case LineKind::kComment:
        return !trimmedKey.empty() && trimmedKey[0] == '#'
                   ? "starts with '#', which makes its line a comment"
                   : "starts with ';', which makes its line a comment";
    case LineKind::kHeader:
        return "starts with '[' and its value ends with ']', which makes its line a section "
               "header";
    case LineKind::kKeyValue:
        if (read.key != trimmedKey) {
            return "holds '=', where reading would end the key";
        }
        break;
    default:
        return trimmedKey.empty() ? "is empty" : "holds '=', where reading would end the key";
    }
    if (value.find('\n') != std::string::npos) {
        return "has a value that holds a line feed, which would end its line";
    }
    if (value.find('\0') != std::string::npos) {
        return "has a value that holds a NUL byte, which would end the text of its line";
    }
    if (read.value != Trimmed(value)) {
        return "would not read back";
    }
    return nullptr;
}

}  // namespace conf
}  // namespace KOVAUtils
