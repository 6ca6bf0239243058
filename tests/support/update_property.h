// SPDX-License-Identifier: Apache-2.0
// The property of an edit made by updateFile, stated on the naive model of
// the format: the new text loads as exactly the edited store, and every
// line of the old text that names no changed or removed key or section,
// and belongs to no such key's run (lines indented deeper, as other
// dialects continue a value), is still there, byte for byte and in order. Shared by the tests and
// the fuzz target.
#ifndef KOVAUTILS_TESTS_SUPPORT_UPDATE_PROPERTY_H
#define KOVAUTILS_TESTS_SUPPORT_UPDATE_PROPERTY_H

#include <string>
#include <vector>

#include "conf_reference.h"
#include "kovautils/conf.h"

namespace kova_reference {

// The kinds of edit the property is tried with: set an existing key, set
// or add a key, remove a key, empty, remove and create a section.
constexpr int kEditKinds = 6;

// Applies edit `kind` (0 to kEditKinds - 1); `value` is used by the sets.
inline void ApplyEdit(KOVAUtils::ConfParser& conf, int kind, const std::string& section,
                      const std::string& key, const std::string& value) {
    switch (kind) {
    case 0:
        conf.setValue(section, key, value, false);
        break;
    case 1:
        conf.setValue(section, key, value, true);
        break;
    case 2:
        conf.removeKey(section, key);
        break;
    case 3:
        conf.emptySection(section);
        break;
    case 4:
        conf.removeSection(section);
        break;
    default:
        conf.createSection(section);
        break;
    }
}

// The lines of a text, each with its LF when it had one.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type pos = 0;
    while (pos < text.size()) {
        const std::string::size_type lf = text.find('\n', pos);
        const std::string::size_type next = lf == std::string::npos ? text.size() : lf + 1;
        lines.push_back(text.substr(pos, next - pos));
        pos = next;
    }
    return lines;
}

// Empty when the property holds, otherwise what broke it. `before` is the
// store `original` loads as, `after` the store that was written.
inline std::string UpdatePropertyFault(const std::string& original, const Store& before,
                                       const Store& after, const std::string& updated) {
    Store reloaded;
    if (!ParseConfigText(updated, reloaded)) {
        return "the new text does not load";
    }
    if (reloaded != after) {
        return "the new text loads as another store";
    }
    const std::vector<std::string> oldLines = SplitLines(original);
    const std::vector<std::string> newLines = SplitLines(updated);
    // Other dialects continue a value on the lines indented deeper than its
    // key line, with the blank and comment lines among them; a header or a
    // line not indented deeper ends the run. The run's lines that are not
    // key lines go with their key; runOf[i] is the line of that key (or
    // npos).
    const size_t npos = static_cast<size_t>(-1);
    std::vector<std::string> texts;
    std::vector<size_t> runOf(oldLines.size(), npos);
    {
        bool open = false;
        size_t start = 0;
        size_t indentOfStart = 0;
        std::vector<size_t> blankOrComment;
        for (size_t i = 0; i < oldLines.size(); ++i) {
            const std::string& line = oldLines[i];
            const std::string cut = line.substr(0, line.find('\0'));
            const std::string text = Trim(cut);
            texts.push_back(text);
            std::string key;
            std::string value;
            const size_t indent = cut.find_first_not_of(" \t\r\n");
            if (text.empty() || text[0] == '#' || text[0] == ';') {
                if (open) blankOrComment.push_back(i);
                continue;
            }
            if (!HeaderName(text).empty()) {
                open = false;
                blankOrComment.clear();
                continue;
            }
            if (open && indent > indentOfStart) {
                for (const size_t among : blankOrComment) runOf[among] = start;
                runOf[i] = start;
            } else if (SplitKeyValue(text, key, value)) {
                open = true;
                start = i;
                indentOfStart = indent;
            } else {
                open = false;
            }
            blankOrComment.clear();
        }
    }
    std::string section;
    bool sectionGone = false;
    std::vector<bool> keyTouched(oldLines.size(), false);
    size_t at = 0;
    for (size_t i = 0; i < oldLines.size(); ++i) {
        const std::string& line = oldLines[i];
        const std::string& text = texts[i];
        const std::string name = HeaderName(text);
        std::string key;
        std::string value;
        if (!name.empty()) {
            section = name;
            sectionGone = after.count(name) == 0;
        }
        bool touched = sectionGone;
        const bool comment = text.empty() || text[0] == '#' || text[0] == ';';
        const bool keyLine = name.empty() && !comment && SplitKeyValue(text, key, value);
        if (keyLine) {
            const auto kept = after.find(section);
            const auto old = before.find(section);
            const bool removed = kept == after.end() || kept->second.count(key) == 0;
            const bool changed =
                !removed && old != before.end() && old->second.at(key) != kept->second.at(key);
            touched = touched || removed || changed;
            keyTouched[i] = touched;
        } else if (runOf[i] != npos) {
            touched = touched || keyTouched[runOf[i]];
        }
        if (touched) {
            continue;
        }
        // A last line without LF may have been given a line end.
        const bool last = i + 1 == oldLines.size() && line.back() != '\n';
        while (at < newLines.size() && newLines[at] != line &&
               !(last && (newLines[at] == line + "\n" || newLines[at] == line + "\r\n"))) {
            ++at;
        }
        if (at == newLines.size()) {
            return "untouched line " + std::to_string(i + 1) + " is gone or out of order";
        }
        ++at;
    }
    return std::string();
}

}  // namespace kova_reference

#endif
