// SPDX-License-Identifier: Apache-2.0
#include <kovautils/conf.h>

#include "scratch_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using kova_test::ScratchDir;
using kova_test::WriteWholeFile;
using KOVAUtils::ConfParser;

namespace {

// The store in the written layout, built from the listings alone so that it
// also shows content that saving would refuse.
std::string Dump(ConfParser& conf) {
    // Sections and keys come out in the order the listings give, which the expected texts below
    // show to be sorted. The result of getValue is not checked: a key that is listed but cannot be
    // fetched would appear with whatever value was left, here an empty one.
    std::string text;
    for (const std::string& section : conf.enumSections()) {
        text += "[" + section + "]\n";
        for (const std::string& key : conf.enumSectionKeys(section)) {
            std::string value;
            conf.getValue(section, key, value);
            text += key + "=" + value + "\n";
        }
    }
    return text;
}

// Printed when a key line comes before a header has opened a section. The line feed belongs to the
// constant because captured stderr is compared whole.
const char kNoSection[] = "loadFromFile: current section name is empty\n";

// One input file with the result of loadFromFile, the store as Dump prints it afterwards, and the
// exact stderr text. The contents are std::string so that a case can hold NUL bytes.
struct FormatCase {
    const char* name;
    std::string file;
    bool loads;
    std::string store;
    std::string messages;
};

// Takes an explicit size because building a string from a literal alone stops at the first NUL.
// The size must count each byte: "[a]\n" is 4, "k=v" 3, the NUL 1, "junk\n" 5 and "j=w\n" 4, which
// gives the 17 used below.
std::string S(const char* bytes, size_t size) {
    return std::string(bytes, size);
}

TEST(ConfLoadTest, FormatCases) {
    // With "k=" in front, the value ends after 2047 characters. A reader that cut lines into
    // pieces of that length would take the following "[evil]" for a header of its own.
    const std::string longValue(2045, 'x');
    // A line is a header only if its closing bracket ends it. So "[b] # c" opens nothing, and y=2
    // stays in [a], while "[b] ;=c" contains an equals sign and is stored as key "[b] ;" with
    // value "c". A key line before the first header or a repeated header fails the load; a line
    // with no equals sign or with an empty key is passed over.
    const FormatCase cases[] = {
        {"empty file", "", true, "", ""},
        {"blanks and comments only", "# c\n; c\n  \n\t\r\n   # indented\n", true, "", ""},
        {"lf", "[a]\nk = v\n", true, "[a]\nk=v\n", ""},
        {"crlf", "[a]\r\nk = v\r\n", true, "[a]\nk=v\n", ""},
        {"no final lf", "[a]\nk=v", true, "[a]\nk=v\n", ""},
        {"cr alone ends no line", "[a]\rk=v\r", false, "", kNoSection},
        {"bom hides the header", "\xEF\xBB\xBF[a]\nk=v\n", false, "", kNoSection},
        {"bom line without = is ignored", "\xEF\xBB\xBF[a]\n[b]\nk=v\n", true, "[b]\nk=v\n", ""},
        {"[] opens nothing", "[a]\n[]\nk=v\n", true, "[a]\nk=v\n", ""},
        {"[] before any header", "[]\nk=v\n", false, "", kNoSection},
        {"three-byte header", "[x]\n", true, "[x]\n", ""},
        {"blanks inside brackets count", "[ a ]\nk=1\n[a]\nk=2\n", true, "[ a ]\nk=1\n[a]\nk=2\n",
         ""},
        {"header with trailing comment", "[a]\nx=1\n[b] # c\ny=2\n", true, "[a]\nx=1\ny=2\n", ""},
        {"header with text and =", "[a]\n[b] ;=c\n", true, "[a]\n[b] ;=c\n", ""},
        {"= inside a header", "[k=v]\n", true, "[k=v]\n", ""},
        {"values and =", "[a]\nk=\nj = x = y \n  =z\n", true, "[a]\nj=x = y\nk=\n", ""},
        {"empty key before header", "=z\n[a]\n", true, "[a]\n", ""},
        {"other lines ignored", "noeq\n[a]\nalso no eq\nk=v\n", true, "[a]\nk=v\n", ""},
        {"key before header", "# c\n\nother\nk=v\n[a]\n", false, "", kNoSection},
        {"repeated header", "[a]\n[b]\nk=v\n[a]\n", false, "",
         "loadFromFile: section name a duplicated\n"},
        {"repeated header, out of order", "[b]\n[a]\n[b]\nk=v\n", false, "",
         "loadFromFile: section name b duplicated\n"},
        {"later key wins", "[a]\nk=1\nk=2\n", true, "[a]\nk=2\n", ""},
        {"later key wins out of order", "[a]\nb=1\na=2\nb=3\n", true, "[a]\na=2\nb=3\n", ""},
        {"any order", "[b]\nz=1\na=2\n[a]\nk=v\n", true, "[a]\nk=v\n[b]\na=2\nz=1\n", ""},
        {"comment markers", "  # c=1\n[a]\nk=#v\nj=;w\n", true, "[a]\nj=;w\nk=#v\n", ""},
        {"nul ends the line", S("[a]\nk=v\0junk\nj=w\n", 17), true, "[a]\nj=w\nk=v\n", ""},
        {"nul in a header", S("[a]\0x\nk=v\n", 10), true, "[a]\nk=v\n", ""},
        {"line of nul bytes", S("\0\0\0\n[a]\n", 8), true, "[a]\n", ""},
        {"long line read whole", "[a]\nk=" + longValue + "[evil]\n", true,
         "[a]\nk=" + longValue + "[evil]\n", ""},
    };
    ScratchDir dir;
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("case.conf");
        ASSERT_TRUE(WriteWholeFile(path, c.file));
        ConfParser conf;
        // An entry from before the load makes the failing cases meaningful: their expected store
        // is empty, so a file that can be read but not parsed clears the old content instead of
        // leaving it.
        conf.setValue("previous", "k", "v", true);
        testing::internal::CaptureStderr();
        const bool loaded = conf.loadFromFile(path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
        EXPECT_EQ(loaded, c.loads);
        EXPECT_EQ(Dump(conf), c.store);
    }
}

// Contrast with the malformed files above: when nothing can be read, the old store survives and no
// message is printed.
TEST(ConfLoadTest, UnreadablePathsLeaveTheStoreUntouched) {
    ScratchDir dir;
    const std::string missing = dir.file("missing.conf");
    // On Linux a directory can be opened for reading, and only the read itself fails, so this path
    // differs from the missing file, where the open fails.
    const char* const paths[] = {missing.c_str(), dir.path().c_str(), nullptr};
    for (const char* path : paths) {
        SCOPED_TRACE(path != nullptr ? path : "(null)");
        ConfParser conf;
        conf.setValue("s", "k", "v", true);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(conf.loadFromFile(path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(Dump(conf), "[s]\nk=v\n");
        // The element already present shows that a failed loadFile neither clears the caller's
        // vector nor adds to it.
        std::vector<std::string> lines{"kept"};
        EXPECT_FALSE(conf.loadFile(path, lines));
        EXPECT_EQ(lines, std::vector<std::string>{"kept"});
    }
}

// A constructor cannot return false, so it reports on stderr and leaves an empty, usable object.
// For a file that was read but is malformed, the parser's own message comes first and the line
// with the path second.
TEST(ConfLoadTest, ConstructorReportsFailureWithThePath) {
    ScratchDir dir;
    const std::string missing = dir.file("missing.conf");
    const std::string early = dir.file("early.conf");
    ASSERT_TRUE(WriteWholeFile(early, "k=v\n"));
    const struct {
        const char* path;
        std::string messages;
    } cases[] = {
        {missing.c_str(), "Failed to parse " + missing + "\n"},
        {nullptr, "Failed to parse (null)\n"},
        {dir.path().c_str(), "Failed to parse " + dir.path() + "\n"},
        {early.c_str(), std::string(kNoSection) + "Failed to parse " + early + "\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        ConfParser conf(c.path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
        EXPECT_TRUE(conf.enumSections().empty());
    }
    // The same path now holds a valid file, so the earlier failure has to vanish: no output, and
    // the value is there.
    ASSERT_TRUE(WriteWholeFile(early, "[s]\nk=v\n"));
    testing::internal::CaptureStderr();
    ConfParser conf(early.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(conf.getString("s", "k", ""), "v");
}

TEST(ConfLoadTest, LoadReplacesTheWholeStoreAndCanRepeat) {
    ScratchDir dir;
    const std::string path = dir.file("a.conf");
    ASSERT_TRUE(WriteWholeFile(path, "[net]\nip=1\n"));
    ConfParser conf;
    conf.setValue("other", "k", "v", true);
    // This key sits in a section the file also has. It must go too, which shows that a load
    // replaces a section's keys and does not merge them.
    conf.setValue("net", "old", "v", true);
    EXPECT_TRUE(conf.loadFromFile(path.c_str()));
    // The check for repeated headers covers one load only. If it looked at what the store already
    // held, this second load would report net as duplicated.
    EXPECT_TRUE(conf.loadFromFile(path.c_str()));
    EXPECT_EQ(Dump(conf), "[net]\nip=1\n");
}

// Lines that straddle the read buffer, and one far longer than it, must
// come out exactly as a line-by-line reading gives them.
TEST(ConfLoadTest, LargeFileWithLinesAcrossBufferEnds) {
    std::string file;
    std::map<std::string, std::map<std::string, std::string>> expected;
    for (int s = 0; s < 300; ++s) {
        const std::string section = "sec" + std::to_string(s);
        file += "[" + section + "]\n";
        expected[section];
        for (int k = 0; k < 20; ++k) {
            // Since 7 and 20 share no factor, k from 0 to 19 gives each key number once, but out
            // of order: key0, key7, key14, key1 and so on. No key repeats, so the rule that a
            // later key wins plays no part here.
            const std::string key = "key" + std::to_string((k * 7) % 20);
            // Lengths run from 0 to 96 and shift from line to line, so line ends fall at varying
            // offsets. For s = 1 and k = 2 the length is (31 + 34) % 97 = 65; for s = 0 and k = 0
            // the value is empty.
            const std::string value(static_cast<size_t>((s * 31 + k * 17) % 97),
                                    static_cast<char>('a' + k));
            file += key + " = " + value + (k % 3 == 0 ? "\r\n" : "\n");
            expected[section][key] = value;
        }
    }
    // This line of 614400 value characters has no line feed after it, so it also tests a file that
    // ends inside a long line. It follows the last header and therefore belongs to sec299.
    const std::string huge(600 * 1024, 'h');
    file += "big=" + huge;
    expected["sec299"]["big"] = huge;

    ScratchDir dir;
    const std::string path = dir.file("large.conf");
    ASSERT_TRUE(WriteWholeFile(path, file));
    ConfParser conf;
    ASSERT_TRUE(conf.loadFromFile(path.c_str()));
    std::map<std::string, std::map<std::string, std::string>> loaded;
    for (const std::string& section : conf.enumSections()) {
        // Creates the entry even if the section lists no keys, so that a section without keys
        // would still show up in the comparison.
        loaded[section];
        for (const std::string& key : conf.enumSectionKeys(section)) {
            conf.getValue(section, key, loaded[section][key]);
        }
    }
    // Compared inside EXPECT_TRUE, a mismatch prints only false; EXPECT_EQ would print both maps
    // with the huge value.
    EXPECT_TRUE(loaded == expected);

    std::vector<std::string> lines;
    ASSERT_TRUE(conf.loadFile(path.c_str(), lines));
    // Each of the 300 sections has one header and 20 key lines, which makes 6300, and the huge
    // line is one more.
    ASSERT_EQ(lines.size(), 300u * 21u + 1u);
    EXPECT_EQ(lines.back(), "big=" + huge);
}

// loadFile hands out raw lines: CR and LF stay on, blank lines count, and new lines go after those
// already in the vector. A NUL cuts its line short and takes the line feed with it, so "b\0c\n"
// arrives as "b".
TEST(ConfLoadTest, LoadFileAppendsWholeLines) {
    ScratchDir dir;
    const std::string path = dir.file("lines.conf");
    const std::string longLine(3000, 'x');
    ASSERT_TRUE(WriteWholeFile(path, "a\r\n\n" + longLine + "\n" + S("b\0c\nlast", 8)));
    ConfParser conf;
    std::vector<std::string> lines{"existing"};
    EXPECT_TRUE(conf.loadFile(path.c_str(), lines));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"existing", "a\r\n", "\n", longLine + "\n", "b", "last"}));

    // An empty file is a success with no lines, unlike a path that cannot be read.
    ASSERT_TRUE(WriteWholeFile(path, ""));
    lines.clear();
    EXPECT_TRUE(conf.loadFile(path.c_str(), lines));
    EXPECT_TRUE(lines.empty());
}

TEST(ConfLoadTest, MatchSection) {
    // The result is the text between the brackets, untrimmed. An empty result stands both for "no
    // header" and for "[]". A lone "[" does not count as both brackets, and "[[a]]" loses only the
    // outer pair.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},     {"[", ""},    {"[]", ""},       {"[x]", "x"},     {"[ a ]", " a "},
        {"[a]b", ""}, {"a[b]", ""}, {"[[a]]", "[a]"}, {"[k=v]", "k=v"},
    };
    ConfParser conf;
    for (const auto& c : cases) {
        EXPECT_EQ(conf.matchSection(c.first), c.second) << "line '" << c.first << "'";
    }
}

// The line is split at the first equals sign and both halves are trimmed, so " k = a = b " gives
// "k" and "a = b". If there is no equals sign, or the key is empty after trimming, the outputs
// keep the k0 and v0 set before the call.
TEST(ConfLoadTest, MatchKeyValue) {
    const struct {
        const char* line;
        bool matches;
        const char* key;
        const char* value;
    } cases[] = {
        {"no equals", false, "k0", "v0"},    {" \t= v", false, "k0", "v0"},   {"k=", true, "k", ""},
        {" k = a = b ", true, "k", "a = b"}, {"[b] ;=c", true, "[b] ;", "c"},
    };
    ConfParser conf;
    for (const auto& c : cases) {
        std::string key = "k0";
        std::string value = "v0";
        EXPECT_EQ(conf.matchKeyValue(c.line, key, value), c.matches) << c.line;
        EXPECT_EQ(key, c.key) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
    // One string for both: the key is stored first, then the value.
    std::string both;
    EXPECT_TRUE(conf.matchKeyValue("k = v", both, both));
    EXPECT_EQ(both, "v");
}

}  // namespace

// A descriptor is read from where it stands, to its end, and left open; a
// bad one fails as a read does, the store untouched.
TEST(ConfLoadTest, LoadFromDescriptor) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string text = "junk\n[s]\nk = v\n";
    ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The reader sees the end of a pipe only when its last write end is closed; left open, the
    // load below would wait forever. The 15 bytes fit in the pipe's buffer, so the write above
    // needs no reader yet.
    close(ends[1]);
    ConfParser conf;
    KOVAUtils::ConfDiagnostic error;
    std::vector<KOVAUtils::ConfDiagnostic> warnings;
    ASSERT_TRUE(conf.loadFromDescriptor(ends[0], error, &warnings)) << error.message;
    // "junk" has no equals sign. It does not fail the load, but is reported as a warning with its
    // line number, counted from 1.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].kind, KOVAUtils::ConfDiagnostic::kIgnoredLine);
    EXPECT_EQ(warnings[0].line, 1u);
    EXPECT_EQ(conf.getString("s", "k", ""), "v");
    // F_GETFD fails on a closed descriptor, so any other result proves that the load did not close
    // it.
    EXPECT_NE(fcntl(ends[0], F_GETFD), -1) << "still open";
    close(ends[0]);
    // The number now names no open descriptor. Nothing may be opened between the close and this
    // call, or the number could be given out again and EBADF would not appear.
    EXPECT_FALSE(conf.loadFromDescriptor(ends[0], error));
    EXPECT_EQ(error.kind, KOVAUtils::ConfDiagnostic::kCannotRead);
    EXPECT_EQ(error.error, EBADF);
    EXPECT_EQ(conf.getString("s", "k", ""), "v");
}

// loadSectionFromFile keeps one section, and fails exactly where
// loadFromFile fails, also for lines past that section.
TEST(ConfLoadTest, LoadSectionFromFile) {
    ScratchDir dir;
    const std::string path = dir.file("one.conf");
    // The second file lacks the wanted section and still loads, leaving an empty store. The fourth
    // repeats [a], a section that is not wanted, and has to fail all the same.
    struct Case {
        const char* text;
        bool loads;
    } cases[] = {
        {"[a]\nx=1\n[want]\nk = v\nj=2\n[z]\ny=3\n", true},
        {"[z]\ny=3\n[a]\n", true},
        {"[want]\nk=v\n[a]\n[want]\n", false},
        {"[a]\n[b]\n[a]\n[want]\nk=v\n", false},
        {"k=v\n[want]\n", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteWholeFile(path, c.text));
        // The full load acts as the yardstick: the same text goes through both calls, and the
        // diagnostics have to agree field by field.
        ConfParser whole;
        KOVAUtils::ConfDiagnostic wholeError;
        ASSERT_EQ(whole.loadFromFile(path.c_str(), wholeError), c.loads) << c.text;
        ConfParser one;
        one.setValue("old", "k", "v", true);
        KOVAUtils::ConfDiagnostic error;
        EXPECT_EQ(one.loadSectionFromFile(path.c_str(), "want", error), c.loads) << c.text;
        EXPECT_EQ(error.kind, wholeError.kind) << c.text;
        EXPECT_EQ(error.line, wholeError.line) << c.text;
        EXPECT_EQ(error.firstLine, wholeError.firstLine) << c.text;
        EXPECT_EQ(error.message, wholeError.message) << c.text;
        // The old section is in neither list, so it has to be gone after a success and after a
        // parse failure alike.
        const std::vector<std::string> expected = whole.hasSection("want") && c.loads
                                                      ? std::vector<std::string>{"want"}
                                                      : std::vector<std::string>{};
        EXPECT_EQ(one.enumSections(), expected) << c.text;
        if (c.loads) {
            EXPECT_EQ(one.enumSectionKeys("want"), whole.enumSectionKeys("want")) << c.text;
        }
    }
    ConfParser kept;
    kept.setValue("old", "k", "v", true);
    KOVAUtils::ConfDiagnostic error;
    EXPECT_FALSE(kept.loadSectionFromFile(dir.file("none.conf").c_str(), "want", error));
    EXPECT_EQ(error.kind, KOVAUtils::ConfDiagnostic::kCannotRead);
    EXPECT_TRUE(kept.hasSection("old")) << "a file that cannot be read leaves the store";
}
