// SPDX-License-Identifier: Apache-2.0
// The library's configuration column: loadFromFile, getValue for every key,
// saveFile(path).
//
// Usage: conf_kova load|save FILE SECTIONS REPS [TARGET]

#include <kovautils/conf.h>

#include "conf_driver.h"

namespace {

class KovaColumn {
public:
    static constexpr bool kCanSave = true;
    KOVAUtils::ConfParser parser;
    std::string value;

    bool load(const char* path) { return parser.loadFromFile(path); }
    bool valueSize(const std::string& section, const std::string& key, size_t& size) {
        if (!parser.getValue(section, key, value)) return false;
        size = value.size();
        return true;
    }
    // Probed by name: a listing would allocate after the load and raise the
    // peak memory that the table reports.
    size_t sectionCount(size_t expected) {
        SectionNameCursor names;
        size_t count = 0;
        for (size_t i = 0; i < expected; ++i) count += parser.hasSection(names.at(i)) ? 1 : 0;
        return count;
    }
    bool save(const char* path) { return parser.saveFile(path); }
};

}  // namespace

int main(int argc, char** argv) {
    return runConfColumn<KovaColumn>(argc, argv);
}
