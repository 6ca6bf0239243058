// SPDX-License-Identifier: Apache-2.0
// Why a changing command refuses what it was asked to write: the one rule
// of the file format that the section, key or value breaks, so that the
// message names it instead of listing every rule. Checked before the store
// is changed; the save checks the whole edit again.
#include <string>

#include "kova_conf.h"

namespace kovaconf {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool hasOuterBlank(const std::string& text) {
    return !text.empty() && (isBlank(text.front()) || isBlank(text.back()));
}

// The rule that any part of a line breaks: a line end or a NUL inside, or
// (with `trimmed`) blanks at its ends, which reading drops.
std::string partRefusal(const std::string& what, const std::string& text, bool trimmed) {
    if (text.find('\n') != std::string::npos) return what + " holds a newline";
    if (text.find('\0') != std::string::npos) return what + " holds a NUL byte";
    if (trimmed && hasOuterBlank(text)) {
        return what + " begins or ends with a space, tab, CR or LF, which reading the file drops";
    }
    return std::string();
}

std::string carriageReturnIn(const std::string& what, const std::string& text) {
    if (text.find('\r') == std::string::npos) return std::string();
    return what + " holds a CR byte, which other readers of the file take for the end of a line";
}

}  // namespace

std::string carriageReturnRefusal(const std::string& section, const std::string& key,
                                  const std::string& value) {
    std::string why = carriageReturnIn("the section name " + jsonQuote(section), section);
    if (why.empty()) why = carriageReturnIn("the key " + jsonQuote(key), key);
    if (why.empty()) {
        why = carriageReturnIn("the value " + jsonQuote(value) + " of the key " + jsonQuote(key),
                               value);
    }
    return why;
}

std::string sectionRefusal(const std::string& section) {
    if (section.empty()) return "the section name is empty";
    return partRefusal("the section name " + jsonQuote(section), section, false);
}

std::string entryRefusal(const std::string& section, const std::string& key,
                         const std::string& value) {
    std::string why = sectionRefusal(section);
    if (!why.empty()) return why;
    const std::string keyName = "the key " + jsonQuote(key);
    if (key.empty()) return "the key is empty";
    why = partRefusal(keyName, key, true);
    if (!why.empty()) return why;
    if (key.find('=') != std::string::npos) {
        return keyName + " holds '=', where reading would end the key";
    }
    if (key[0] == '#' || key[0] == ';') {
        return keyName + " starts with '" + key[0] + "', which makes its line a comment";
    }
    if (key[0] == '[' && !value.empty() && value.back() == ']') {
        return keyName +
               " starts with '[' and its value ends with ']', which makes the line a "
               "section header";
    }
    return partRefusal("the value " + jsonQuote(value) + " of " + keyName, value, true);
}

}  // namespace kovaconf
