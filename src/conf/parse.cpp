// SPDX-License-Identifier: Apache-2.0
#include "parse.h"

#include "line.h"
#include "sys/io.h"

#include <cstring>
#include <iterator>
#include <tuple>
#include <utility>

namespace KOVAUtils {
namespace conf {
namespace {

// Large enough that a big file takes few read calls, small enough to stay
// in cache while its lines are classified.
constexpr size_t kReadChunk = size_t{128} * 1024;

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// Fills the store from the lines of a source. Saved files, and most
// hand-written ones, list sections and keys in ascending order, so a name
// that sorts after the last one is appended through the end hint in
// constant time; only out-of-order names pay for a search.
class StoreFiller {
public:
    // The line of every header is kept, so that a repeated one can name
    // the line of its first use.
    // With onlySection the keys of every other section are checked but
    // not stored (their sections are, empty, for the repeated-header rule).
    // With overEarlier the store may hold earlier layers: a section they
    // hold is opened again (its keys replaced by this text's), and only a
    // header this text repeats is an error.
    // With a table in `origins`, the line of every key set is recorded.
    StoreFiller(SectionMap& store, ParseOutcome& outcome, IgnoredLineObserver observer,
                const std::string* onlySection = nullptr, bool overEarlier = false,
                OriginSink origins = OriginSink())
        : store_(store),
          outcome_(outcome),
          observer_(observer),
          overEarlier_(overEarlier),
          onlySection_(onlySection),
          origins_(origins) {}

    template <class Lines>
    bool run(Lines& lines) {
        outcome_ = ParseOutcome();
        const char* begin;
        const char* end;
        bool hadNewline;
        for (size_t number = 1;; ++number) {
            switch (lines.next(begin, end, hadNewline)) {
            case DescriptorLines::kEnd:
                return true;
            case DescriptorLines::kFailed:
                outcome_.kind = ParseOutcome::Kind::kReadFailed;
                outcome_.line = number;
                return false;
            case DescriptorLines::kLine:
                break;
            }
            if (number == 1) {
                outcome_.byteOrderMark = end - begin >= 3 && memcmp(begin, kByteOrderMark, 3) == 0;
            }
            if (lines.mayHoldNul()) {
                end = CutAtNul(begin, end);
            }
            const LineClass line = ClassifyLine(begin, end);
            // The lines of nearly every file, handled here without a call.
            if (line.kind == LineKind::kKeyValue && current_ != nullptr) {
                runs_.keyLine(begin, line);
                if (current_ != &skipped_) {
                    setKey(line.key, line.value, number);
                }
                continue;
            }
            const bool continues = runs_.next(begin, line) == ValueRuns::kInside;
            if (!takeLine(line, number, continues)) {
                outcome_.line = number;
                return false;
            }
        }
    }

private:
    bool takeLine(const LineClass& line, size_t number, bool continues) {
        switch (line.kind) {
        case LineKind::kBlank:
        case LineKind::kComment:
            return true;
        case LineKind::kOther:
            if (observer_.notify != nullptr) {
                observer_.notify(observer_.context, number,
                                 continues ? kContinuation : line.reason);
            }
            return true;
        case LineKind::kHeader:
            return openSection(line.name, number);
        case LineKind::kKeyValue:
            break;
        }
        // run takes the key lines of a section itself.
        outcome_.kind = ParseOutcome::Kind::kKeyBeforeHeader;
        return false;
    }

    // emplace_hint at the end costs one comparison when the name sorts
    // after the last one and falls back to a full search otherwise; the
    // node is built in place from the line's bytes.
    bool openSection(std::string_view name, size_t number) {
        const size_t before = store_.size();
        const SectionMap::iterator section = store_.emplace_hint(
            store_.end(), std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
            std::forward_as_tuple());
        if (store_.size() == before) {
            const size_t firstLine = firstOpened(section->second);
            if (!overEarlier_ || firstLine != 0) {
                outcome_.kind = ParseOutcome::Kind::kRepeatedHeader;
                outcome_.name = section->first;
                outcome_.firstLine = firstLine;
                return false;
            }
        }
        const bool kept = onlySection_ == nullptr || section->first == *onlySection_;
        current_ = kept ? &section->second : &skipped_;
        cursorValid_ = false;
        headerLines_.emplace_back(&section->second, number);
        return true;
    }

    // The line that opened `section` in this text; 0 when none did.
    size_t firstOpened(const KeyValueMap& section) const {
        for (const std::pair<const KeyValueMap*, size_t>& opened : headerLines_) {
            if (opened.first == &section) {
                return opened.second;
            }
        }
        return 0;
    }

    void setKey(std::string_view key, std::string_view value, size_t number) {
        KeyValueMap& keys = *current_;
        KeyValueMap::iterator entry;
        if (overEarlier_) {
            entry = setOverEarlier(keys, key, value);
        } else {
            const size_t before = keys.size();
            entry = keys.emplace_hint(keys.end(), std::piecewise_construct,
                                      std::forward_as_tuple(key.data(), key.size()),
                                      std::forward_as_tuple(value.data(), value.size()));
            if (keys.size() == before) {
                // A later line for the same key wins.
                entry->second.assign(value.data(), value.size());
            }
        }
        if (origins_.table != nullptr) {
            origins_.table->record(&entry->second, origins_.file, number);
        }
    }

    // setKey over earlier files, where most keys are found, not added: a
    // key is looked up before a node is made for it, right after the key
    // set before it first. Kept out of line, so that the loop of a plain
    // load stays small.
    [[gnu::noinline]] KeyValueMap::iterator setOverEarlier(KeyValueMap& keys, std::string_view key,
                                                           std::string_view value) {
        KeyValueMap::iterator at = keys.end();
        if (!keys.empty() && key <= std::string_view(keys.rbegin()->first)) {
            if (cursorValid_ && std::string_view(cursor_->first) < key &&
                key <= std::string_view(std::next(cursor_)->first)) {
                at = std::next(cursor_);
            } else {
                searchKey_.assign(key.data(), key.size());
                at = keys.lower_bound(searchKey_);
            }
            if (std::string_view(at->first) == key) {
                at->second.assign(value.data(), value.size());
                cursor_ = at;
                cursorValid_ = true;
                return at;
            }
        }
        cursor_ = keys.emplace_hint(at, std::piecewise_construct,
                                    std::forward_as_tuple(key.data(), key.size()),
                                    std::forward_as_tuple(value.data(), value.size()));
        cursorValid_ = true;
        return cursor_;
    }

    SectionMap& store_;
    ParseOutcome& outcome_;
    IgnoredLineObserver observer_;
    bool overEarlier_;
    const std::string* onlySection_;
    OriginSink origins_;
    std::string searchKey_;
    // The key set last in the current section, over earlier files.
    KeyValueMap::iterator cursor_;
    bool cursorValid_ = false;
    KeyValueMap* current_ = nullptr;
    // Where current_ points in a section whose keys are not kept; never
    // written.
    KeyValueMap skipped_;
    ValueRuns runs_;
    // Where each section was opened.
    std::vector<std::pair<const KeyValueMap*, size_t>> headerLines_;
};

}  // namespace

DescriptorLines::DescriptorLines(int fd)
    : fd_(fd), capacity_(kReadChunk), buffer_(new char[kReadChunk]) {}

DescriptorLines::Result DescriptorLines::next(const char*& begin, const char*& end,
                                              bool& hadNewline) {
    for (;;) {
        const char* const base = buffer_.get();
        const void* newline = memchr(base + scanned_, '\n', filled_ - scanned_);
        if (newline != nullptr) {
            begin = base + start_;
            end = static_cast<const char*>(newline);
            hadNewline = true;
            start_ = scanned_ = static_cast<size_t>(end - base) + 1;
            cutLine_ = false;
            return kLine;
        }
        if (!cutLine_) {
            const void* nul = memchr(base + scanned_, '\0', filled_ - scanned_);
            if (nul != nullptr) {
                // The line's text ends here: keep the NUL to mark the cut
                // and drop what follows it, now and as it is read.
                cutLine_ = true;
                filled_ = static_cast<size_t>(static_cast<const char*>(nul) - base) + 1;
            }
        } else {
            filled_ = scanned_;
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

bool DescriptorLines::refill() {
    makeRoom();
    const ssize_t got = sys::ReadSome(fd_, buffer_.get() + filled_, capacity_ - filled_);
    if (got < 0) {
        return false;
    }
    if (got == 0) {
        atEnd_ = true;
    }
    // One scan of the whole block spares a NUL search in every line of the
    // files that hold none, which is nearly all of them.
    if (!mayHoldNul_ &&
        memchr(buffer_.get() + filled_, '\0', static_cast<size_t>(got)) != nullptr) {
        mayHoldNul_ = true;
    }
    filled_ += static_cast<size_t>(got);
    return true;
}

// Moves the unfinished line to the front, and doubles the buffer when that
// line fills it already.
void DescriptorLines::makeRoom() {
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

bool ParseDescriptor(int fd, SectionMap& store, ParseOutcome& outcome, IgnoredLineObserver observer,
                     const std::string* onlySection, OriginSink origins) {
    DescriptorLines lines(fd);
    if (!StoreFiller(store, outcome, observer, onlySection, false, origins).run(lines)) {
        return false;
    }
    if (onlySection != nullptr) {
        // The other sections were stored, empty, only to find repeats.
        for (SectionMap::iterator section = store.begin(); section != store.end();) {
            section = section->first == *onlySection ? std::next(section) : store.erase(section);
        }
    }
    return true;
}

bool ParseDescriptorOver(int fd, SectionMap& store, ParseOutcome& outcome,
                         IgnoredLineObserver observer, OriginSink origins) {
    DescriptorLines lines(fd);
    return StoreFiller(store, outcome, observer, nullptr, true, origins).run(lines);
}

bool ParseText(std::string_view text, SectionMap& store, ParseOutcome& outcome,
               IgnoredLineObserver observer, OriginSink origins) {
    TextLines lines(text);
    return StoreFiller(store, outcome, observer, nullptr, false, origins).run(lines);
}

}  // namespace conf
}  // namespace KOVAUtils
