// SPDX-License-Identifier: Apache-2.0
// Where each key of a store was set: the table behind setTrackOrigins and
// getOrigin.
#ifndef KOVAUTILS_SRC_CONF_ORIGINS_H
#define KOVAUTILS_SRC_CONF_ORIGINS_H

#include "kovautils/conf.h"

#include <cstddef>
#include <list>
#include <string>
#include <vector>

namespace KOVAUtils {
namespace conf {

// One key's origin, found by the address of the key's value in its map
// node, which stays put while the node lives (also when a merge moves the
// node into another map). A null file marks an origin forgotten.
struct OriginRecord {
    const std::string* value;
    const std::string* file;
    unsigned long line;
};

// The origins of a store's keys. A load only appends a record per key
// (cheap enough to keep a load fast); the table is sorted by address, the
// latest record of each key kept, when it is first searched. Every path
// that erases a key's node forgets its origin first, so that no address is
// ever found again once its node went.
class Origins {
public:
    bool empty() const { return records_.empty(); }
    void clear();
    void swap(Origins& other);

    // A name for the origins of one file to point to; it stays put as long
    // as this table (or one that took it) lives.
    const std::string* addFile(const char* name);

    // Records that the value at `value` was set at `file`, `line`; a later
    // record of the same value replaces an earlier one.
    void record(const std::string* value, const std::string* file, unsigned long line) {
        records_.push_back(OriginRecord{value, file, line});
    }

    // The live origin of the value at `value`, or null.
    const OriginRecord* find(const std::string* value);
    void forget(const std::string& value);
    // Forgets the origins of every key of `keys`; free when none is kept.
    void forgetAll(const KeyValueMap& keys);

    // Moves every origin of `from` here (its keys' nodes have moved into
    // this table's store), as newer than this table's own; `from` is left
    // empty.
    void take(Origins& from);

    // This table for a copy of its store: each record of a value of
    // `from` points to the value of the same key in `to`.
    void copyFor(const SectionMap& from, const SectionMap& to, Origins& copy) const;

private:
    OriginRecord* search(const std::string* value);
    void sort();

    std::vector<OriginRecord> records_;
    // records_[0, sorted_) is in address order, one live record a value.
    size_t sorted_ = 0;
    // The names the records point to; a list, so that they stay put when
    // origins move from one table to another.
    std::list<std::string> files_;
};

}  // namespace conf
}  // namespace KOVAUtils

#endif
