// SPDX-License-Identifier: Apache-2.0
// Whether written configuration text reads back as what it was written
// from. The written line is classified as the loader would classify it and
// the result compared, so that a saved file reads back by construction.
#ifndef KOVAUTILS_SRC_CONF_READBACK_H
#define KOVAUTILS_SRC_CONF_READBACK_H

#include "kovautils/conf.h"

#include <string>
#include <string_view>

namespace KOVAUtils {
namespace conf {

// `line` (without its LF) is a header line naming exactly `name`.
bool HeaderReadsBack(std::string_view line, const std::string& name);

// `line` (without its LF) is a key/value line of `key` and `value`, apart
// from blanks at their ends, which reading trims by design.
bool EntryReadsBack(std::string_view line, const std::string& key, const std::string& value);

}  // namespace conf
}  // namespace KOVAUtils

#endif
