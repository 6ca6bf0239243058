// SPDX-License-Identifier: Apache-2.0
// JSON output of a store.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "kova_conf.h"

namespace kovaconf {
namespace {

// Renders a store as indented JSON text, taking sections and keys in the order the store lists
// them. StoreToJson passes each section name, key and value through JsonQuote, which walks the
// bytes from left to right. At each position Utf8SequenceLength decides the path: a multi-byte
// sequence is copied whole, an ASCII byte goes through AppendAsciiByte, and a malformed byte
// becomes a numeric escape. The helpers append to the caller's string and keep no state between
// calls.
bool IsContinuation(unsigned char byte) {
    return byte >= 0x80 && byte <= 0xBF;
}

// Length of the well-formed UTF-8 sequence starting at `pos`, or 0 when the
// bytes there are not one: overlong forms, surrogates and code points above
// U+10FFFF are rejected, as a strict JSON reader would reject them.
size_t Utf8SequenceLength(const std::string& text, size_t pos) {
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    size_t length = 0;
    // Bounds for the second byte only; four lead bytes narrow them below. For example, ED A0 80
    // would encode a surrogate, and A0 is above the 9F limit, so the result is 0.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below: a sequence cut off by the end of the text counts as
    // malformed. The caller guarantees only that pos itself is inside the text.
    if (pos + length > text.size()) return 0;
    const unsigned char second = static_cast<unsigned char>(text[pos + 1]);
    if (second < secondLow || second > secondHigh) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (!IsContinuation(static_cast<unsigned char>(text[pos + i]))) return 0;
    }
    return length;
}

void AppendByteEscape(std::string& out, unsigned char byte) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", byte);
    out += escape;
}

void AppendAsciiByte(std::string& out, unsigned char byte) {
    switch (byte) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        break;
    }
    if (byte < 0x20) {
        AppendByteEscape(out, byte);
    } else {
        out += static_cast<char>(byte);
    }
}

}  // namespace

std::string JsonQuote(const std::string& bytes) {
    std::string out = "\"";
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t length = Utf8SequenceLength(bytes, pos);
        if (length == 0) {
            AppendByteEscape(out, static_cast<unsigned char>(bytes[pos]));
            ++pos;
        } else if (length == 1) {
            AppendAsciiByte(out, static_cast<unsigned char>(bytes[pos]));
            ++pos;
        } else {
            out.append(bytes, pos, length);
            pos += length;
        }
    }
    out += '"';
    return out;
}

std::string StoreToJson(KOVAUtils::ConfParser& store) {
    const std::vector<std::string> sections = store.enumSections();
    if (sections.empty()) return "{}\n";
    std::string out = "{\n";
    for (size_t i = 0; i < sections.size(); ++i) {
        const std::string& section = sections[i];
        const std::vector<std::string> keys = store.enumSectionKeys(section);
        out += "  " + JsonQuote(section) + ": {";
        std::string value;
        for (size_t k = 0; k < keys.size(); ++k) {
            store.getValue(section, keys[k], value);
            // The separator precedes each key, so no comma follows the last one, and a section
            // without keys closes on the same line as {}.
            out += k == 0 ? "\n" : ",\n";
            out += "    " + JsonQuote(keys[k]) + ": " + JsonQuote(value);
        }
        out += keys.empty() ? "}" : "\n  }";
        out += i + 1 < sections.size() ? ",\n" : "\n";
    }
    out += "}\n";
    return out;
}

}  // namespace kovaconf
