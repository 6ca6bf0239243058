// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the sources of the configuration store. Hidden like
// every internal, so the library exports none of it.
#ifndef KOVAUTILS_SRC_CONF_INTERNAL_H
#define KOVAUTILS_SRC_CONF_INTERNAL_H

#include "kovautils/conf.h"

#include <string>

namespace KOVAUtils {
namespace conf {

// The two-level lookup behind getValue and setValue; never inserts.
inline bool FindSectionKey(SectionMap& sections, const std::string& section, const std::string& key,
                           KeyValueMap::iterator& entry) {
    const SectionMap::iterator found = sections.find(section);
    if (found == sections.end()) {
        return false;
    }
    const KeyValueMap::iterator item = found->second.find(key);
    if (item == found->second.end()) {
        return false;
    }
    entry = item;
    return true;
}

}  // namespace conf
}  // namespace KOVAUtils

#endif
