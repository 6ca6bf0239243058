// SPDX-License-Identifier: Apache-2.0
#include <kovautils/process.h>

#include <gtest/gtest.h>

#include <string>

using KOVAUtils::ProcessRunner;

namespace {

// The program path is never part of the text: with no arguments after it the result is empty, not
// "/bin/ls".
TEST(ProcessDescribeTest, ListFormTakesArgumentsUpToFirstNull) {
    EXPECT_EQ(ProcessRunner("/bin/ls", "ls", "-l").toString(), "ls -l");
    EXPECT_EQ(ProcessRunner("/bin/ls").toString(), "");
    EXPECT_EQ(ProcessRunner("/bin/echo", "echo", nullptr, "x").toString(), "echo");
    EXPECT_EQ(ProcessRunner("p", "1", "2", "3", "4", "5", "6", "7", "8", "9").toString(),
              "1 2 3 4 5 6 7 8 9");
}

TEST(ProcessDescribeTest, ArrayFormTakesArgumentsUpToFirstNull) {
    const char* none[] = {nullptr};
    // The second null is never reached: the first one ends the list, so "b" is dropped.
    const char* gap[] = {"a", nullptr, "b", nullptr};
    const char* many[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", nullptr};
    EXPECT_EQ(ProcessRunner("p", none).toString(), "");
    EXPECT_EQ(ProcessRunner("p", gap).toString(), "a");
    EXPECT_EQ(ProcessRunner("p", many).toString(), "0 1 2 3 4 5 6 7 8 9 10");
}

// The text is for reading, not for parsing back: "echo hi" is one argument but looks like two. An
// empty argument still gets its separator, hence two blanks in "a  b".
TEST(ProcessDescribeTest, ToStringJoinsWithSingleBlanksUnquoted) {
    const struct {
        const char* argv[4];
        const char* text;
    } cases[] = {
        {{"a", "", "b", nullptr}, "a  b"},
        {{"a", "", nullptr}, "a "},
        {{"", nullptr}, ""},
        {{"sh", "-c", "echo hi", nullptr}, "sh -c echo hi"},
    };
    for (const auto& c : cases) {
        const char** argv = const_cast<const char**>(c.argv);
        EXPECT_EQ(ProcessRunner("/bin/sh", argv).toString(), c.text);
    }
}

// A null ends only the call it is passed to: the third call adds nothing, yet the fourth still
// appends "d".
TEST(ProcessDescribeTest, AddArgumentsAppendsUpToFirstNull) {
    ProcessRunner runner("p", "x");
    runner.addArguments("a", "b");
    runner.addArguments("c");
    runner.addArguments(nullptr, "ignored");
    runner.addArguments("d", nullptr, "ignored");
    EXPECT_EQ(runner.toString(), "x a b c d");
}

TEST(ProcessDescribeTest, CopiesAndAssignmentsAreIndependent) {
    ProcessRunner original("p", "a");
    ProcessRunner copy(original);
    copy.addArguments("b");
    EXPECT_EQ(original.toString(), "a");
    EXPECT_EQ(copy.toString(), "a b");

    // Starts with more arguments than the copy holds, so a leftover would show as "a b x".
    ProcessRunner assigned("q", "z", "y", "x");
    assigned = copy;
    EXPECT_EQ(assigned.toString(), "a b");
    assigned.addArguments("c");
    EXPECT_EQ(copy.toString(), "a b");

    // An assignment that cleared its target before copying would lose "a b c" here. No run has
    // happened, so both captured outputs stay empty.
    ProcessRunner& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.toString(), "a b c");
    EXPECT_EQ(assigned.getCapturedOutput(), "");
    EXPECT_EQ(assigned.getCapturedOutputErr(), "");
}

}  // namespace
