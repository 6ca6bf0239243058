// SPDX-License-Identifier: Apache-2.0
#include "origins.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <utility>

namespace KOVAUtils {
namespace conf {
namespace {

// std::less orders pointers to unrelated objects, which a plain < does not promise. Only the
// address counts, so records of one value compare equal and keep their order of arrival.
bool ByAddress(const OriginRecord& a, const OriginRecord& b) {
    return std::less<const std::string*>()(a.value, b.value);
}

}  // namespace

void Origins::clear() {
    records_.clear();
    // The count describes `records_`, so the two change together here and in swap.
    sorted_ = 0;
    files_.clear();
}

void Origins::swap(Origins& other) {
    records_.swap(other.records_);
    std::swap(sorted_, other.sorted_);
    files_.swap(other.files_);
}

const std::string* Origins::addFile(const char* name) {
    files_.emplace_back(name);
    return &files_.back();
}

// The records taken since the last sort are newer than the sorted ones:
// both runs are ordered by address keeping their order among equals, so
// the last record of each address is its latest.
void Origins::sort() {
    // Forgetting a record changes no size, so it stays in the table until newer records bring on
    // the next sort.
    if (sorted_ == records_.size()) {
        return;
    }
    const auto middle = records_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    std::stable_sort(middle, records_.end(), ByAddress);
    // With A:1, C:2 sorted and C:9, B:4 appended, the tail sorts to B:4, C:9 and the merge gives
    // A:1, B:4, C:2, C:9; the loop then keeps C:9 and drops C:2.
    std::inplace_merge(records_.begin(), middle, records_.end(), ByAddress);
    auto out = records_.begin();
    for (auto at = records_.begin(); at != records_.end();) {
        auto last = at;
        while (std::next(last) != records_.end() && std::next(last)->value == at->value) {
            ++last;
        }
        // A forgotten latest record takes the older ones of its address with it.
        if (last->file != nullptr) {
            *out++ = *last;
        }
        at = std::next(last);
    }
    records_.erase(out, records_.end());
    sorted_ = records_.size();
}

// The pointer returned is into `records_`, so it holds only until the table next grows or is
// sorted.
OriginRecord* Origins::search(const std::string* value) {
    if (records_.empty()) {
        return nullptr;
    }
    sort();
    const OriginRecord key{value, nullptr, 0};
    const auto found = std::lower_bound(records_.begin(), records_.end(), key, ByAddress);
    return found != records_.end() && found->value == value ? &*found : nullptr;
}

const OriginRecord* Origins::find(const std::string* value) {
    const OriginRecord* found = search(value);
    return found != nullptr && found->file != nullptr ? found : nullptr;
}

// The record is marked, not erased, which keeps the address order and spares moving the records
// after it.
void Origins::forget(const std::string& value) {
    if (OriginRecord* found = search(&value)) {
        found->file = nullptr;
    }
}

void Origins::forgetAll(const KeyValueMap& keys) {
    for (const KeyValueMap::value_type& entry : keys) {
        if (empty()) {
            return;
        }
        forget(entry.second);
    }
}

void Origins::take(Origins& from) {
    // With no records here, no pointer needs the file names that the clear drops.
    if (records_.empty()) {
        swap(from);
        from.clear();
        return;
    }
    // Appended past `sorted_`, these count as newer in the next sort, even if `from` had sorted
    // them.
    records_.insert(records_.end(), from.records_.begin(), from.records_.end());
    // Splicing moves the list's nodes without copying the strings, so the `file` pointers just
    // copied still hold.
    files_.splice(files_.end(), from.files_);
    from.clear();
}

void Origins::copyFor(const SectionMap& from, const SectionMap& to, Origins& copy) const {
    copy.clear();
    if (empty()) {
        return;
    }
    std::map<const std::string*, const std::string*> files;
    for (const std::string& name : files_) {
        files[&name] = copy.addFile(name.c_str());
    }
    // Each value of `from` and the value of the same key in `to`, which has
    // the same sections and keys in the same order.
    std::vector<std::pair<const std::string*, const std::string*>> values;
    // Both maps are walked in step without an end check, so `to` must have at least the sections
    // and keys of `from`.
    SectionMap::const_iterator mine = to.cbegin();
    for (const SectionMap::value_type& section : from) {
        KeyValueMap::const_iterator key = mine->second.cbegin();
        for (const KeyValueMap::value_type& entry : section.second) {
            values.emplace_back(&entry.second, &key->second);
            ++key;
        }
        ++mine;
    }
    std::sort(values.begin(), values.end());
    copy.records_.reserve(records_.size());
    // Records are copied in their present order, an older one before a newer one of the same
    // value. The copy's addresses sort differently, so its `sorted_` stays 0 and its first search
    // sorts it all.
    for (const OriginRecord& record : records_) {
        const auto found =
            std::lower_bound(values.begin(), values.end(), std::make_pair(record.value, nullptr),
                             [](const std::pair<const std::string*, const std::string*>& a,
                                const std::pair<const std::string*, std::nullptr_t>& b) {
                                 return std::less<const std::string*>()(a.first, b.first);
                             });
        if (found != values.end() && found->first == record.value) {
            // A forgotten record is copied as forgotten, so that it still hides an older one of
            // the same value.
            copy.record(found->second, record.file != nullptr ? files[record.file] : nullptr,
                        record.line);
        }
    }
}

}  // namespace conf
}  // namespace KOVAUtils
