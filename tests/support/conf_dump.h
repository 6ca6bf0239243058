// SPDX-License-Identifier: Apache-2.0
// A store on one line, "[s] a=1 k=v[t]", from its listings alone: a short
// expectation for tests that compare whole stores.
#ifndef KOVAUTILS_TESTS_SUPPORT_CONF_DUMP_H
#define KOVAUTILS_TESTS_SUPPORT_CONF_DUMP_H

#include <string>

#include "kovautils/conf.h"

namespace kova_test {

inline std::string OneLineDump(KOVAUtils::ConfParser& conf) {
    std::string text;
    for (const std::string& section : conf.enumSections()) {
        text += "[" + section + "]";
        for (const std::string& key : conf.enumSectionKeys(section)) {
            text += " " + key + "=" + conf.getString(section, key, "");
        }
    }
    return text;
}

}  // namespace kova_test

#endif
