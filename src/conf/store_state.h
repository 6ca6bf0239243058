// SPDX-License-Identifier: Apache-2.0
// What a ConfParser holds beyond its sections: whether it tracks where
// each key was set, and those origins. The object ConfParser::sections_
// points at is always a StoreState, so the class keeps its one pointer
// member; only the sources of the store reach the rest, by State().
#ifndef KOVAUTILS_SRC_CONF_STORE_STATE_H
#define KOVAUTILS_SRC_CONF_STORE_STATE_H

#include "kovautils/conf.h"
#include "origins.h"

#include <string>

namespace KOVAUtils {
namespace conf {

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
