// SPDX-License-Identifier: Apache-2.0
// Names of the generated configuration files, shared by the generator and
// every column, so that each one looks up exactly the keys that were written.
#ifndef KOVA_BENCH_CONF_NAMES_H
#define KOVA_BENCH_CONF_NAMES_H

#include <cstddef>
#include <cstdio>
#include <string>

constexpr const char* kConfKeys[] = {"name",  "path", "timeout",   "retries",
                                     "owner", "mode", "log_level", "description"};
constexpr size_t kConfKeyCount = sizeof kConfKeys / sizeof kConfKeys[0];

inline std::string confSectionName(size_t index) {
    char text[32];
    std::snprintf(text, sizeof text, "section-%06zu", index);
    return text;
}

#endif
