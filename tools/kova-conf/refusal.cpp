// SPDX-License-Identifier: Apache-2.0
// Why a changing command refuses what it was asked to write, by the tool's
// own rules: bytes that the library reads back as they were written but
// that other readers, or a caller who typed them, would take otherwise.
// Every rule of the file format is the library's: a store that would not
// read back is refused by the save, whose message names the key and the
// rule it breaks. Checked before the store is changed.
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

std::string CarriageReturnIn(const std::string& what, const std::string& text) {
    if (text.find('\r') == std::string::npos) return std::string();
    return what + " holds a CR byte, which other readers of the file take for the end of a line";
}

std::string OuterBlankIn(const std::string& what, const std::string& text) {
    if (!HasOuterBlank(text)) return std::string();
    return what + " begins or ends with a space, tab, CR or LF, which reading the file drops";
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

std::string OuterBlankRefusal(const std::string& key, const std::string& value) {
    const std::string keyName = "the key " + JsonQuote(key);
    std::string why = OuterBlankIn(keyName, key);
    if (!why.empty()) return why;
    return OuterBlankIn("the value " + JsonQuote(value) + " of " + keyName, value);
}

}  // namespace kovaconf
