// SPDX-License-Identifier: Apache-2.0
#include <kovautils/conf.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

using KOVAUtils::ConfParser;
using KOVAUtils::ValueStatus;

namespace {

const ValueStatus kFound = ValueStatus::kFound;
const ValueStatus kInvalid = ValueStatus::kInvalid;

// Stores `value` as s/k and reads it back with `read`; `out` starts at
// `untouched` so that an invalid value shows it was not written.
template <class Value, class Read>
ValueStatus ReadStored(const std::string& value, Value untouched, Value& out, Read read) {
    // A fresh store for every call, so no value from an earlier row can be read. The true argument
    // lets setValue create the missing section.
    ConfParser conf;
    conf.setValue("s", "k", value, true);
    out = untouched;
    // `read` is a pointer to a member function, so one helper serves every reader that takes
    // section, key and an output reference.
    return (conf.*read)("s", "k", out);
}

TEST(ConfTypedTest, Bool) {
    // Words match in any letter case but must be the whole value: " yes" and "yes " are invalid,
    // as is the abbreviation "y". For invalid rows the out column is only a filler.
    const struct {
        const char* value;
        ValueStatus status;
        bool out;
    } cases[] = {
        {"1", kFound, true},       {"yes", kFound, true},        {"TRUE", kFound, true},
        {"On", kFound, true},      {"0", kFound, false},         {"no", kFound, false},
        {"False", kFound, false},  {"OFF", kFound, false},       {"", kInvalid, false},
        {"y", kInvalid, false},    {"2", kInvalid, false},       {" yes", kInvalid, false},
        {"yes ", kInvalid, false}, {"enabled", kInvalid, false}, {"o", kInvalid, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.value + "'");
        bool out;
        // An invalid value leaves `out` as it was: start from the opposite.
        const bool untouched = !c.out;
        // For "yes" the variable starts as false and must become true; for "maybe"-like input such
        // as "enabled" it starts as true and must stay so.
        EXPECT_EQ(ReadStored(c.value, untouched, out, &ConfParser::readBool), c.status);
        EXPECT_EQ(out, c.status == kFound ? c.out : untouched);
        bool parsed = untouched;
        // The free function must agree with the reader in both status and output, so the two
        // cannot drift apart unnoticed.
        EXPECT_EQ(KOVAUtils::ParseBool(c.value, parsed), c.status);
        EXPECT_EQ(parsed, out);
    }
}

// readInteger without a range.
ValueStatus (ConfParser::*const kReadInteger)(const std::string&, const std::string&,
                                              long long&) = &ConfParser::readInteger;

TEST(ConfTypedTest, Integer) {
    // A leading zero does not mean octal ("010" is 10), while 0x after an optional sign means
    // hexadecimal. Both ends of long long are accepted and one step beyond is invalid. The minimum
    // is written as -9223372036854775807LL - 1 because 9223372036854775808 alone does not fit the
    // type.
    const struct {
        const char* value;
        ValueStatus status;
        long long out;
    } cases[] = {
        {"0", kFound, 0},
        {"42", kFound, 42},
        {"-15", kFound, -15},
        {"+8", kFound, 8},
        {"010", kFound, 10},
        {"0x1F", kFound, 31},
        {"-0X10", kFound, -16},
        {"9223372036854775807", kFound, 9223372036854775807LL},
        {"-9223372036854775808", kFound, -9223372036854775807LL - 1},
        {"0x7fffffffffffffff", kFound, 9223372036854775807LL},
        {"9223372036854775808", kInvalid, 0},
        {"-9223372036854775809", kInvalid, 0},
        {"99999999999999999999999", kInvalid, 0},
        {"", kInvalid, 0},
        {"-", kInvalid, 0},
        {"0x", kInvalid, 0},
        {"12abc", kInvalid, 0},
        {"1.5", kInvalid, 0},
        {" 1", kInvalid, 0},
        {"+-1", kInvalid, 0},
        {"0x-1", kInvalid, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.value + "'");
        long long out;
        EXPECT_EQ(ReadStored(c.value, 77LL, out, kReadInteger), c.status);
        // No row expects 77 as a parsed number, so finding it shows that an invalid value left the
        // output alone.
        EXPECT_EQ(out, c.status == kFound ? c.out : 77);
        long long parsed = 77;
        EXPECT_EQ(KOVAUtils::ParseInteger(c.value, parsed), c.status);
        EXPECT_EQ(parsed, out);
    }
}

// The range of readInteger(min, max) includes both ends; a number outside
// it is kInvalid and leaves `out` alone, as a missing key does.
TEST(ConfTypedTest, IntegerInRange) {
    // Rows sit on both ends of the range and one step outside. "-5" with equal ends is a range of
    // one number, and "x" shows that text which is no number gives kInvalid too.
    const struct {
        const char* value;
        long long min;
        long long max;
        ValueStatus status;
    } cases[] = {
        {"1", 1, 65535, kFound},       {"65535", 1, 65535, kFound}, {"0", 1, 65535, kInvalid},
        {"65536", 1, 65535, kInvalid}, {"-5", -5, -5, kFound},      {"x", 0, 9, kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ConfParser conf;
        conf.setValue("s", "k", c.value, true);
        long long out = 77;
        EXPECT_EQ(conf.readInteger("s", "k", out, c.min, c.max), c.status);
        // The expected number comes from the row's own text. stoll runs only for found rows; on
        // "x" it would throw.
        EXPECT_EQ(out, c.status == kFound ? std::stoll(c.value) : 77);
        // The key is absent, so the range plays no part and the status is kMissing, not kInvalid.
        EXPECT_EQ(conf.readInteger("s", "none", out, c.min, c.max), ValueStatus::kMissing);
    }
}

TEST(ConfTypedTest, DoubleInAnyLocale) {
    // Overflow and underflow differ: "1e400" is invalid, while "1e-400" is accepted as 0. "0x1p4"
    // is 1 times 2 to the 4th, 16. Infinity and nan are refused although strtod would read them.
    const struct {
        const char* value;
        ValueStatus status;
        double out;
    } cases[] = {
        {"0", kFound, 0},      {"2.5", kFound, 2.5},  {"-1e3", kFound, -1000}, {"+.5", kFound, 0.5},
        {"0x1p4", kFound, 16}, {"1e-400", kFound, 0}, {"1e400", kInvalid, 0},  {"inf", kInvalid, 0},
        {"nan", kInvalid, 0},  {"", kInvalid, 0},     {"1,5", kInvalid, 0},    {" 1", kInvalid, 0},
        {"1e", kInvalid, 0},   {"--1", kInvalid, 0},  {"1.5x", kInvalid, 0},
    };
    // A locale with a decimal comma, when the system has one, must not
    // change what a value means.
    const std::string before = setlocale(LC_NUMERIC, nullptr);
    // If the locale is not installed, setlocale returns null and changes nothing, so the rows
    // still run. The old name was copied into a string because a later setlocale call may
    // overwrite the text it returned.
    setlocale(LC_NUMERIC, "de_DE.UTF-8");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.value + "'");
        double out;
        EXPECT_EQ(ReadStored(c.value, 7.0, out, &ConfParser::readDouble), c.status);
        // Exact comparison works because every expected value, such as 2.5 or 16, has an exact
        // binary form.
        EXPECT_EQ(out, c.status == kFound ? c.out : 7.0);
    }
    // The locale is shared by the whole process, so later tests need the former one back.
    setlocale(LC_NUMERIC, before.c_str());
}

TEST(ConfTypedTest, Size) {
    // Unsigned and 64 bits wide, so products such as 3 * K * K * K / 2 (1610612736) are computed
    // without int overflow.
    const unsigned long long K = 1024;
    // Units are powers of 1024 in upper case, with or without a blank before them. 15E fits in 64
    // bits, but 16E is 2 to the 64th and is invalid. The row just below 16E lies less than one
    // byte under that limit and must round down to the maximum; arithmetic in double would round
    // it up to 16E.
    const struct {
        const char* value;
        ValueStatus status;
        unsigned long long out;
    } cases[] = {
        {"0", kFound, 0},
        {"512", kFound, 512},
        {"100 B", kFound, 100},
        {"64K", kFound, 64 * K},
        {"64k", kInvalid, 0},
        {"2 MB", kFound, 2 * K * K},
        {"1.5G", kFound, 3 * K * K * K / 2},
        {"1.5 GiB", kFound, 3 * K * K * K / 2},
        {"0.3K", kFound, 307},  // 307.2 rounded down
        {"15E", kFound, 15ULL << 60},
        {"18446744073709551615", kFound, 18446744073709551615ULL},
        {"16E", kInvalid, 0},
        {"18446744073709551616", kInvalid, 0},
        {"15.99999999999999999999E", kFound, 18446744073709551615ULL},
        {"-1", kInvalid, 0},
        {"", kInvalid, 0},
        {"K", kInvalid, 0},
        {"1X", kInvalid, 0},
        {"1 K B", kInvalid, 0},
        {"1KiBs", kInvalid, 0},
        {"1Ki", kInvalid, 0},
        {".", kInvalid, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.value + "'");
        unsigned long long out;
        EXPECT_EQ(ReadStored(c.value, 7ULL, out, &ConfParser::readSize), c.status);
        EXPECT_EQ(out, c.status == kFound ? c.out : 7);
        unsigned long long parsed = 7;
        EXPECT_EQ(KOVAUtils::ParseSize(c.value, parsed), c.status);
        EXPECT_EQ(parsed, out);
    }
}

TEST(ConfTypedTest, Duration) {
    // One second in microseconds, the unit readDuration returns.
    const unsigned long long s = 1000000;
    // Parts add up: "1h 30min" is 90 * 60 seconds, and "1usec 1msec 1second 2seconds" is 1 + 1000
    // microseconds plus 3 seconds. "5m" is minutes, "250ms" milliseconds, and "1M" is invalid. A
    // tenth of a microsecond rounds down to 0. Overflow is invalid both in a sum (the maximum plus
    // 1us) and in one product: a week is 604800000000 microseconds, so 30500568 weeks are the most
    // that fit.
    const struct {
        const char* value;
        ValueStatus status;
        unsigned long long out;
    } cases[] = {
        {"5", kFound, 5 * s},
        {"2.5", kFound, 5 * s / 2},
        {"250ms", kFound, 250000},
        {"2.5s", kFound, 5 * s / 2},
        {"1h 30min", kFound, 90 * 60 * s},
        {"1h30min", kFound, 90 * 60 * s},
        {"5m", kFound, 300 * s},
        {"1m30s", kFound, 90 * s},
        {"1 d 2 h", kFound, 26 * 3600 * s},
        {"2w", kFound, 14 * 86400 * s},
        {"10 sec 7us", kFound, 10 * s + 7},
        {"1usec 1msec 1second 2seconds", kFound, 3 * s + 1001},
        {"1minute 2minutes 1hr 1hour 2hours", kFound, (3 * 60 + 4 * 3600) * s},
        {"1day 2days 1week 2weeks", kFound, 24 * 86400 * s},
        {"0.0000001s", kFound, 0},
        {"18446744073709551615us", kFound, 18446744073709551615ULL},
        {"18446744073709551615us 1us", kInvalid, 0},
        {"30500892w", kInvalid, 0},
        {"", kInvalid, 0},
        {"  ", kInvalid, 0},
        {"ms", kInvalid, 0},
        {"1M", kInvalid, 0},
        {"1y", kInvalid, 0},
        {"1H", kInvalid, 0},
        {"-1s", kInvalid, 0},
        {"1s,2s", kInvalid, 0},
        // A bare number only as the whole value; every part has a unit.
        {"1h30", kInvalid, 0},
        {"5s5", kInvalid, 0},
        {"1sec1", kInvalid, 0},
        {"5 5", kInvalid, 0},
        // A number is digits, optionally a point and more digits.
        {"1.5.5s", kInvalid, 0},
        {"1..5", kInvalid, 0},
        {".5", kInvalid, 0},
        {"5.", kInvalid, 0},
        {"5.s", kInvalid, 0},
        {".5s", kInvalid, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.value + "'");
        unsigned long long out;
        EXPECT_EQ(ReadStored(c.value, 7ULL, out, &ConfParser::readDuration), c.status);
        // No accepted row expects 7, so this value shows that a refused duration wrote nothing.
        EXPECT_EQ(out, c.status == kFound ? c.out : 7);
        unsigned long long parsed = 7;
        EXPECT_EQ(KOVAUtils::ParseDuration(c.value, parsed), c.status);
        EXPECT_EQ(parsed, out);
    }
}

TEST(ConfTypedTest, MissingAndGetBool) {
    ConfParser conf;
    conf.setValue("s", "on", "yes", true);
    // Not one of the accepted words, so the key exists but its value is invalid.
    conf.setValue("s", "bad", "maybe", true);
    long long number = 3;
    // A missing section and a missing key give the same status, and neither touches the number.
    EXPECT_EQ(conf.readInteger("none", "k", number), ValueStatus::kMissing);
    EXPECT_EQ(conf.readInteger("s", "none", number), ValueStatus::kMissing);
    EXPECT_EQ(number, 3);
    EXPECT_FALSE(conf.hasSection("none")) << "a reader creates nothing";
    EXPECT_TRUE(conf.getBool("s", "on", false));
    // The same bad value is read with both fallbacks. Getting each one back shows that the result
    // is the fallback and not a reading of "maybe".
    EXPECT_TRUE(conf.getBool("s", "bad", true));
    EXPECT_FALSE(conf.getBool("s", "bad", false));
    EXPECT_TRUE(conf.getBool("s", "none", true));
}

}  // namespace
