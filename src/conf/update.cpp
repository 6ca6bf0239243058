// SPDX-License-Identifier: Apache-2.0
#include "update.h"

#include "layout.h"
#include "line.h"
#include "parse.h"
#include "readback.h"
#include "seen_items.h"

#include "sys/io.h"

#include <sys/uio.h>

#include <cstring>
#include <iterator>
#include <unordered_set>
#include <utility>

namespace KOVAUtils {
namespace conf {
namespace {

typedef UpdateText::Change Change;
typedef KeyValueMap::value_type Entry;

struct Line {
    const char* begin;  // the line's first byte
    const char* end;    // its LF, or the end of the text
    const char* next;   // the first byte of the following line
    LineClass read;
};

// The changes planned for one key line and its run: changes_[first] up to
// changes_[first + count].
struct LineChanges {
    size_t first;
    size_t count;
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

// The blanks of a key line that a new key line copies: its indentation
// and the spacing on both sides of its '='. Only spaces and tabs are
// copied; a part holding any other byte is left out.
struct KeyLineStyle {
    std::string_view indent;
    std::string_view beforeEquals;
    std::string_view afterEquals;
};

std::string_view OnlySpacesAndTabs(const char* begin, const char* end) {
    for (const char* at = begin; at < end; ++at) {
        if (*at != ' ' && *at != '\t') {
            return std::string_view();
        }
    }
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

KeyLineStyle StyleOf(const Line& line) {
    const char* const keyBegin = line.read.key.data();
    const char* const keyEnd = keyBegin + line.read.key.size();
    const char* const equals =
        static_cast<const char*>(memchr(keyEnd, '=', static_cast<size_t>(line.end - keyEnd)));
    KeyLineStyle style;
    style.indent = OnlySpacesAndTabs(line.begin, keyBegin);
    style.beforeEquals = OnlySpacesAndTabs(keyEnd, equals);
    // An empty value hides the blanks after '=' (the line was trimmed):
    // they mirror those before it.
    style.afterEquals = line.read.value.empty()
                            ? style.beforeEquals
                            : OnlySpacesAndTabs(equals + 1, line.read.value.data());
    return style;
}

// The store's sections a text names.
typedef SeenItems<KeyValueMap, char> SeenSectionSet;

// A layout filter that leaves out the sections the text names.
class SeenSections final : public SectionFilter {
public:
    explicit SeenSections(SeenSectionSet& seen) : seen_(seen) {}
    bool leaveOut(const KeyValueMap& keys) override { return seen_.has(&keys); }

private:
    SeenSectionSet& seen_;
};

// Walks the text once, line by line, and plans every change the store asks
// for while checking that the text loads. A key line is settled when its
// run of continuation lines (line.h) ends, so that the line and its run
// change, go or stay together. Files mostly list sections and keys in the
// store's order, so each lookup tries the entry after the last one found
// before it searches; SeenItems keeps what was met as cheaply as that order
// allows, and never has to be cleared from one section to the next.
class Planner {
public:
    Planner(std::string_view original, const SectionMap& store, std::vector<Change>& changes,
            std::string& added)
        : text_(original.data()),
          size_(original.size()),
          store_(store),
          changes_(changes),
          added_(added) {}

    bool run() {
        TextLines lines(std::string_view(text_, size_));
        ContinuationRuns runs;
        Line line;
        bool hadNewline = false;
        while (lines.next(line.begin, line.end, hadNewline) == DescriptorLines::kLine) {
            line.next = line.end + (hadNewline ? 1 : 0);
            const char* const textEnd =
                lines.mayHoldNul() ? CutAtNul(line.begin, line.end) : line.end;
            line.read = ClassifyLine(line.begin, textEnd);
            if (runs.next(line.begin, textEnd, line.read)) {
                pending_.last = line;
                continue;
            }
            settleKey();
            if (!takeLine(line)) {
                return false;
            }
        }
        settleKey();
        return endSection(text_ + size_) && addNewSections();
    }

private:
    enum class Where { kBeforeHeader, kKept, kRemoved };

    // The section being walked.
    struct Section {
        Where where = Where::kBeforeHeader;
        const char* removedFrom = nullptr;  // kRemoved: its header
        const KeyValueMap* keys = nullptr;  // kKept: the store's keys
        KeyValueMap::const_iterator lastKey;
        bool hasKeyLine = false;  // a key line was met: `style` holds the last
        Line style{};
        Line after{};             // the line new keys follow
        size_t afterChanges = 0;  // the index of the first change after it
        // The value changes whose line would not read back: a failure
        // unless a later line of the key undoes them.
        std::vector<size_t> refused;
    };

    // The key line not yet settled, and the last line of its run.
    struct PendingKey {
        bool open = false;
        Line key{};
        Line last{};
    };

    bool takeLine(const Line& line) {
        switch (line.read.kind) {
        case LineKind::kHeader:
            return endSection(line.begin) && openSection(line);
        case LineKind::kKeyValue:
            break;
        default:
            return true;
        }
        if (section_.where == Where::kBeforeHeader) {
            return false;
        }
        if (section_.where == Where::kKept) {
            pending_ = PendingKey{true, line, line};
        }
        return true;
    }

    bool openSection(const Line& header) {
        const std::string_view name = header.read.name;
        bool ascends;
        const SectionMap::const_iterator found =
            FindTryingNext(store_, nextSection_, lastSection_, name, lookup_, ascends);
        section_ = Section();
        if (found == store_.end()) {
            // A section the store no longer has goes, with all its lines.
            section_.where = Where::kRemoved;
            section_.removedFrom = header.begin;
            return removedNames_.insert(name).second;
        }
        char unused;
        if (!seenSections_.record(&found->second, ascends, 0, unused)) {
            return false;
        }
        lastSection_ = &found->first;
        nextSection_ = std::next(found);
        section_.where = Where::kKept;
        section_.keys = &found->second;
        section_.lastKey = found->second.end();
        section_.after = header;
        section_.afterChanges = changes_.size();
        seenKeys_.startGroup();
        return true;
    }

    // Plans the pending key line with its run: kept, changed (the value's
    // bytes replaced, the run removed) or removed with its run.
    void settleKey() {
        if (!pending_.open) {
            return;
        }
        pending_.open = false;
        const Line& line = pending_.key;
        const char* const runFrom = line.next;
        const char* const runTo = pending_.last.next;
        const KeyValueMap& keys = *section_.keys;
        const bool hasLast = section_.lastKey != keys.end();
        bool ascends;
        const KeyValueMap::const_iterator found = FindTryingNext(
            keys, hasLast ? std::next(section_.lastKey) : keys.begin(),
            hasLast ? &section_.lastKey->first : nullptr, line.read.key, lookup_, ascends);
        section_.hasKeyLine = true;
        section_.style = line;
        if (found == keys.end()) {
            change(line.begin, runTo, 0, 0);
            return;
        }
        section_.lastKey = found;
        LineChanges planned{changes_.size(), 0};
        if (found->second != line.read.value) {
            changeValue(line, *found);
            if (runTo != runFrom) {
                change(runFrom, runTo, 0, 0);
            }
        }
        planned.count = changes_.size() - planned.first;
        section_.after = pending_.last;
        section_.afterChanges = changes_.size();
        // Keys out of order may repeat: the last line of a key is the one
        // that counts, so what was planned for an earlier one is undone.
        LineChanges earlier;
        if (!seenKeys_.record(&*found, ascends, planned, earlier)) {
            for (size_t i = earlier.first; i < earlier.first + earlier.count; ++i) {
                changes_[i].to = changes_[i].from;
                changes_[i].size = 0;
            }
        }
    }

    // Only the bytes of the value are replaced. Whether the new line reads
    // back is settled when the section ends: by then it is known whether
    // this line is the last of its key.
    void changeValue(const Line& line, const Entry& entry) {
        const char* const valueBegin = line.read.value.data();
        const char* const valueEnd = valueBegin + line.read.value.size();
        lineScratch_.assign(line.begin, static_cast<size_t>(valueBegin - line.begin));
        lineScratch_.append(entry.second);
        // The text up to a NUL is what reading sees.
        lineScratch_.append(valueEnd, static_cast<size_t>(CutAtNul(valueEnd, line.end) - valueEnd));
        if (!EntryReadsBack(lineScratch_, entry.first, entry.second)) {
            section_.refused.push_back(changes_.size());
        }
        change(valueBegin, valueEnd, added_.size(), entry.second.size());
        added_.append(entry.second);
    }

    void change(const char* from, const char* to, size_t at, size_t size) {
        changes_.push_back(
            Change{static_cast<size_t>(from - text_), static_cast<size_t>(to - text_), at, size});
    }

    bool endSection(const char* end) {
        switch (section_.where) {
        case Where::kBeforeHeader:
            return true;
        case Where::kRemoved:
            change(section_.removedFrom, end, 0, 0);
            return true;
        case Where::kKept:
            break;
        }
        for (const size_t index : section_.refused) {
            // A change still planned: its line is the last of its key.
            if (changes_[index].to != changes_[index].from || changes_[index].size != 0) {
                return false;
            }
        }
        return seenKeys_.count() == section_.keys->size() || insertNewKeys();
    }

    // The keys the text does not name follow the last key line that stays
    // and its run (the header when none does), with the line end of the
    // line before them and the blanks of the section's last key line.
    bool insertNewKeys() {
        const Line& after = section_.after;
        const size_t start = added_.size();
        const char* lineEnd = "\n";
        if (after.end == after.next) {
            // The last line of the text, without an LF: it gets one.
            added_ += '\n';
        } else if (after.end > after.begin && after.end[-1] == '\r') {
            lineEnd = "\r\n";
        }
        const KeyLineStyle style = section_.hasKeyLine ? StyleOf(section_.style) : KeyLineStyle();
        for (const Entry& entry : *section_.keys) {
            if (seenKeys_.has(&entry)) {
                continue;
            }
            const size_t lineStart = added_.size();
            added_.append(style.indent).append(entry.first).append(style.beforeEquals);
            added_.append(1, '=').append(style.afterEquals).append(entry.second);
            if (!EntryReadsBack(std::string_view(added_).substr(lineStart), entry.first,
                                entry.second)) {
                return false;
            }
            added_.append(lineEnd);
        }
        // After the changes of the line before, ahead of those of the lines
        // that follow it.
        const size_t at = static_cast<size_t>(after.next - text_);
        changes_.insert(changes_.begin() + static_cast<std::ptrdiff_t>(section_.afterChanges),
                        Change{at, at, start, added_.size() - start});
        return true;
    }

    bool addNewSections() {
        if (seenSections_.count() == store_.size()) {
            return true;
        }
        const size_t start = added_.size();
        const int last = lastByte();
        if (last >= 0 && last != '\n') {
            added_ += '\n';
        }
        SeenSections inText(seenSections_);
        if (!RenderLayout(store_, added_, &inText)) {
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

    // The store's sections the text names, the last one found, and the
    // names of the sections the store no longer has.
    SeenSectionSet seenSections_;
    const std::string* lastSection_ = nullptr;
    SectionMap::const_iterator nextSection_ = store_.begin();
    std::unordered_set<std::string_view> removedNames_;

    Section section_;
    PendingKey pending_;
    // The keys of the section that its key lines name, with the changes of
    // the last line of each.
    SeenItems<Entry, LineChanges> seenKeys_;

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
