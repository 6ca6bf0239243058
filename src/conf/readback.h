// SPDX-License-Identifier: Apache-2.0
// Whether written configuration text reads back as what it was written
// from, and if not, which rule of the format it breaks. The written line is
// classified as the loader would classify it and the result compared, so
// that a saved file reads back by construction.
#ifndef KOVAUTILS_SRC_CONF_READBACK_H
#define KOVAUTILS_SRC_CONF_READBACK_H

#include "kovautils/conf.h"

#include <string>
#include <string_view>

namespace KOVAUtils {
namespace conf {

// The rule that `line` (without its LF), written as the header of section
// `name`, breaks, in words that follow "the section name": null when it
// reads back as exactly that header.
const char* HeaderRule(std::string_view line, const std::string& name);

// The rule that `line` (without its LF), written for `key` and `value`,
// breaks, in words that follow the key's name ("holds '='..."): null when
// it reads back as that key and value, apart from blanks at their ends,
// which reading trims by design.
const char* EntryRule(std::string_view line, const std::string& key, const std::string& value);

inline bool HeaderReadsBack(std::string_view line, const std::string& name) {
    return HeaderRule(line, name) == nullptr;
}

inline bool EntryReadsBack(std::string_view line, const std::string& key,
                           const std::string& value) {
    return EntryRule(line, key, value) == nullptr;
}

}  // namespace conf
}  // namespace KOVAUtils

#endif
