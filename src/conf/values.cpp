// SPDX-License-Identifier: Apache-2.0
#include "conf_internal.h"
#include "store_state.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace KOVAUtils {

// The result starts out as def, so def is what the caller gets whenever getValue leaves it
// unwritten.
std::string ConfParser::getString(const std::string& section, const std::string& key,
                                  const std::string& def) {
    std::string result(def);
    getValue(section, key, result);
    return result;
}

// The default covers only a failed lookup: a value with no leading number yields 0, and "12abc"
// yields 12, because strtol stops at the first byte that does not fit.
int ConfParser::getInt(const std::string& section, const std::string& key, int def) {
    std::string text;
    if (!getValue(section, key, text)) {
        return def;
    }
    // strtol yields a long, wider than int here; clamp instead of wrapping.
    const long number = strtol(text.c_str(), nullptr, 10);
    if (number > INT_MAX) {
        return INT_MAX;
    }
    if (number < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(number);
}

// Splits on any single byte of separators and drops empty pieces: ",a,,b" with "," gives "a" and
// "b". A missing key reads as empty text, so out ends up empty and the result is false.
bool ConfParser::getOptions(const std::string& section, const std::string& key,
                            const std::string& separators, std::vector<std::string>& out) {
    const std::string value = getString(section, key, std::string());
    out.clear();
    const char* const set = separators.data();
    const std::string::size_type width = separators.size();
    // The explicit width lets a NUL byte count as a separator too.
    std::string::size_type start = value.find_first_not_of(set, 0, width);
    while (start != std::string::npos) {
        std::string::size_type stop = value.find_first_of(set, start, width);
        // The last piece has no separator after it and runs to the end of the value.
        if (stop == std::string::npos) {
            stop = value.size();
        }
        out.push_back(value.substr(start, stop - start));
        start = value.find_first_not_of(set, stop, width);
    }
    return !out.empty();
}

// An existing key is overwritten whatever createIfMissing says; the flag matters only for a
// missing one, which is otherwise silently left out.
void ConfParser::setValue(const std::string& section, const std::string& key,
                          const std::string& value, bool createIfMissing) {
    KeyValueMap::iterator entry;
    if (conf::FindSectionKey(*sections_, section, key, entry)) {
        // The value is the caller's now, from no file.
        conf::State(sections_).origins.forget(entry->second);
        entry->second = value;
        return;
    }
    // Indexing also creates the section when it is missing.
    if (createIfMissing) {
        (*sections_)[section][key] = value;
    }
}

void ConfParser::setValue(const std::string& section, const std::string& key, int value,
                          bool createIfMissing) {
    char text[32];
    snprintf(text, sizeof text - 1, "%d", value);
    setValue(section, key, std::string(text), createIfMissing);
}

}  // namespace KOVAUtils
