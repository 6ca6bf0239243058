// SPDX-License-Identifier: Apache-2.0
// Why a changing command refuses what it was asked to write: the one rule
// of the file format that the section, key or value breaks, so that the
// message names it instead of listing every rule. Checked before the store
// is changed; the save checks the whole edit again.
#include <string>

#include "kova_conf.h"

namespace kovaconf {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool HasOuterBlank(const std::string& text) {
    return !text.empty() && (IsBlank(text.front()) || IsBlank(text.back()));
}

// The rule that any part of a line breaks: a line end or a NUL inside, or
// (with `trimmed`) blanks at its ends, which reading drops.
std::string PartRefusal(const std::string& what, const std::string& text, bool trimmed) {
    if (text.find('\n') != std::string::npos) return what + " holds a newline";
    if (text.find('\0') != std::string::npos) return what + " holds a NUL byte";
    if (trimmed && HasOuterBlank(text)) {
        return what + " begins or ends with a space, tab, CR or LF, which reading the file drops";
    }
    return std::string();
}

std::string CarriageReturnIn(const std::string& what, const std::string& text) {
    if (text.find('\r') == std::string::npos) return std::string();
    return what + " holds a CR byte, which other readers of the file take for the end of a line";
}

}  // namespace

std::string CarriageReturnRefusal(const std::string& section, const std::string& key,
                                  const std::string& value) {
    std::string why = CarriageReturnIn("the section name " + JsonQuote(section), section);
    if (why.empty()) why = CarriageReturnIn("the key " + JsonQuote(key), key);
    if (why.empty()) {
        why = CarriageReturnIn("the value " + JsonQuote(value) + " of the key " + JsonQuote(key),
                               value);
    }
    return why;
}

std::string SectionRefusal(const std::string& section) {
    if (section.empty()) return "the section name is empty";
    return PartRefusal("the section name " + JsonQuote(section), section, false);
}

std::string EntryRefusal(const std::string& section, const std::string& key,
                         const std::string& value) {
    std::string why = SectionRefusal(section);
    if (!why.empty()) return why;
    const std::string keyName = "the key " + JsonQuote(key);
    if (key.empty()) return "the key is empty";
    why = PartRefusal(keyName, key, true);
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
    return PartRefusal("the value " + JsonQuote(value) + " of " + keyName, value, true);
}

}  // namespace kovaconf
