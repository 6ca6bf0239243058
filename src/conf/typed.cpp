// SPDX-License-Identifier: Apache-2.0
// Stored values read as booleans, numbers, sizes and durations. Each form
// is parsed here from the stored bytes, in place, whatever the process's
// locale.
#include "conf_internal.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>
#include <string_view>

namespace KOVAUtils {
namespace {

typedef unsigned long long Unsigned;

// Only `text` is folded, so `word` must be given in lower case. Folding covers just A to Z, which
// keeps the result free of the locale.
bool EqualsIgnoringCase(std::string_view text, const char* word) {
    const size_t size = strlen(word);
    if (text.size() != size) {
        return false;
    }
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[i]) {
            return false;
        }
    }
    return true;
}

// The whole text must be one of the words: "On" is true, while "2" or an empty text returns false
// and leaves `out` alone.
bool ParseBool(std::string_view text, bool& out) {
    static const char* const kTrue[] = {"1", "yes", "true", "on"};
    static const char* const kFalse[] = {"0", "no", "false", "off"};
    for (size_t i = 0; i < 4; ++i) {
        if (EqualsIgnoringCase(text, kTrue[i])) {
            out = true;
            return true;
        }
        if (EqualsIgnoringCase(text, kFalse[i])) {
            out = false;
            return true;
        }
    }
    return false;
}

// Takes an optional sign, then decimal digits or "0x" and hex digits: "-0x10" gives -16. A leading
// zero does not mean octal, so "010" is 10.
bool ParseInteger(std::string_view text, long long& out) {
    const char* at = text.data();
    const char* const end = at + text.size();
    const bool negative = at < end && *at == '-';
    if (at < end && (*at == '-' || *at == '+')) {
        ++at;
    }
    int base = 10;
    // At least one character must follow the prefix. A bare "0x" is read as decimal, stops at the
    // 'x' and is rejected below.
    if (end - at > 2 && at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        base = 16;
        at += 2;
    }
    // from_chars takes no sign of its own here: the magnitude is read
    // unsigned and checked against the range of each sign.
    Unsigned magnitude = 0;
    const std::from_chars_result read = std::from_chars(at, end, magnitude, base);
    // The three tests refuse a text with no digits after the sign, a magnitude beyond 64 bits, and
    // trailing characters as in "12k".
    if (at == end || read.ec != std::errc() || read.ptr != end) {
        return false;
    }
    // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
    // sign.
    const Unsigned limit = static_cast<Unsigned>(LLONG_MAX) + (negative ? 1 : 0);
    if (magnitude > limit) {
        return false;
    }
    // Negating while still unsigned wraps instead of overflowing, so the lowest long long, whose
    // magnitude has no positive counterpart, comes out right.
    out = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
    return true;
}

bool ParseDouble(std::string_view text, double& out) {
    const char* at = text.data();
    const char* const end = at + text.size();
    const bool negative = at < end && *at == '-';
    if (at < end && (*at == '-' || *at == '+')) {
        ++at;
    }
    // Remembers the place before any "0x", because strtod_l below needs the prefix to read hex,
    // whereas from_chars must be given the digits without it.
    const char* const unsignedPart = at;
    std::chars_format format = std::chars_format::general;
    if (end - at > 2 && at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        format = std::chars_format::hex;
        at += 2;
    }
    // A second sign, or one after "0x", is no number.
    if (at == end || *at == '-' || *at == '+') {
        return false;
    }
    double value = 0;
    const std::from_chars_result read = std::from_chars(at, end, value, format);
    // Out of range is let through here since the syntax was still good; from_chars leaves `value`
    // unset then, and the code below works it out.
    if (read.ptr != end || (read.ec != std::errc() && read.ec != std::errc::result_out_of_range)) {
        return false;
    }
    if (read.ec == std::errc::result_out_of_range) {
        // Too large is no finite number; too small is, as strtod gives it
        // (read in the C locale, which the syntax checked above is).
        const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (c == static_cast<locale_t>(0)) {
            return false;
        }
        // The copy supplies the terminating NUL that strtod_l needs and a view lacks. "1e400"
        // becomes infinity and is refused below; "1e-400" underflows to a finite result and is
        // accepted.
        value = strtod_l(std::string(unsignedPart, end).c_str(), nullptr, c);
        freelocale(c);
    }
    // Also refuses "inf" and "nan", which from_chars reads as valid numbers.
    if (!std::isfinite(value)) {
        return false;
    }
    out = negative ? -value : value;
    return true;
}

// A decimal number at `at`: its digits before and after a '.', at least
// one in all. Advances `at` past it.
struct Decimal {
    // Both views point into the scanned text and hold digits only, which Scale relies on when it
    // subtracts '0'.
    std::string_view whole;
    std::string_view fraction;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// "5", "5." and ".5" all pass, a lone "." does not. `at` may have moved even when the result is
// false.
bool ScanDecimal(const char*& at, const char* end, Decimal& number) {
    const char* const start = at;
    while (at < end && IsDigit(*at)) {
        ++at;
    }
    number.whole = std::string_view(start, static_cast<size_t>(at - start));
    number.fraction = std::string_view();
    if (at < end && *at == '.') {
        const char* const fraction = ++at;
        while (at < end && IsDigit(*at)) {
            ++at;
        }
        number.fraction = std::string_view(fraction, static_cast<size_t>(at - fraction));
    }
    return !number.whole.empty() || !number.fraction.empty();
}

// number * unit, rounded down, into `out`; false when it overflows. The
// fraction is scaled digit by digit from the last one, exactly: each step
// stays below 10 * unit, so `unit` must be below 2^64 / 10.
bool Scale(const Decimal& number, Unsigned unit, Unsigned& out) {
    // Stays 0 when there are no whole digits, as in ".5".
    Unsigned whole = 0;
    for (const char digit : number.whole) {
        if (__builtin_mul_overflow(whole, Unsigned{10}, &whole) ||
            __builtin_add_overflow(whole, static_cast<Unsigned>(digit - '0'), &whole)) {
            return false;
        }
    }
    Unsigned fraction = 0;
    for (size_t i = number.fraction.size(); i-- > 0;) {
        // For "1.25" with unit 1024, the 5 gives 5 * 1024 / 10 = 512, then the 2 gives (2048 +
        // 512) / 10 = 256, so the result is 1024 + 256 = 1280.
        fraction = (static_cast<Unsigned>(number.fraction[i] - '0') * unit + fraction) / 10;
    }
    // The product must be in `out` before the fraction is added to it. `out` may have been written
    // even when this returns false.
    return !__builtin_mul_overflow(whole, unit, &out) &&
           !__builtin_add_overflow(out, fraction, &out);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Reads a number, optional blanks and an optional unit. K, KB and KiB all mean 1024, so "1.5K" is
// 1536; without a letter, or with B alone, the number counts bytes.
bool ParseSize(std::string_view text, Unsigned& bytes) {
    static const char kUnits[] = "KMGTPE";
    const char* at = text.data();
    const char* const end = at + text.size();
    Decimal number;
    if (!ScanDecimal(at, end, number)) {
        return false;
    }
    while (at < end && IsBlank(*at)) {
        ++at;
    }
    Unsigned unit = 1;
    if (at < end) {
        // strchr also finds the terminating NUL of kUnits, so a NUL in the text would pass for a
        // seventh unit and shift by 70 bits without this test.
        const char* const found = *at != '\0' ? strchr(kUnits, *at) : nullptr;
        if (found != nullptr) {
            // K, at index 0, shifts by 10 bits, M by 20, and so on up to E with 60.
            unit = Unsigned{1} << (10 * (found - kUnits + 1));
            ++at;
            if (at < end && *at == 'i') {
                ++at;
                // An 'i' is accepted only with a 'B' behind it: "10Ki" is refused. The 'B' itself
                // is consumed by the test after this block.
                if (at == end || *at != 'B') {
                    return false;
                }
            }
        }
        if (at < end && *at == 'B') {
            ++at;
        }
    }
    if (at != end) {
        return false;
    }
    // 2^60 (E) is below 2^64 / 10: Scale's steps cannot overflow.
    return Scale(number, unit, bytes);
}

// Adds up number and unit pairs in any order, with or without blanks: "1h 30min" and "1h30min"
// both give 5400000000. A number without a unit counts seconds, so "1.5" is 1500000.
bool ParseDuration(std::string_view text, Unsigned& microseconds) {
    static const struct {
        const char* name;
        Unsigned micros;
    } kUnits[] = {{"us", 1},         {"ms", 1000},      {"s", 1000000},     {"sec", 1000000},
                  {"min", 60000000}, {"h", 3600000000}, {"d", 86400000000}, {"w", 604800000000}};
    const char* at = text.data();
    const char* const end = at + text.size();
    Unsigned total = 0;
    bool any = false;
    for (;;) {
        while (at < end && IsBlank(*at)) {
            ++at;
        }
        if (at == end) {
            // `any` tells a text of nothing but blanks, which is refused, from one that adds up to
            // zero, such as "0".
            if (any) {
                microseconds = total;
            }
            return any;
        }
        Decimal number;
        if (!ScanDecimal(at, end, number)) {
            return false;
        }
        while (at < end && IsBlank(*at)) {
            ++at;
        }
        const char* const name = at;
        // The longest run of lower-case letters is taken as the name, so "min" is never read as a
        // shorter unit. A capital ends the run and then fails as the start of the next number.
        while (at < end && *at >= 'a' && *at <= 'z') {
            ++at;
        }
        const std::string_view unitName(name, static_cast<size_t>(at - name));
        // Zero marks an unknown name, which no table entry can be mistaken for as none has zero
        // microseconds.
        Unsigned unit = unitName.empty() ? 1000000 : 0;
        for (const auto& known : kUnits) {
            if (unitName == known.name) {
                unit = known.micros;
            }
        }
        Unsigned part;
        // The order matters: `part` is set by Scale before it is added. The largest unit, a week,
        // is far below the 2^64 / 10 that Scale requires.
        if (unit == 0 || !Scale(number, unit, part) ||
            __builtin_add_overflow(total, part, &total)) {
            return false;
        }
        any = true;
    }
}

// The stored value of section/key, or null.
const std::string* StoredValue(SectionMap& sections, const std::string& section,
                               const std::string& key) {
    // The pointer leads into the store itself, so it must not be kept past a change to that entry.
    KeyValueMap::iterator entry;
    return conf::FindSectionKey(sections, section, key, entry) ? &entry->second : nullptr;
}

// Shared by the typed readers: `parse` fills a local value, so `out` changes only on kFound and a
// caller can preset it with a default.
template <class Value, class Parse>
ValueStatus ReadAs(SectionMap& sections, const std::string& section, const std::string& key,
                   Value& out, Parse parse) {
    const std::string* const stored = StoredValue(sections, section, key);
    if (stored == nullptr) {
        return ValueStatus::kMissing;
    }
    Value value;
    if (!parse(std::string_view(*stored), value)) {
        return ValueStatus::kInvalid;
    }
    out = value;
    return ValueStatus::kFound;
}

}  // namespace

ValueStatus ConfParser::readBool(const std::string& section, const std::string& key, bool& out) {
    return ReadAs(*sections_, section, key, out, ParseBool);
}

ValueStatus ConfParser::readInteger(const std::string& section, const std::string& key,
                                    long long& out) {
    return ReadAs(*sections_, section, key, out, ParseInteger);
}

ValueStatus ConfParser::readDouble(const std::string& section, const std::string& key,
                                   double& out) {
    return ReadAs(*sections_, section, key, out, ParseDouble);
}

ValueStatus ConfParser::readSize(const std::string& section, const std::string& key,
                                 unsigned long long& bytes) {
    return ReadAs(*sections_, section, key, bytes, ParseSize);
}

ValueStatus ConfParser::readDuration(const std::string& section, const std::string& key,
                                     unsigned long long& microseconds) {
    return ReadAs(*sections_, section, key, microseconds, ParseDuration);
}

// A missing key and an unreadable value both give `def`, because readBool leaves `value` alone in
// either case; call readBool to tell them apart.
bool ConfParser::getBool(const std::string& section, const std::string& key, bool def) {
    bool value = def;
    readBool(section, key, value);
    return value;
}

}  // namespace KOVAUtils
