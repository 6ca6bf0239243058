// SPDX-License-Identifier: Apache-2.0
// What a ConfParser holds beyond its sections: whether it tracks where
// each key was set, and those origins. The object ConfParser::sections_
// points at is always a StoreState, so the class keeps its one pointer
// member; only the sources of the store reach the rest, by State().
#ifndef KOVAUTILS_SRC_CONF_STORE_STATE_H
#define KOVAUTILS_SRC_CONF_STORE_STATE_H

#include "kovautils/conf.h"

#include <list>
#include <string>
#include <unordered_map>

namespace KOVAUtils {
namespace conf {

// Where one key was set: a file name that the origin table owns, a line.
struct KeyOrigin {
    const std::string* file;
    unsigned long line;
};

// The origins of a store's keys, found by the address of the key's value
// in its map node, which stays put while the node lives (also when a merge
// moves the node into another map). Every path that erases a node erases
// its origin first, so no address is ever looked up after its node went.
struct Origins {
    std::unordered_map<const std::string*, KeyOrigin> byValue;
    // The names the origins point to; a list, so that they stay put when
    // origins move from one table to another.
    std::list<std::string> files;

    bool empty() const { return byValue.empty(); }
    void clear() {
        byValue.clear();
        files.clear();
    }
    void swap(Origins& other) {
        byValue.swap(other.byValue);
        files.swap(other.files);
    }
    // A name for the origins of one file to point to.
    const std::string* addFile(const char* name) {
        files.emplace_back(name);
        return &files.back();
    }
    void forget(const std::string& value) {
        if (!empty()) {
            byValue.erase(&value);
        }
    }
    // Forgets the origins of every key of `keys`; free when none is kept.
    void forgetAll(const KeyValueMap& keys) {
        if (empty()) {
            return;
        }
        for (const KeyValueMap::value_type& entry : keys) {
            byValue.erase(&entry.second);
        }
    }
    // Moves every origin of `from` here (its keys' nodes have moved into
    // this table's store); `from` is left empty.
    void take(Origins& from) {
        byValue.merge(from.byValue);
        files.splice(files.end(), from.files);
        from.clear();
    }
};

// Where the loader records the origin of each key it sets, all of them of
// one file; a null table records nothing.
struct OriginSink {
    Origins* table = nullptr;
    const std::string* file = nullptr;
};

struct StoreState : SectionMap {
    StoreState() = default;
    // Copies the sections and the origins, which then point into the copy.
    StoreState(const StoreState& other);
    StoreState& operator=(const StoreState&) = delete;

    bool trackOrigins = false;
    // Empty whenever trackOrigins is false.
    Origins origins;

    // A sink for the keys of the file `name` loaded into a map aside,
    // whose origins go to `table`: null when origins are not tracked.
    OriginSink sinkFor(Origins& table, const char* name) const {
        OriginSink sink;
        if (trackOrigins) {
            sink.table = &table;
            sink.file = table.addFile(name);
        }
        return sink;
    }
};

inline StoreState& State(SectionMap* sections) {
    return static_cast<StoreState&>(*sections);
}

}  // namespace conf
}  // namespace KOVAUtils

#endif
