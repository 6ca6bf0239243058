// SPDX-License-Identifier: Apache-2.0
// The loader core: fills a SectionMap from configuration text, read from a
// descriptor a block at a time or taken from memory, and says where and why
// a load failed. It prints nothing; ConfParser and the tool word their own
// messages from the outcome.
#ifndef KOVAUTILS_SRC_CONF_PARSE_H
#define KOVAUTILS_SRC_CONF_PARSE_H

#include "kovautils/conf.h"
#include "store_state.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace KOVAUtils {
namespace conf {

// Hands out the lines of a descriptor one at a time, straight from a read
// buffer. Only a line that crosses the end of the buffer is moved, to its
// front; a line longer than the buffer makes it grow. The bytes of a line
// after its first NUL are dropped as they are read (up to the line's LF),
// so that an endless input without LF costs time but no memory.
class DescriptorLines {
public:
    explicit DescriptorLines(int fd);

    enum Result { kLine, kEnd, kFailed };

    // On kLine, [begin, end) is the line without its LF and hadNewline says
    // whether an LF followed it. The range stays valid until the next call.
    Result next(const char*& begin, const char*& end, bool& hadNewline);

    // False while no byte read so far was a NUL.
    bool mayHoldNul() const { return mayHoldNul_; }

private:
    bool refill();
    void makeRoom();

    int fd_;
    size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    size_t start_ = 0;    // first byte of the line not yet handed out
    size_t scanned_ = 0;  // bytes before this hold no LF of that line
    size_t filled_ = 0;
    bool atEnd_ = false;
    bool mayHoldNul_ = false;
    bool cutLine_ = false;  // the pending line holds a NUL at filled_ - 1
};

// How a load ended.
struct ParseOutcome {
    enum class Kind { kLoaded, kKeyBeforeHeader, kRepeatedHeader, kReadFailed };
    Kind kind = Kind::kLoaded;
    // The 1-based number (lines counted by LF) of the line that failed.
    size_t line = 0;
    // kRepeatedHeader: the name, and the line of its first header.
    size_t firstLine = 0;
    std::string name;
    // Whether the text begins with a UTF-8 byte-order mark, which is
    // ordinary text to the format (a header behind it is no header).
    bool byteOrderMark = false;
};

// Told of every line of kind other: its number and the reason (kContinuation
// for a line that other dialects read as part of the value above it).
struct IgnoredLineObserver {
    void (*notify)(void* context, size_t line, const char* reason) = nullptr;
    void* context = nullptr;
};

// The lines of a text in memory, in the shape of DescriptorLines; the
// ranges point into the text.
class TextLines {
public:
    explicit TextLines(std::string_view text)
        : next_(text.data()), end_(text.data() + text.size()) {
        mayHoldNul_ = memchr(text.data(), '\0', text.size()) != nullptr;
    }

    DescriptorLines::Result next(const char*& begin, const char*& end, bool& hadNewline) {
        if (next_ == end_) {
            return DescriptorLines::kEnd;
        }
        const char* newline =
            static_cast<const char*>(memchr(next_, '\n', static_cast<size_t>(end_ - next_)));
        begin = next_;
        end = newline != nullptr ? newline : end_;
        hadNewline = newline != nullptr;
        next_ = newline != nullptr ? newline + 1 : end_;
        return DescriptorLines::kLine;
    }

    bool mayHoldNul() const { return mayHoldNul_; }

private:
    const char* next_;
    const char* end_;
    bool mayHoldNul_;
};

// Adds the sections and keys of the text to `store`, which the caller
// passes empty. True when the whole text loaded; otherwise `outcome` says
// why and `store` holds what was read before the failure. A descriptor is
// read only once: the loader remembers the line of every header as it
// goes, for the firstLine of a repeated one. With onlySection, the whole
// text is checked but only that section is stored (when the text has it).
// `origins`, when it has a table, gets the line of every key stored.
bool ParseDescriptor(int fd, SectionMap& store, ParseOutcome& outcome,
                     IgnoredLineObserver observer = IgnoredLineObserver(),
                     const std::string* onlySection = nullptr, OriginSink origins = OriginSink());
bool ParseText(std::string_view text, SectionMap& store, ParseOutcome& outcome,
               IgnoredLineObserver observer = IgnoredLineObserver(),
               OriginSink origins = OriginSink());
// Adds the sections and keys of the file over `store`, which may hold those
// of earlier files: a section it holds is opened again and a key this file
// sets replaces its value there (and its origin, when recorded). Only a
// header the file itself repeats is kRepeatedHeader (with its firstLine).
// On failure `store` holds the earlier files' content with what was read
// of this one over it.
bool ParseDescriptorOver(int fd, SectionMap& store, ParseOutcome& outcome,
                         IgnoredLineObserver observer = IgnoredLineObserver(),
                         OriginSink origins = OriginSink());

}  // namespace conf
}  // namespace KOVAUtils

#endif
