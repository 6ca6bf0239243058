// SPDX-License-Identifier: Apache-2.0
// A deliberately naive model of the configuration text format, written
// independently of the library so that the fuzz targets and the fault tests
// can tell a wrong result from a merely surprising one. It favours
// obviousness over speed: every rule is one visible step.
#ifndef KOVAUTILS_TESTS_SUPPORT_CONF_REFERENCE_H
#define KOVAUTILS_TESTS_SUPPORT_CONF_REFERENCE_H

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kovautils/conf.h"

namespace kova_reference {

typedef std::map<std::string, std::map<std::string, std::string> > Store;

inline bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

inline std::string Trim(const std::string& text) {
    std::string::size_type begin = 0;
    std::string::size_type end = text.size();
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// The section name of a trimmed line, or empty when it is no header.
inline std::string HeaderName(const std::string& trimmed) {
    if (trimmed.size() >= 3 && trimmed.front() == '[' && trimmed.back() == ']') {
        return trimmed.substr(1, trimmed.size() - 2);
    }
    return std::string();
}

inline bool SplitKeyValue(const std::string& trimmed, std::string& key, std::string& value) {
    const std::string::size_type eq = trimmed.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    std::string k = Trim(trimmed.substr(0, eq));
    if (k.empty()) {
        return false;
    }
    key = k;
    value = Trim(trimmed.substr(eq + 1));
    return true;
}

// Reads `text` as a configuration file: whole lines split at LF, a NUL byte
// ending the text of its line. On a format error `out` is left empty.
inline bool ParseConfigText(const std::string& text, Store& out) {
    out.clear();
    std::string current;
    std::string::size_type pos = 0;
    while (pos < text.size()) {
        std::string::size_type lf = text.find('\n', pos);
        std::string::size_type stop = lf == std::string::npos ? text.size() : lf;
        std::string line = text.substr(pos, stop - pos);
        pos = lf == std::string::npos ? text.size() : lf + 1;
        std::string::size_type nul = line.find('\0');
        if (nul != std::string::npos) {
            line.resize(nul);
        }
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        std::string name = HeaderName(line);
        if (!name.empty()) {
            if (out.count(name) != 0) {
                out.clear();
                return false;
            }
            out[name];
            current = name;
            continue;
        }
        std::string key;
        std::string value;
        if (!SplitKeyValue(line, key, value)) {
            continue;
        }
        if (current.empty()) {
            out.clear();
            return false;
        }
        out[current][key] = value;
    }
    return true;
}

inline std::string WriteConfigText(const Store& store) {
    std::string text;
    for (const auto& section : store) {
        text += "[" + section.first + "]\n";
        for (const auto& entry : section.second) {
            text += entry.first + "=" + entry.second + "\n";
        }
    }
    return text;
}

inline bool HasLineBreaker(const std::string& text) {
    return text.find('\n') != std::string::npos || text.find('\0') != std::string::npos;
}

// Whether a save must refuse the store: the literal refusal rules.
inline bool SaveMustRefuse(const Store& store) {
    for (const auto& section : store) {
        if (section.first.empty() || HasLineBreaker(section.first)) {
            return true;
        }
        for (const auto& entry : section.second) {
            const std::string& key = entry.first;
            const std::string& value = entry.second;
            if (HasLineBreaker(key) || HasLineBreaker(value) || key.empty() ||
                key.find('=') != std::string::npos || key[0] == '#' || key[0] == ';') {
                return true;
            }
            if (key[0] == '[' && !value.empty() && value.back() == ']') {
                return true;
            }
        }
    }
    return false;
}

// A store whose written text reads back byte for byte: no blanks at the ends
// of keys or values, and nothing that trimming could turn into a header or a
// comment.
inline bool IsCanonical(const Store& store) {
    for (const auto& section : store) {
        for (const auto& entry : section.second) {
            if (Trim(entry.first) != entry.first || Trim(entry.second) != entry.second) {
                return false;
            }
        }
    }
    return true;
}

inline Store Snapshot(KOVAUtils::ConfParser& parser) {
    Store store;
    for (const std::string& section : parser.enumSections()) {
        auto& keys = store[section];
        for (const std::string& key : parser.enumSectionKeys(section)) {
            std::string value;
            if (parser.getValue(section, key, value)) {
                keys[key] = value;
            } else {
                keys[key] = "<getValue failed on a listed key>";
            }
        }
    }
    return store;
}

// saveFile(FILE*) into memory; false when the save refused or failed.
inline bool SaveToString(KOVAUtils::ConfParser& parser, std::string& text) {
    char* buffer = nullptr;
    size_t length = 0;
    FILE* stream = open_memstream(&buffer, &length);
    if (stream == nullptr) {
        abort();
    }
    const bool saved = parser.saveFile(stream);
    fclose(stream);
    text.assign(buffer, length);
    free(buffer);
    return saved;
}

}  // namespace kova_reference

#endif
