// SPDX-License-Identifier: Apache-2.0
#include "update.h"

#include "layout.h"
#include "line.h"
#include "parse.h"
#include "readback.h"

#include "sys/io.h"

#include <sys/uio.h>

#include <cstring>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace KOVAUtils {
namespace conf {
namespace {

typedef UpdateText::Change Change;
typedef KeyValueMap::value_type Entry;

constexpr size_t kNone = static_cast<size_t>(-1);

struct Line {
    const char* begin;  // the line's first byte
    const char* end;    // its LF, or the end of the text
    const char* next;   // the first byte of the following line
    LineClass read;
};

// Looks `name` up in `map`, trying `next` first. `ascends` tells whether
// the entry found sorts after the name `last` (any entry does when `last`
// is null).
template <class Map>
typename Map::const_iterator FindTryingNext(const Map& map, typename Map::const_iterator next,
                                            const std::string* last, std::string_view name,
                                            std::string& lookup, bool& ascends) {
    if (next != map.end() && next->first == name) {
        ascends = true;
        return next;
    }
    lookup.assign(name.data(), name.size());
    const typename Map::const_iterator found = map.find(lookup);
    ascends = found != map.end() && (last == nullptr || *last < found->first);
    return found;
}

// Walks the text once, line by line, and plans every change the store asks
// for while checking that the text loads. Files mostly list sections and
// keys in the store's order, so each lookup tries the entry after the last
// one found before it searches; and as long as the names found ascend, none
// can be a repeat, so no set of names is kept.
class Planner {
public:
    Planner(std::string_view original, const SectionMap& store, std::vector<Change>& changes,
            std::string& added)
        : text_(original.data()),
          size_(original.size()),
          store_(store),
          changes_(changes),
          added_(added),
          nextSection_(store.begin()) {}

    bool run() {
        TextLines lines(std::string_view(text_, size_));
        Line line;
        bool hadNewline = false;
        while (lines.next(line.begin, line.end, hadNewline) == DescriptorLines::kLine) {
            line.next = line.end + (hadNewline ? 1 : 0);
            line.read = ClassifyLine(
                line.begin, lines.mayHoldNul() ? CutAtNul(line.begin, line.end) : line.end);
            if (!takeLine(line)) {
                return false;
            }
        }
        return endSection(text_ + size_) && addNewSections();
    }

private:
    enum class Where { kBeforeHeader, kKept, kRemoved };

    bool takeLine(const Line& line) {
        switch (line.read.kind) {
        case LineKind::kHeader:
            return endSection(line.begin) && openSection(line);
        case LineKind::kKeyValue:
            break;
        default:
            return true;
        }
        switch (where_) {
        case Where::kBeforeHeader:
            return false;
        case Where::kRemoved:
            return true;
        case Where::kKept:
            break;
        }
        takeKey(line);
        return true;
    }

    bool openSection(const Line& header) {
        const std::string_view name = header.read.name;
        bool ascends;
        const SectionMap::const_iterator found = FindTryingNext(
            store_, nextSection_, sectionsInText_.empty() ? nullptr : &lastSection_->first, name,
            lookup_, ascends);
        if (found == store_.end()) {
            // A section the store no longer has goes, with all its lines.
            if (!removedNames_.insert(name).second) {
                return false;
            }
            where_ = Where::kRemoved;
            removedFrom_ = header.begin;
            return true;
        }
        if (!ascends || !seenSections_.empty()) {
            if (seenSections_.empty()) {
                seenSections_.insert(sectionsInText_.begin(), sectionsInText_.end());
            }
            if (!seenSections_.insert(&found->second).second) {
                return false;
            }
        }
        sectionsInText_.push_back(&found->second);
        lastSection_ = found;
        nextSection_ = std::next(found);

        where_ = Where::kKept;
        keys_ = &found->second;
        lastKey_ = keys_->end();
        matched_.clear();
        lastLines_.clear();
        keysAscend_ = true;
        before_ = header;
        afterBefore_ = changes_.size();
        return true;
    }

    void takeKey(const Line& line) {
        const KeyValueMap& keys = *keys_;
        const std::string_view key = line.read.key;
        const bool hasLast = lastKey_ != keys.end();
        bool ascends;
        const KeyValueMap::const_iterator found =
            FindTryingNext(keys, hasLast ? std::next(lastKey_) : keys.begin(),
                           hasLast ? &lastKey_->first : nullptr, key, lookup_, ascends);
        if (found == keys.end()) {
            change(line.begin, line.next, 0, 0);
            return;
        }
        lastKey_ = found;
        before_ = line;
        const Entry* entry = &*found;
        size_t changed = kNone;
        if (found->second != line.read.value) {
            changed = changeValue(line, *entry);
        }
        afterBefore_ = changes_.size();
        if (ascends && keysAscend_) {
            matched_.emplace_back(entry, changed);
            return;
        }
        // Keys out of order may repeat: the last line of a key is the one
        // that counts, so a change planned for an earlier one is undone.
        if (keysAscend_) {
            keysAscend_ = false;
            for (const std::pair<const Entry*, size_t>& seen : matched_) {
                lastLines_[seen.first] = seen.second;
            }
        }
        const std::pair<std::unordered_map<const Entry*, size_t>::iterator, bool> slot =
            lastLines_.emplace(entry, changed);
        if (!slot.second) {
            if (slot.first->second != kNone) {
                Change& undone = changes_[slot.first->second];
                undone.to = undone.from;
                undone.size = 0;
            }
            slot.first->second = changed;
        }
    }

    // Only the bytes of the value are replaced. Whether the new line reads
    // back is settled when the section ends: by then it is known whether
    // this line is the last of its key.
    size_t changeValue(const Line& line, const Entry& entry) {
        const char* const valueBegin = line.read.value.data();
        const char* const valueEnd = valueBegin + line.read.value.size();
        lineScratch_.assign(line.begin, static_cast<size_t>(valueBegin - line.begin));
        lineScratch_.append(entry.second);
        // The text up to a NUL is what reading sees.
        lineScratch_.append(valueEnd, static_cast<size_t>(CutAtNul(valueEnd, line.end) - valueEnd));
        const size_t index = changes_.size();
        if (!EntryReadsBack(lineScratch_, entry.first, entry.second)) {
            refused_.push_back(index);
        }
        change(valueBegin, valueEnd, added_.size(), entry.second.size());
        added_.append(entry.second);
        return index;
    }

    void change(const char* from, const char* to, size_t at, size_t size) {
        changes_.push_back(
            Change{static_cast<size_t>(from - text_), static_cast<size_t>(to - text_), at, size});
    }

    bool endSection(const char* end) {
        switch (where_) {
        case Where::kBeforeHeader:
            return true;
        case Where::kRemoved:
            change(removedFrom_, end, 0, 0);
            return true;
        case Where::kKept:
            break;
        }
        for (const size_t index : refused_) {
            // A change still planned: its line is the last of its key.
            if (changes_[index].to != changes_[index].from || changes_[index].size != 0) {
                return false;
            }
        }
        refused_.clear();
        const size_t inText = keysAscend_ ? matched_.size() : lastLines_.size();
        return inText == keys_->size() || insertNewKeys();
    }

    // The keys the text does not name follow the last key line that stays
    // (the header when none does), with that line's end.
    bool insertNewKeys() {
        const size_t start = added_.size();
        const char* lineEnd = "\n";
        if (before_.end == before_.next) {
            // The last line of the text, without an LF: it gets one.
            added_ += '\n';
        } else if (before_.end > before_.begin && before_.end[-1] == '\r') {
            lineEnd = "\r\n";
        }
        size_t next = 0;
        for (const Entry& entry : *keys_) {
            if (keysAscend_) {
                if (next < matched_.size() && matched_[next].first == &entry) {
                    ++next;
                    continue;
                }
            } else if (lastLines_.count(&entry) != 0) {
                continue;
            }
            const size_t lineStart = added_.size();
            added_.append(entry.first).append(1, '=').append(entry.second);
            if (!EntryReadsBack(std::string_view(added_).substr(lineStart), entry.first,
                                entry.second)) {
                return false;
            }
            added_.append(lineEnd);
        }
        // After the changes of the line before, ahead of those of the lines
        // that follow it.
        const size_t at = static_cast<size_t>(before_.next - text_);
        changes_.insert(changes_.begin() + static_cast<std::ptrdiff_t>(afterBefore_),
                        Change{at, at, start, added_.size() - start});
        return true;
    }

    bool addNewSections() {
        if (sectionsInText_.size() == store_.size()) {
            return true;
        }
        if (seenSections_.empty()) {
            seenSections_.insert(sectionsInText_.begin(), sectionsInText_.end());
        }
        const size_t start = added_.size();
        const int last = lastByte();
        if (last >= 0 && last != '\n') {
            added_ += '\n';
        }
        if (!RenderLayout(store_, added_, &seenSections_)) {
            return false;
        }
        changes_.push_back(Change{size_, size_, start, added_.size() - start});
        return true;
    }

    // The last byte of the planned text, or -1 when it is empty.
    int lastByte() const {
        size_t end = size_;
        for (size_t i = changes_.size(); i-- > 0;) {
            const Change& c = changes_[i];
            if (end > c.to) {
                return static_cast<unsigned char>(text_[end - 1]);
            }
            if (c.size > 0) {
                return static_cast<unsigned char>(added_[c.at + c.size - 1]);
            }
            end = c.from;
        }
        return end > 0 ? static_cast<unsigned char>(text_[end - 1]) : -1;
    }

    const char* const text_;
    const size_t size_;
    const SectionMap& store_;
    std::vector<Change>& changes_;
    std::string& added_;

    Where where_ = Where::kBeforeHeader;
    const char* removedFrom_ = nullptr;
    std::unordered_set<std::string_view> removedNames_;

    // The store's sections the text names, in the text's order; as a set
    // once they stop ascending.
    std::vector<const KeyValueMap*> sectionsInText_;
    SectionSet seenSections_;
    SectionMap::const_iterator lastSection_;
    SectionMap::const_iterator nextSection_;

    // The section being walked: its keys, the entries its key lines name
    // (with the change planned for each line, or kNone) while they ascend,
    // and by entry the change of its last line once they do not.
    const KeyValueMap* keys_ = nullptr;
    KeyValueMap::const_iterator lastKey_;
    std::vector<std::pair<const Entry*, size_t>> matched_;
    std::unordered_map<const Entry*, size_t> lastLines_;
    bool keysAscend_ = true;
    // The value changes whose line would not read back: a failure unless
    // a later line of the key undoes them.
    std::vector<size_t> refused_;
    Line before_{};           // the line new keys follow
    size_t afterBefore_ = 0;  // the index of the first change after it

    std::string lookup_;
    std::string lineScratch_;
};

}  // namespace

bool UpdateText::plan() {
    changes_.clear();
    added_.clear();
    planned_ = Planner(original_, store_, changes_, added_).run();
    return planned_;
}

bool UpdateText::size(off_t& bytes) {
    if (!planned_) {
        return false;
    }
    size_t total = original_.size();
    for (const Change& c : changes_) {
        total += c.size - (c.to - c.from);
    }
    bytes = static_cast<off_t>(total);
    return true;
}

template <typename Piece>
void UpdateText::forEachPiece(Piece piece) const {
    size_t copied = 0;
    for (const Change& c : changes_) {
        piece(original_.data() + copied, c.from - copied);
        piece(added_.data() + c.at, c.size);
        copied = c.to;
    }
    piece(original_.data() + copied, original_.size() - copied);
}

bool UpdateText::writeTo(int fd) {
    if (!planned_) {
        return false;
    }
    std::vector<struct iovec> parts;
    parts.reserve(changes_.size() * 2 + 1);
    forEachPiece([&parts](const char* data, size_t size) {
        if (size > 0) {
            parts.push_back(iovec{const_cast<char*>(data), size});
        }
    });
    return sys::WriteAllParts(fd, parts.data(), parts.size());
}

void UpdateText::appendTo(std::string& out) const {
    forEachPiece([&out](const char* data, size_t size) {
        out.append(data, size);
    });
}

bool UpdateText::keepsText() const {
    for (const Change& c : changes_) {
        if (c.size != c.to - c.from ||
            std::memcmp(original_.data() + c.from, added_.data() + c.at, c.size) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace conf
}  // namespace KOVAUtils
