// SPDX-License-Identifier: Apache-2.0
// Values read as booleans, numbers, sizes and durations, from a store or
// from any text: each form is parsed here, in place, whatever the process's
// locale, and the typed readers take the free parsers' verdict.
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

bool BoolText(std::string_view text, bool& out) {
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

bool IntegerText(std::string_view text, long long& out) {
    const char* at = text.data();
    const char* const end = at + text.size();
    const bool negative = at < end && *at == '-';
    if (at < end && (*at == '-' || *at == '+')) {
        ++at;
    }
    int base = 10;
    if (end - at > 2 && at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        base = 16;
        at += 2;
    }
    // from_chars takes no sign of its own here: the magnitude is read
    // unsigned and checked against the range of each sign.
    Unsigned magnitude = 0;
    const std::from_chars_result read = std::from_chars(at, end, magnitude, base);
    if (at == end || read.ec != std::errc() || read.ptr != end) {
        return false;
    }
    const Unsigned limit = static_cast<Unsigned>(LLONG_MAX) + (negative ? 1 : 0);
    if (magnitude > limit) {
        return false;
    }
    out = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
    return true;
}

bool DoubleText(std::string_view text, double& out) {
    const char* at = text.data();
    const char* const end = at + text.size();
    const bool negative = at < end && *at == '-';
    if (at < end && (*at == '-' || *at == '+')) {
        ++at;
    }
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
        value = strtod_l(std::string(unsignedPart, end).c_str(), nullptr, c);
        freelocale(c);
    }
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

bool SizeText(std::string_view text, Unsigned& bytes) {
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
        const char* const found = *at != '\0' ? strchr(kUnits, *at) : nullptr;
        if (found != nullptr) {
            unit = Unsigned{1} << (10 * (found - kUnits + 1));
            ++at;
            if (at < end && *at == 'i') {
                ++at;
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

// The units of a duration and their length in microseconds.
struct DurationUnit {
    const char* name;
    Unsigned micros;
};

constexpr Unsigned kSecond = 1000000;
constexpr DurationUnit kDurationUnits[] = {
    {"us", 1},
    {"usec", 1},
    {"ms", 1000},
    {"msec", 1000},
    {"s", kSecond},
    {"sec", kSecond},
    {"second", kSecond},
    {"seconds", kSecond},
    {"m", 60 * kSecond},
    {"min", 60 * kSecond},
    {"minute", 60 * kSecond},
    {"minutes", 60 * kSecond},
    {"h", 3600 * kSecond},
    {"hr", 3600 * kSecond},
    {"hour", 3600 * kSecond},
    {"hours", 3600 * kSecond},
    {"d", 86400 * kSecond},
    {"day", 86400 * kSecond},
    {"days", 86400 * kSecond},
    {"w", 604800 * kSecond},
    {"week", 604800 * kSecond},
    {"weeks", 604800 * kSecond},
};

// The length of the unit `name` in microseconds; 0 for no unit.
Unsigned DurationUnitLength(std::string_view name) {
    for (const DurationUnit& unit : kDurationUnits) {
        if (name == unit.name) {
            return unit.micros;
        }
    }
    return 0;
}

// A number of a duration: digits, optionally a '.' and more digits.
bool ScanDurationNumber(const char*& at, const char* end, Decimal& number) {
    const char* const start = at;
    if (!ScanDecimal(at, end, number) || number.whole.empty()) {
        at = start;
        return false;
    }
    // "5." has a point without digits after it.
    return number.fraction.data() == nullptr || !number.fraction.empty();
}

// Parts of a number and a unit, together ("1m30s") or apart ("1h 30min");
// a number without a unit only when it is the whole text (seconds).
bool DurationText(std::string_view text, Unsigned& microseconds) {
    const char* at = text.data();
    const char* const end = at + text.size();
    Unsigned total = 0;
    size_t parts = 0;
    bool bare = false;
    for (;;) {
        while (at < end && IsBlank(*at)) {
            ++at;
        }
        if (at == end) {
            if (parts == 0) {
                return false;
            }
            microseconds = total;
            return true;
        }
        Decimal number;
        if (bare || !ScanDurationNumber(at, end, number)) {
            return false;
        }
        while (at < end && IsBlank(*at)) {
            ++at;
        }
        const char* const name = at;
        while (at < end && ((*at >= 'a' && *at <= 'z') || (*at >= 'A' && *at <= 'Z'))) {
            ++at;
        }
        Unsigned unit = kSecond;
        if (at == name) {
            // No unit: seconds, and nothing may follow or come before.
            bare = true;
            if (parts > 0) {
                return false;
            }
        } else if ((unit = DurationUnitLength(
                        std::string_view(name, static_cast<size_t>(at - name)))) == 0) {
            return false;
        }
        Unsigned part;
        if (!Scale(number, unit, part) || __builtin_add_overflow(total, part, &total)) {
            return false;
        }
        ++parts;
    }
}

// A parser's verdict as a reader's status; `out` written only on kFound.
template <class Value, class Parse>
ValueStatus ParseInto(std::string_view text, Value& out, Parse parse) {
    Value value;
    if (!parse(text, value)) {
        return ValueStatus::kInvalid;
    }
    out = value;
    return ValueStatus::kFound;
}

template <class Value, class Parse>
ValueStatus ReadAs(SectionMap& sections, const std::string& section, const std::string& key,
                   Value& out, Parse parse) {
    KeyValueMap::iterator entry;
    if (!conf::FindSectionKey(sections, section, key, entry)) {
        return ValueStatus::kMissing;
    }
    return parse(entry->second, out);
}

}  // namespace

ValueStatus ParseBool(const std::string& text, bool& out) {
    return ParseInto(text, out, BoolText);
}

ValueStatus ParseInteger(const std::string& text, long long& out) {
    return ParseInto(text, out, IntegerText);
}

ValueStatus ParseSize(const std::string& text, unsigned long long& bytes) {
    return ParseInto(text, bytes, SizeText);
}

ValueStatus ParseDuration(const std::string& text, unsigned long long& microseconds) {
    return ParseInto(text, microseconds, DurationText);
}

ValueStatus ConfParser::readBool(const std::string& section, const std::string& key, bool& out) {
    return ReadAs(*sections_, section, key, out, ParseBool);
}

ValueStatus ConfParser::readInteger(const std::string& section, const std::string& key,
                                    long long& out) {
    return ReadAs(*sections_, section, key, out, ParseInteger);
}

ValueStatus ConfParser::readInteger(const std::string& section, const std::string& key,
                                    long long& out, long long min, long long max) {
    long long value;
    const ValueStatus status = readInteger(section, key, value);
    if (status != ValueStatus::kFound) {
        return status;
    }
    if (value < min || value > max) {
        return ValueStatus::kInvalid;
    }
    out = value;
    return ValueStatus::kFound;
}

ValueStatus ConfParser::readDouble(const std::string& section, const std::string& key,
                                   double& out) {
    return ReadAs(*sections_, section, key, out, [](const std::string& text, double& value) {
        return ParseInto(text, value, DoubleText);
    });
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
