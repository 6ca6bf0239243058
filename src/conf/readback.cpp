// SPDX-License-Identifier: Apache-2.0
#include "readback.h"

#include "line.h"

#include <cstring>

namespace KOVAUtils {
namespace conf {
namespace {

// An LF would end the line early; a NUL would end its text.
bool EndsEarly(std::string_view line) {
    return memchr(line.data(), '\n', line.size()) != nullptr ||
           memchr(line.data(), '\0', line.size()) != nullptr;
}

// The view points into `text`, so it holds only while that string lives unchanged.
std::string_view Trimmed(const std::string& text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    TrimRange(begin, end);
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace

bool HeaderReadsBack(std::string_view line, const std::string& name) {
    // This has to come before classifying: the loader would see such a line only in part, while
    // ClassifyLine here would be given all of it.
    if (EndsEarly(line)) {
        return false;
    }
    const LineClass read = ClassifyLine(line.data(), line.data() + line.size());
    // The name is compared as it stands, while EntryReadsBack trims its key and value first.
    return read.kind == LineKind::kHeader && read.name == name;
}

bool EntryReadsBack(std::string_view line, const std::string& key, const std::string& value) {
    if (EndsEarly(line)) {
        return false;
    }
    const LineClass read = ClassifyLine(line.data(), line.data() + line.size());
    // Kind, key and value must all match, so text that turns the line into another kind or moves
    // the split between key and value is caught here.
    return read.kind == LineKind::kKeyValue && read.key == Trimmed(key) &&
           read.value == Trimmed(value);
}

}  // namespace conf
}  // namespace KOVAUtils
