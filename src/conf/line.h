// SPDX-License-Identifier: Apache-2.0
// How one line of a configuration file is read: trimming, comments, section
// headers and the split of key and value. Every part of the library that
// reads or checks configuration text classifies its lines here, so that the
// loader, the save-time check and the editor can never disagree.
#ifndef KOVAUTILS_SRC_CONF_LINE_H
#define KOVAUTILS_SRC_CONF_LINE_H

#include <cstddef>
#include <cstring>
#include <string_view>

namespace KOVAUtils {
namespace conf {

// The blank set of the format: the four bytes TrimString strips.
inline bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Narrows [begin, end) to its stretch without blanks at either end. An all
// blank range ends up empty at its old end.
inline void TrimRange(const char*& begin, const char*& end) {
    while (begin < end && IsBlank(*begin)) {
        ++begin;
    }
    while (end > begin && IsBlank(end[-1])) {
        --end;
    }
}

// For a trimmed text: true when it is a section header, "[name]" of at
// least 3 bytes; `name` then holds the bytes between the brackets.
inline bool SplitHeader(const char* begin, const char* end, std::string_view& name) {
    if (end - begin < 3 || *begin != '[' || end[-1] != ']') {
        return false;
    }
    name = std::string_view(begin + 1, static_cast<size_t>(end - begin - 2));
    return true;
}

// Splits a text at its first '=' into key and value, each trimmed. False
// when there is no '=' or the key is empty. An empty value keeps its place:
// it points just after the '=' and the blanks that follow it within the
// range (on a trimmed line: just after the '=').
inline bool SplitKeyValue(const char* begin, const char* end, std::string_view& key,
                          std::string_view& value) {
    const char* equals =
        static_cast<const char*>(memchr(begin, '=', static_cast<size_t>(end - begin)));
    if (equals == nullptr) {
        return false;
    }
    const char* keyBegin = begin;
    const char* keyEnd = equals;
    TrimRange(keyBegin, keyEnd);
    if (keyBegin == keyEnd) {
        return false;
    }
    const char* valueBegin = equals + 1;
    const char* valueEnd = end;
    TrimRange(valueBegin, valueEnd);
    key = std::string_view(keyBegin, static_cast<size_t>(keyEnd - keyBegin));
    value = std::string_view(valueBegin, static_cast<size_t>(valueEnd - valueBegin));
    return true;
}

enum class LineKind { kBlank, kComment, kHeader, kKeyValue, kOther };

// What one line is. The views point into the classified bytes.
struct LineClass {
    LineKind kind = LineKind::kBlank;
    std::string_view name;   // kHeader: the section name
    std::string_view key;    // kKeyValue
    std::string_view value;  // kKeyValue
    // kOther: why the line is ignored, for tools that warn about it.
    const char* reason = nullptr;
};

constexpr const char kUnclosedHeader[] = "looks like an unclosed header";
constexpr const char kNoEquals[] = "no '='";
constexpr const char kEmptyKey[] = "empty key";
constexpr const char kContinuation[] = "a continuation line in other INI dialects; ignored here";

// Classifies one line: [begin, end) without its LF, already cut at its
// first NUL byte. The first rule that fits decides: blank, comment ('#' or
// ';' first), header, key/value, other.
inline LineClass ClassifyLine(const char* begin, const char* end) {
    LineClass line;
    TrimRange(begin, end);
    if (begin == end) {
        return line;
    }
    if (*begin == '#' || *begin == ';') {
        line.kind = LineKind::kComment;
        return line;
    }
    if (SplitHeader(begin, end, line.name)) {
        line.kind = LineKind::kHeader;
        return line;
    }
    if (SplitKeyValue(begin, end, line.key, line.value)) {
        line.kind = LineKind::kKeyValue;
        return line;
    }
    line.kind = LineKind::kOther;
    if (*begin == '[') {
        line.reason = kUnclosedHeader;
    } else if (memchr(begin, '=', static_cast<size_t>(end - begin)) == nullptr) {
        line.reason = kNoEquals;
    } else {
        line.reason = kEmptyKey;
    }
    return line;
}

// Other INI dialects continue a value on the lines after its key line
// that are indented deeper than it, and keep the blank and comment lines
// among them (at any indentation) when a deeper-indented line follows:
// these lines form the key line's run. A key line inside a run stays a key
// of this format and starts no run of its own; a header, or a line that
// is not indented deeper, ends the run. This format ignores the other lines
// of a run as it ignores every line of kind other; the editor keeps the
// run with its key, and the loader names those lines apart when it reports
// ignored lines.
class ValueRuns {
public:
    enum Step {
        kOutside,  // no run holds the line
        kStarts,   // a key line that starts a run
        kInside,   // a line of the run, and with it every line since the last
        kMaybe     // a blank or comment line: inside when a kInside follows
    };

    // Takes the next line of a text: `begin` its first byte as read (the
    // line cut at its NUL), and its class.
    Step next(const char* begin, const LineClass& line) {
        switch (line.kind) {
        case LineKind::kBlank:
        case LineKind::kComment:
            return start_ != kClosed ? kMaybe : kOutside;
        case LineKind::kHeader:
            start_ = kClosed;
            return kOutside;
        case LineKind::kKeyValue:
            return keyLine(begin, line);
        case LineKind::kOther:
            break;
        }
        size_t indent = 0;
        while (IsBlank(begin[indent])) {
            ++indent;
        }
        if (indent > start_) {
            return kInside;
        }
        start_ = kClosed;
        return kOutside;
    }

    // next() for a line of kind key/value: a compare and a store, for the
    // loader's loop over the lines of nearly every file.
    Step keyLine(const char* begin, const LineClass& line) {
        const size_t indent = static_cast<size_t>(line.key.data() - begin);
        if (indent > start_) {
            return kInside;
        }
        start_ = indent;
        return kStarts;
    }

private:
    // No run is open: no indentation is deeper than this.
    static constexpr size_t kClosed = static_cast<size_t>(-1);
    // The indentation of the key line whose run is open.
    size_t start_ = kClosed;
};

// A NUL byte ends the text of its line.
inline const char* CutAtNul(const char* begin, const char* end) {
    const void* nul = memchr(begin, '\0', static_cast<size_t>(end - begin));
    return nul != nullptr ? static_cast<const char*>(nul) : end;
}

}  // namespace conf
}  // namespace KOVAUtils

#endif
