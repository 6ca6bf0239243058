// SPDX-License-Identifier: Apache-2.0
#include <kovautils/conf.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using KOVAUtils::ConfParser;
using Names = std::vector<std::string>;

namespace {

// Checks the typed getters and setters of ConfParser on stores built in memory, with no file
// involved. Each test makes its own parser, writes entries through setValue and reads them back as
// text, as an integer or as a split list. The table-driven tests overwrite one key, s/k, on every
// pass, so they also rely on setValue replacing the earlier value.
TEST(ConfValuesTest, GetStringGivesDefaultOnlyForMissingEntries) {
    ConfParser conf;
    EXPECT_EQ(conf.getString("net", "ip", "x"), "x");
    conf.setValue("net", "empty", "", true);
    conf.setValue("net", "dev", "eth0", true);
    EXPECT_EQ(conf.getString("net", "ip", "x"), "x");
    EXPECT_EQ(conf.getString("net", "empty", "x"), "");
    EXPECT_EQ(conf.getString("net", "dev", "x"), "eth0");
    EXPECT_FALSE(conf.hasSection("missing"));
}

TEST(ConfValuesTest, GetIntConvertsInBaseTenAndSaturates) {
    // Parsing stops at the first byte that is no digit, so "0x1F" gives 0 and " 12abc" gives 12.
    // The 23-digit value overflows a 64-bit integer too, not just int.
    const struct {
        const char* stored;
        int expected;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"42", 42},
        {"-15", -15},
        {"+8", 8},
        {" 12abc", 12},
        {"12.9", 12},
        {"010", 10},
        {"0x1F", 0},
        {"\v\f-3", -3},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"-99999999999", INT_MIN},
        {"99999999999999999999999", INT_MAX},
    };
    ConfParser conf;
    for (const auto& c : cases) {
        conf.setValue("s", "k", c.stored, true);
        // The default 7 is no expected result, so a getter that fell back to it for unparsable
        // text such as "abc" would fail here.
        EXPECT_EQ(conf.getInt("s", "k", 7), c.expected) << "value '" << c.stored << "'";
    }
    EXPECT_EQ(conf.getInt("s", "missing", 7), 7);
    EXPECT_EQ(conf.getInt("missing", "k", 7), 7);
}

TEST(ConfValuesTest, GetOptionsSplitsAtAnySeparatorByte) {
    // The separators are a set of bytes, not one token: "a b,c" with ", " gives three pieces.
    // std::string lets a NUL byte be stored and split on.
    const struct {
        std::string stored;
        std::string separators;
        Names expected;
    } cases[] = {
        {"", ",", {}},
        {",,,", ",", {}},
        {"a,b,c", ",", {"a", "b", "c"}},
        {",a,,b,", ",", {"a", "b"}},
        {"a, b", ",", {"a", " b"}},
        {"a, b", ", ", {"a", "b"}},
        {"a b,c", ", ", {"a", "b", "c"}},
        {"abc", ",", {"abc"}},
        {"a,b", "", {"a,b"}},
        {"x,x", ",", {"x", "x"}},
        {std::string("a\0b", 3), std::string(1, '\0'), {"a", "b"}},
    };
    ConfParser conf;
    for (const auto& c : cases) {
        conf.setValue("s", "k", c.stored, true);
        // The stale element shows that the output is replaced, not appended to, even when the call
        // returns false.
        std::vector<std::string> out{"old"};
        EXPECT_EQ(conf.getOptions("s", "k", c.separators, out), !c.expected.empty())
            << "value '" << c.stored << "'";
        EXPECT_EQ(out, c.expected) << "value '" << c.stored << "'";
    }
    std::vector<std::string> out{"old"};
    EXPECT_FALSE(conf.getOptions("s", "missing", ",", out));
    EXPECT_TRUE(out.empty());
}

TEST(ConfValuesTest, SetValueCreatesOnlyWhenAsked) {
    ConfParser conf;
    conf.setValue("net", "ip", "10.0.0.1", false);
    conf.setValue("net", "port", 80, false);
    EXPECT_TRUE(conf.enumSections().empty());

    conf.setValue("net", "ip", "10.0.0.1", true);
    // Without the create flag an existing key is still overwritten; only new sections and keys are
    // held back.
    conf.setValue("net", "ip", "10.0.0.2", false);
    EXPECT_EQ(conf.getString("net", "ip", ""), "10.0.0.2");

    conf.setValue("net", "mask", "24", false);
    EXPECT_EQ(conf.enumSectionKeys("net"), (Names{"ip"}));

    conf.createSection("empty");
    conf.setValue("empty", "k", "", true);
    // The names come back sorted: "empty" precedes "net" although it was added later.
    EXPECT_EQ(conf.enumSections(), (Names{"empty", "net"}));
    EXPECT_EQ(conf.enumSectionKeys("empty"), (Names{"k"}));
}

TEST(ConfValuesTest, IntegerFormStoresDecimalText) {
    const struct {
        int value;
        const char* text;
    } cases[] = {
        {42, "42"}, {-7, "-7"}, {0, "0"}, {INT_MIN, "-2147483648"}, {INT_MAX, "2147483647"}};
    ConfParser conf;
    for (const auto& c : cases) {
        conf.setValue("s", "k", c.value, true);
        EXPECT_EQ(conf.getString("s", "k", ""), c.text);
        EXPECT_EQ(conf.getInt("s", "k", 1), c.value);
    }
}

}  // namespace
