// SPDX-License-Identifier: Apache-2.0
#include <kovautils/strutil.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace KOVAUtils;

namespace {

// Checks the path, trim, split and escape functions of strutil against tables of inputs and
// expected results. Each table is walked by a loop that calls the function on one row at a time.
// The rows are independent, and most of them pin an edge case such as empty input, NUL bytes or
// repeated separators.
struct PathCase {
    const char* path;
    const char* dir;
    const char* base;
};

TEST(PathTest, DirNameAndBaseNameFollowPosix) {
    // Trailing slashes are dropped before the split, and repeated ones count as one. Exactly two
    // leading slashes are special in POSIX: "//" keeps both in the directory part, while "///"
    // shrinks to "/".
    const PathCase cases[] = {
        {"/usr/lib", "/usr", "lib"},
        {"/usr/lib/", "/usr", "lib"},
        {"/usr/", "/", "usr"},
        {"usr", ".", "usr"},
        {"/", "/", "/"},
        {".", ".", "."},
        {"..", ".", ".."},
        {"", ".", "."},
        {"a//b", "a", "b"},
        {"///", "/", "/"},
        {"//", "//", "/"},
        {"//usr", "//", "usr"},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(GetPathDirName(c.path), c.dir) << "path '" << c.path << "'";
        EXPECT_EQ(GetPathBaseName(c.path), c.base) << "path '" << c.path << "'";
    }
}

TEST(PathTest, ExtensionIsTextAfterLastDotOfWholePath) {
    // The last dot counts even inside a directory name, so "/etc/init.d/rc" gives "d/rc". A
    // leading dot counts too, and a final one leaves nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"archive.tar.gz", "gz"},
        {"/etc/file.conf", "conf"},
        {"file", ""},
        {"file.", ""},
        {".profile", "profile"},
        {"/etc/init.d/rc", "d/rc"},
        {"/a.b/", "b/"},
        {"dir/..", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetPathExt(c.first), c.second) << "path '" << c.first << "'";
    }
}

TEST(PathTest, TextAfterNulByteIsIgnoredAndInputKept) {
    // The length is given because a plain literal would end at the NUL: 11 bytes of path, the NUL
    // and 4 more make 16.
    const std::string path("/etc/a.conf\0/x.y", 16);
    EXPECT_EQ(GetPathDirName(path), "/etc");
    EXPECT_EQ(GetPathBaseName(path), "a.conf");
    EXPECT_EQ(GetPathExt(path), "conf");
    EXPECT_EQ(path.size(), 16u);
}

TEST(TrimTest, StripsExactlyFourBlanks) {
    // Space, tab, carriage return and newline are stripped. Vertical tab, form feed, NUL and the
    // byte 0xA0 stay, and so do blanks inside the text.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b  ", "a b"},
        {"\tkey = value\r\n", "key = value"},
        {"abc", "abc"},
        {"\va\f", "\va\f"},
        {std::string(" \0x\0 ", 5), std::string("\0x\0", 3)},
        {"\xa0x\xa0", "\xa0x\xa0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrimString(c.first), c.second);
    }
}

struct ExplodeCase {
    std::string text;
    const char* delimiter;
    std::vector<std::string> pieces;
};

TEST(ExplodeTest, SplitsAtWholeDelimiterAndDropsEmptyPieces) {
    // The scan goes from the left without overlap: "aaa" split at "aa" leaves an empty piece,
    // which is dropped, and "a". An empty delimiter splits nowhere.
    const ExplodeCase cases[] = {
        {"a,b,c", ",", {"a", "b", "c"}},
        {",a,,b,", ",", {"a", "b"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"abc", ",", {"abc"}},
        {"a::b:c", "::", {"a", "b:c"}},
        {"aaa", "aa", {"a"}},
        {"ab", "abc", {"ab"}},
        {" a , b ", ",", {" a ", " b "}},
        {std::string("a\0b,c", 5), ",", {std::string("a\0b", 3), "c"}},
        {"a,b", "", {"a,b"}},
        {"", "", {}},
    };
    for (const ExplodeCase& c : cases) {
        // Starts with an old element to show that a successful call replaces the contents instead
        // of appending.
        std::vector<std::string> out{"x"};
        EXPECT_TRUE(StringExplode(out, c.text, c.delimiter));
        EXPECT_EQ(out, c.pieces) << "text '" << c.text << "' delimiter '" << c.delimiter << "'";
    }
}

TEST(ExplodeTest, NullDelimiterFailsAndKeepsOutput) {
    std::vector<std::string> out{"x"};
    EXPECT_FALSE(StringExplode(out, "a,b", nullptr));
    EXPECT_EQ(out, std::vector<std::string>{"x"});
}

// Control bytes are written as \xHH; text a terminal shows as it is
// (printable ASCII, valid UTF-8) is kept, including the bytes 0x80-0x9F
// inside a longer UTF-8 sequence. ESC, DEL and the C1 controls are in the
// table of ConfLayeredTest.ControlBytesInMessagesAreEscaped, which checks
// them through the messages that quote names.
TEST(EscapeTest, ControlBytesAndOnlyThemAreEscaped) {
    // In the cut sequence 0xE2 is kept, but 0x82 without its third byte falls in the C1 range and
    // is escaped. Backslashes are not doubled, so the escaped text cannot always be turned back.
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.conf", "plain name.conf"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"line\nbreak\r\t", "line\\x0abreak\\x0d\\x09"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"cut \xe2\x82", "cut \xe2\\x82"},
        {"\\x1b stays", "\\x1b stays"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeControlBytes(c.first), c.second) << c.second;
    }
}

}  // namespace
