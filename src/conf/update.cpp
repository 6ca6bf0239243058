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

// Where the changes planned for one key line (and the lines of its run
// that are not key lines) lie: among changes_[first] up to changes_[end],
// those whose owner is this span. The key lines inside a run plan their own
// changes in between.
struct KeySpan {
    size_t first;
    size_t end;
};

// The owner of the changes that belong to no key line (new keys).
constexpr size_t kNoOwner = static_cast<size_t>(-1);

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
// run (line.h) ends, so that the line and the run's other lines change, go
// or stay together. Files mostly list sections and keys in the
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
        // The line end of the lines the edit writes: the text's own, as its
        // first line ends.
        const void* const firstEnd = memchr(text_, '\n', size_);
        if (firstEnd != nullptr && firstEnd != text_ &&
            static_cast<const char*>(firstEnd)[-1] == '\r') {
            lineEnd_ = "\r\n";
        }
        TextLines lines(std::string_view(text_, size_));
        ValueRuns runs;
        Line line;
        bool hadNewline = false;
        while (lines.next(line.begin, line.end, hadNewline) == DescriptorLines::kLine) {
            line.next = line.end + (hadNewline ? 1 : 0);
            const char* const textEnd =
                lines.mayHoldNul() ? CutAtNul(line.begin, line.end) : line.end;
            line.read = ClassifyLine(line.begin, textEnd);
            switch (runs.next(line.begin, line.read)) {
            case ValueRuns::kMaybe:
                // A blank or comment line, which changes nothing; it goes
                // with the run only when a line of the run follows it.
                continue;
            case ValueRuns::kInside:
                if (pending_.open) {
                    if (line.read.kind == LineKind::kKeyValue) {
                        pending_.inner.push_back(line);
                    }
                    pending_.last = line;
                }
                continue;
            case ValueRuns::kStarts:
            case ValueRuns::kOutside:
                break;
            }
            settleRun();
            if (!takeLine(line)) {
                return false;
            }
        }
        settleRun();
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
                                  // one that starts a run
        Line style{};
        // The indentation of the key lines, while all of them have the same.
        std::string_view indent;
        bool indentSeen = false;
        bool indentAlike = true;
        Line after{};             // the line new keys follow
        size_t afterChanges = 0;  // the index of the first change after it
        // The value changes whose line would not read back: a failure
        // unless a later line of the key undoes them.
        std::vector<size_t> refused;
    };

    // The key line not yet settled, the key lines inside its run, and the
    // last line of its run.
    struct PendingKey {
        bool open = false;
        Line key{};
        Line last{};
        std::vector<Line> inner;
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
            pending_.open = true;
            pending_.key = line;
            pending_.last = line;
            pending_.inner.clear();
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
        spans_.clear();
        return true;
    }

    // Plans the pending key line with its run: kept, changed (the value's
    // bytes replaced, the run's lines that are not key lines removed) or
    // removed with those lines; each key line inside the run is planned as
    // a key line of its own. New keys go after a run that keeps a key line.
    void settleRun() {
        if (!pending_.open) {
            return;
        }
        pending_.open = false;
        const Line& key = pending_.key;
        section_.hasKeyLine = true;
        section_.style = key;
        size_t span = kNoOwner;
        bool kept = settleKeyLine(key, &span);
        // A key line that changes or goes takes the run's other lines.
        const bool touched = !kept || span != kNoOwner;
        runSpan_ = span;
        runUndone_ = false;
        const char* from = key.next;
        for (const Line& inner : pending_.inner) {
            if (touched) {
                removeStretch(from, inner.begin, span);
            }
            size_t unused;
            kept = settleKeyLine(inner, &unused) || kept;
            from = inner.next;
        }
        if (touched) {
            removeStretch(from, pending_.last.next, span);
        }
        if (span != kNoOwner) {
            spans_[span].end = changes_.size();
            if (runUndone_) {
                undo(span);
            }
        }
        runSpan_ = kNoOwner;
        if (kept) {
            section_.after = pending_.last;
            section_.afterChanges = changes_.size();
        }
    }

    void removeStretch(const char* from, const char* to, size_t owner) {
        if (to != from) {
            change(from, to, 0, 0, owner);
        }
    }

    // Plans one key line alone: kept, its value's bytes replaced, or
    // removed. False when the key is gone; `span` gets the span of the
    // value's change, kNoOwner when the value stays (or the key went).
    bool settleKeyLine(const Line& line, size_t* span) {
        noteIndent(line);
        const KeyValueMap& keys = *section_.keys;
        const bool hasLast = section_.lastKey != keys.end();
        bool ascends;
        const KeyValueMap::const_iterator found = FindTryingNext(
            keys, hasLast ? std::next(section_.lastKey) : keys.begin(),
            hasLast ? &section_.lastKey->first : nullptr, line.read.key, lookup_, ascends);
        *span = kNoOwner;
        if (found == keys.end()) {
            change(line.begin, line.next, 0, 0, kNoOwner);
            return false;
        }
        section_.lastKey = found;
        if (found->second != line.read.value) {
            *span = spans_.size();
            spans_.push_back(KeySpan{changes_.size(), 0});
            changeValue(line, *found, *span);
            spans_[*span].end = changes_.size();
        }
        // Keys out of order may repeat: the last line of a key is the one
        // that counts, so what was planned for an earlier one is undone.
        size_t earlier;
        if (!seenKeys_.record(&*found, ascends, *span, earlier)) {
            undo(earlier);
        }
        return true;
    }

    // Undoes the changes of a span (none for kNoOwner).
    void undo(size_t span) {
        if (span == kNoOwner) {
            return;
        }
        if (span == runSpan_) {
            // A repeat inside the run of the key line it repeats: what the
            // run plans for that line later is undone when the run ends.
            runUndone_ = true;
        }
        for (size_t i = spans_[span].first; i < spans_[span].end; ++i) {
            if (owners_[i] == span) {
                changes_[i].to = changes_[i].from;
                changes_[i].size = 0;
            }
        }
    }

    // Keeps the indentation of the section's key lines while they share it.
    void noteIndent(const Line& line) {
        if (!section_.indentAlike) {
            return;
        }
        const std::string_view indent(line.begin,
                                      static_cast<size_t>(line.read.key.data() - line.begin));
        if (!section_.indentSeen) {
            section_.indentSeen = true;
            section_.indent = indent;
        } else if (indent != section_.indent) {
            section_.indentAlike = false;
        }
    }

    // Only the bytes of the value are replaced. Whether the new line reads
    // back is settled when the section ends: by then it is known whether
    // this line is the last of its key.
    void changeValue(const Line& line, const Entry& entry, size_t owner) {
        const char* const valueBegin = line.read.value.data();
        const char* const valueEnd = valueBegin + line.read.value.size();
        lineScratch_.assign(line.begin, static_cast<size_t>(valueBegin - line.begin));
        lineScratch_.append(entry.second);
        // The text up to a NUL is what reading sees.
        lineScratch_.append(valueEnd, static_cast<size_t>(CutAtNul(valueEnd, line.end) - valueEnd));
        if (!EntryReadsBack(lineScratch_, entry.first, entry.second)) {
            section_.refused.push_back(changes_.size());
        }
        change(valueBegin, valueEnd, added_.size(), entry.second.size(), owner);
        added_.append(entry.second);
    }

    void change(const char* from, const char* to, size_t at, size_t size, size_t owner) {
        changes_.push_back(
            Change{static_cast<size_t>(from - text_), static_cast<size_t>(to - text_), at, size});
        owners_.push_back(owner);
    }

    bool endSection(const char* end) {
        switch (section_.where) {
        case Where::kBeforeHeader:
            return true;
        case Where::kRemoved:
            change(section_.removedFrom, end, 0, 0, kNoOwner);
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

    // The keys the text does not name follow the last run that keeps a key
    // line (the header when none does), with the blanks around '=' of the
    // section's last key line that starts a run, and its indentation only
    // when all key lines of the section share it.
    bool insertNewKeys() {
        const Line& after = section_.after;
        const size_t start = added_.size();
        if (after.end == after.next) {
            // The last line of the text, without an LF: it gets one.
            added_ += lineEnd_;
        }
        KeyLineStyle style = section_.hasKeyLine ? StyleOf(section_.style) : KeyLineStyle();
        if (!section_.indentAlike) {
            style.indent = std::string_view();
        }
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
            added_.append(lineEnd_);
        }
        // After the changes of the line before, ahead of those of the lines
        // that follow it.
        const size_t at = static_cast<size_t>(after.next - text_);
        changes_.insert(changes_.begin() + static_cast<std::ptrdiff_t>(section_.afterChanges),
                        Change{at, at, start, added_.size() - start});
        owners_.insert(owners_.begin() + static_cast<std::ptrdiff_t>(section_.afterChanges),
                       kNoOwner);
        return true;
    }

    bool addNewSections() {
        if (seenSections_.count() == store_.size()) {
            return true;
        }
        const size_t start = added_.size();
        const int last = lastByte();
        if (last >= 0 && last != '\n') {
            added_ += lineEnd_;
        }
        SeenSections inText(seenSections_);
        std::string layout;
        if (!RenderLayout(store_, layout, &inText)) {
            return false;
        }
        if (lineEnd_.size() == 1) {
            added_.append(layout);
        } else {
            // The layout holds no LF but its line ends.
            for (const char c : layout) {
                if (c == '\n') {
                    added_ += '\r';
                }
                added_ += c;
            }
        }
        change(text_ + size_, text_ + size_, start, added_.size() - start, kNoOwner);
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
    SeenItems<Entry, size_t> seenKeys_;
    // The spans of the section's key lines, and the owner of each change.
    std::vector<KeySpan> spans_;
    std::vector<size_t> owners_;
    // The span of the key line whose run is being settled.
    size_t runSpan_ = kNoOwner;
    bool runUndone_ = false;

    std::string lookup_;
    std::string lineScratch_;
    std::string_view lineEnd_ = "\n";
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
