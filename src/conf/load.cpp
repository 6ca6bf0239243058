#include "conf_internal.h"

#include "kovautils/strutil.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <tuple>
#include <unistd.h>

namespace KOVAUtils {
namespace {

// Large enough that a big file takes few read calls, small enough to stay
// in cache while its lines are classified.
constexpr size_t kReadChunk = 128 * 1024;

// Hands out the lines of a file one at a time, straight from a read buffer.
// Only a line that crosses the end of the buffer is moved, to its front; a
// line longer than the buffer makes it grow.
class LineReader {
public:
    explicit LineReader(int fd)
        : fd_(fd), capacity_(kReadChunk), buffer_(new char[kReadChunk]) {}

    enum Result { kLine, kEnd, kFailed };

    // On kLine, [begin, end) is the line without its LF and hadNewline says
    // whether an LF followed it. The range stays valid until the next call.
    Result next(const char*& begin, const char*& end, bool& hadNewline) {
        for (;;) {
            const char* const base = buffer_.get();
            const void* newline = memchr(base + scanned_, '\n', filled_ - scanned_);
            if (newline != nullptr) {
                begin = base + start_;
                end = static_cast<const char*>(newline);
                hadNewline = true;
                start_ = scanned_ = static_cast<size_t>(end - base) + 1;
                return kLine;
            }
            scanned_ = filled_;
            if (atEnd_) {
                if (start_ == filled_) {
                    return kEnd;
                }
                begin = base + start_;
                end = base + filled_;
                hadNewline = false;
                start_ = filled_;
                return kLine;
            }
            if (!refill()) {
                return kFailed;
            }
        }
    }

    // False while no byte read so far was a NUL.
    bool mayHoldNul() const { return mayHoldNul_; }

private:
    bool refill() {
        makeRoom();
        ssize_t got;
        do {
            got = read(fd_, buffer_.get() + filled_, capacity_ - filled_);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            atEnd_ = true;
        }
        // One scan of the whole block spares a NUL search in every line of
        // the files that hold none, which is nearly all of them.
        if (!mayHoldNul_ && memchr(buffer_.get() + filled_, '\0', static_cast<size_t>(got)) != nullptr) {
            mayHoldNul_ = true;
        }
        filled_ += static_cast<size_t>(got);
        return true;
    }

    // Moves the unfinished line to the front, and doubles the buffer when
    // that line fills it already.
    void makeRoom() {
        const size_t pending = filled_ - start_;
        if (start_ > 0) {
            memmove(buffer_.get(), buffer_.get() + start_, pending);
            scanned_ -= start_;
            filled_ = pending;
            start_ = 0;
        }
        if (filled_ == capacity_) {
            const size_t larger = capacity_ * 2;
            std::unique_ptr<char[]> grown(new char[larger]);
            memcpy(grown.get(), buffer_.get(), filled_);
            buffer_.swap(grown);
            capacity_ = larger;
        }
    }

    int fd_;
    size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    size_t start_ = 0;    // first byte of the line not yet handed out
    size_t scanned_ = 0;  // bytes before this hold no LF of that line
    size_t filled_ = 0;
    bool atEnd_ = false;
    bool mayHoldNul_ = false;
};

// A descriptor open for reading, closed when it goes out of scope.
class InputFile {
public:
    explicit InputFile(const char* path) {
        if (path == nullptr) {
            return;
        }
        do {
            fd_ = open(path, O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ >= 0) {
            posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
    }
    ~InputFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A NUL byte ends the text of its line.
inline const char* CutAtNul(const char* begin, const char* end) {
    const void* nul = memchr(begin, '\0', static_cast<size_t>(end - begin));
    return nul != nullptr ? static_cast<const char*>(nul) : end;
}

enum class LineWalk { kDone, kReadFailed, kStopped };

// Hands every line of the reader to `take` (begin, end, hadNewline) until
// the end of the file, a read failure, or `take` returning false.
template <class TakeLine>
LineWalk ForEachLine(LineReader& reader, TakeLine take) {
    const char* begin;
    const char* end;
    bool hadNewline;
    for (;;) {
        switch (reader.next(begin, end, hadNewline)) {
        case LineReader::kEnd:
            return LineWalk::kDone;
        case LineReader::kFailed:
            return LineWalk::kReadFailed;
        case LineReader::kLine:
            break;
        }
        if (!take(begin, end, hadNewline)) {
            return LineWalk::kStopped;
        }
    }
}

enum class ParseResult { kLoaded, kReadFailed, kFormatError };

// Fills `sections` from the lines of the reader. Saved files, and most
// hand-written ones, list sections and keys in ascending order, so a name
// that sorts after the last one is appended through the end hint in
// constant time; only out-of-order names pay for a search.
class StoreFiller {
public:
    explicit StoreFiller(SectionMap& sections) : sections_(sections) {}

    ParseResult run(LineReader& reader) {
        switch (ForEachLine(reader, [this, &reader](const char* begin, const char* end, bool) {
            return takeLine(begin, reader.mayHoldNul() ? CutAtNul(begin, end) : end);
        })) {
        case LineWalk::kDone:
            return ParseResult::kLoaded;
        case LineWalk::kReadFailed:
            return ParseResult::kReadFailed;
        case LineWalk::kStopped:
            break;
        }
        return ParseResult::kFormatError;
    }

private:
    bool takeLine(const char* begin, const char* end) {
        TrimRange(begin, end);
        if (begin == end || IsCommentStart(*begin)) {
            return true;
        }
        if (end - begin >= 3 && *begin == '[' && end[-1] == ']') {
            return openSection(std::string_view(begin + 1, static_cast<size_t>(end - begin - 2)));
        }
        const char* equals = static_cast<const char*>(memchr(begin, '=', static_cast<size_t>(end - begin)));
        if (equals == nullptr) {
            return true;
        }
        const char* keyBegin = begin;
        const char* keyEnd = equals;
        TrimRange(keyBegin, keyEnd);
        if (keyBegin == keyEnd) {
            return true;
        }
        const char* valueBegin = equals + 1;
        const char* valueEnd = end;
        TrimRange(valueBegin, valueEnd);
        if (current_ == nullptr) {
            fprintf(stderr, "%s: current section name is empty\n", "loadFromFile");
            return false;
        }
        setKey(std::string_view(keyBegin, static_cast<size_t>(keyEnd - keyBegin)),
               std::string_view(valueBegin, static_cast<size_t>(valueEnd - valueBegin)));
        return true;
    }

    // emplace_hint at the end costs one comparison when the name sorts
    // after the last one and falls back to a full search otherwise; the
    // node is built in place from the line's bytes.
    bool openSection(std::string_view name) {
        const size_t before = sections_.size();
        const SectionMap::iterator section = sections_.emplace_hint(
            sections_.end(), std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
            std::forward_as_tuple());
        if (sections_.size() == before) {
            fprintf(stderr, "%s: section name %s duplicated\n", "loadFromFile",
                    section->first.c_str());
            return false;
        }
        current_ = &section->second;
        return true;
    }

    void setKey(std::string_view key, std::string_view value) {
        KeyValueMap& keys = *current_;
        const size_t before = keys.size();
        const KeyValueMap::iterator entry = keys.emplace_hint(
            keys.end(), std::piecewise_construct, std::forward_as_tuple(key.data(), key.size()),
            std::forward_as_tuple(value.data(), value.size()));
        if (keys.size() == before) {
            // A later line for the same key wins.
            entry->second.assign(value.data(), value.size());
        }
    }

    SectionMap& sections_;
    KeyValueMap* current_ = nullptr;
};

}  // namespace

ConfParser::ConfParser(const char* path) : sections_(new SectionMap) {
    if (!loadFromFile(path)) {
        fprintf(stderr, "Failed to parse %s\n", path != nullptr ? path : "(null)");
    }
}

bool ConfParser::loadFile(const char* path, std::vector<std::string>& lines) {
    InputFile file(path);
    if (!file.isOpen()) {
        return false;
    }
    LineReader reader(file.fd());
    const size_t linesBefore = lines.size();
    const bool read =
        ForEachLine(reader, [&reader, &lines](const char* begin, const char* end, bool hadNewline) {
            const char* const textEnd = reader.mayHoldNul() ? CutAtNul(begin, end) : end;
            const bool keepNewline = hadNewline && textEnd == end;
            lines.emplace_back(begin, static_cast<size_t>(textEnd - begin) + (keepNewline ? 1 : 0));
            return true;
        }) == LineWalk::kDone;
    if (!read) {
        // A read that fails half way counts as no read at all.
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end());
    }
    return read;
}

bool ConfParser::loadFromFile(const char* path) {
    InputFile file(path);
    if (!file.isOpen()) {
        return false;
    }
    // Parsed aside, so that a read failing half way leaves the store as it
    // was; the store's own map is kept and only its content exchanged.
    SectionMap fresh;
    LineReader reader(file.fd());
    switch (StoreFiller(fresh).run(reader)) {
    case ParseResult::kLoaded:
        sections_->swap(fresh);
        return true;
    case ParseResult::kReadFailed:
        return false;
    case ParseResult::kFormatError:
        sections_->clear();
        return false;
    }
    return false;
}

std::string ConfParser::matchSection(std::string line) {
    if (line.size() >= 3 && line.front() == '[' && line.back() == ']') {
        return line.substr(1, line.size() - 2);
    }
    return std::string();
}

bool ConfParser::matchKeyValue(std::string line, std::string& key, std::string& value) {
    const std::string::size_type equals = line.find('=');
    if (equals == std::string::npos) {
        return false;
    }
    std::string trimmedKey = TrimString(line.substr(0, equals));
    if (trimmedKey.empty()) {
        return false;
    }
    key.swap(trimmedKey);
    value = TrimString(line.substr(equals + 1));
    return true;
}

}  // namespace KOVAUtils
