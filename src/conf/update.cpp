#include "update.h"

#include "layout.h"
#include "line.h"
#include "parse.h"
#include "readback.h"

#include <cstring>
#include <iterator>
#include <unordered_set>
#include <vector>

namespace KOVAUtils {
namespace conf {
namespace {

struct Line {
    const char* begin;  // the line's first byte
    const char* end;    // its LF, or the end of the text
    const char* next;   // the first byte of the following line
    LineClass read;
};

class UpdateRenderer {
public:
    UpdateRenderer(const SectionMap& store, std::string& out)
        : store_(store), out_(out), nextSection_(store.begin()) {}

    bool run(std::string_view original) {
        const char* at = original.data();
        const char* const stop = at + original.size();
        const bool mayHoldNul = memchr(at, '\0', original.size()) != nullptr;
        while (at != stop) {
            Line line;
            line.begin = at;
            const char* newline = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(stop - at)));
            line.end = newline != nullptr ? newline : stop;
            line.next = newline != nullptr ? newline + 1 : stop;
            line.read = ClassifyLine(at, mayHoldNul ? CutAtNul(at, line.end) : line.end);
            at = line.next;
            if (line.read.kind == LineKind::kHeader && !flushBlock()) {
                return false;
            }
            block_.push_back(line);
        }
        if (!flushBlock()) {
            return false;
        }
        if (sectionsInText_.size() == store_.size()) {
            return true;
        }
        if (!out_.empty() && out_.back() != '\n') {
            out_ += '\n';
        }
        return RenderLayout(store_, out_, &sectionsInText_);
    }

private:
    // Emits the lines of one section (or of the text before the first
    // header): its header first, when it has one.
    bool flushBlock() {
        const bool ok = block_.empty() || emitBlock();
        block_.clear();
        return ok;
    }

    bool emitBlock() {
        if (block_.front().read.kind != LineKind::kHeader) {
            // Before the first header only lines without effect can stand.
            for (const Line& line : block_) {
                emitRaw(line);
            }
            return true;
        }
        const SectionMap::const_iterator section = findSection(block_.front().read.name);
        if (section == store_.end()) {
            return true;
        }
        nextSection_ = std::next(section);
        sectionsInText_.insert(&section->second);
        const KeyValueMap& keys = section->second;

        // The last line of a key is the one that counts: found walking back.
        entries_.assign(block_.size(), keys.end());
        isLast_.assign(block_.size(), false);
        keysInText_.clear();
        lastKey_ = keys.end();
        for (size_t i = block_.size(); i-- > 1;) {
            const LineClass& read = block_[i].read;
            if (read.kind == LineKind::kKeyValue) {
                entries_[i] = findKey(keys, read.key);
                if (entries_[i] != keys.end()) {
                    isLast_[i] = keysInText_.insert(&*entries_[i]).second;
                }
            }
        }

        emitRaw(block_.front());
        size_t insertAt = out_.size();
        const Line* beforeInsert = &block_.front();
        for (size_t i = 1; i < block_.size(); ++i) {
            const Line& line = block_[i];
            if (line.read.kind == LineKind::kKeyValue) {
                if (entries_[i] == keys.end()) {
                    continue;
                }
                if (isLast_[i] && entries_[i]->second != line.read.value) {
                    if (!emitWithValue(line, *entries_[i])) {
                        return false;
                    }
                } else {
                    emitRaw(line);
                }
                insertAt = out_.size();
                beforeInsert = &line;
                continue;
            }
            emitRaw(line);
        }
        if (keysInText_.size() < keys.size()) {
            insertNewKeys(keys, insertAt, *beforeInsert);
        }
        return true;
    }

    // Files mostly list sections and keys in the store's order, so the
    // entry after the last one found is tried before a search.
    SectionMap::const_iterator findSection(std::string_view name) {
        if (nextSection_ != store_.end() && nextSection_->first == name) {
            return nextSection_;
        }
        lookup_.assign(name.data(), name.size());
        return store_.find(lookup_);
    }

    KeyValueMap::const_iterator findKey(const KeyValueMap& keys, std::string_view key) {
        // The walk goes backwards, so the hint is the entry before.
        if (lastKey_ != keys.end() && lastKey_ != keys.begin()) {
            const KeyValueMap::const_iterator before = std::prev(lastKey_);
            if (before->first == key) {
                return lastKey_ = before;
            }
        }
        lookup_.assign(key.data(), key.size());
        const KeyValueMap::const_iterator found = keys.find(lookup_);
        if (found != keys.end()) {
            lastKey_ = found;
        }
        return found;
    }

    void emitRaw(const Line& line) {
        out_.append(line.begin, static_cast<size_t>(line.next - line.begin));
    }

    // The line with only the bytes of its value replaced.
    bool emitWithValue(const Line& line, const KeyValueMap::value_type& entry) {
        const size_t start = out_.size();
        const char* const valueBegin = line.read.value.data();
        const char* const valueEnd = valueBegin + line.read.value.size();
        out_.append(line.begin, static_cast<size_t>(valueBegin - line.begin));
        out_.append(entry.second);
        // The text up to a NUL is what reading sees.
        const size_t readable = out_.size() - start + static_cast<size_t>(CutAtNul(valueEnd, line.end) - valueEnd);
        out_.append(valueEnd, static_cast<size_t>(line.next - valueEnd));
        return EntryReadsBack(std::string_view(out_.data() + start, readable), entry.first, entry.second);
    }

    void insertNewKeys(const KeyValueMap& keys, size_t insertAt, const Line& before) {
        const char* lineEnd = "\n";
        if (before.end == before.next) {
            // The last line of the text, without an LF: it gets one.
            out_.insert(insertAt, 1, '\n');
            ++insertAt;
        } else if (before.end > before.begin && before.end[-1] == '\r') {
            lineEnd = "\r\n";
        }
        std::string added;
        for (const KeyValueMap::value_type& entry : keys) {
            if (keysInText_.count(&entry) == 0) {
                added.append(entry.first).append(1, '=').append(entry.second).append(lineEnd);
            }
        }
        out_.insert(insertAt, added);
    }

    const SectionMap& store_;
    std::string& out_;
    std::vector<Line> block_;
    SectionSet sectionsInText_;
    // Per block: the store's entry of each key line, whether it is the
    // key's last line, and the entries the block names.
    std::vector<KeyValueMap::const_iterator> entries_;
    std::vector<bool> isLast_;
    std::unordered_set<const KeyValueMap::value_type*> keysInText_;
    SectionMap::const_iterator nextSection_;
    KeyValueMap::const_iterator lastKey_;
    std::string lookup_;
};

}  // namespace

bool RenderUpdate(std::string_view original, const SectionMap& store, std::string& out) {
    ParseOutcome outcome;
    if (!CheckText(original, outcome) || !StoreReadsBack(store)) {
        return false;
    }
    const size_t before = out.size();
    // The edit is about as long as the original; one allocation for most.
    out.reserve(before + original.size() + original.size() / 16 + 4096);
    if (!UpdateRenderer(store, out).run(original)) {
        out.resize(before);
        return false;
    }
    return true;
}

}  // namespace conf
}  // namespace KOVAUtils
