// SPDX-License-Identifier: Apache-2.0
// Quiet loads and their diagnostics, merges of a file and of a drop-in
// directory.
#include <kovautils/conf.h>

#include "conf_dump.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

using kova_test::ScratchDir;
using kova_test::WriteWholeFile;
using KOVAUtils::ConfDiagnostic;
using KOVAUtils::ConfParser;

using kova_test::OneLineDump;

namespace {

// Gives "kind@line/firstLine: message" with the kind as a number, so one string comparison covers
// these four fields. A cleared diagnostic reads "0@0/0: ".
std::string Describe(const ConfDiagnostic& d) {
    return std::to_string(d.kind) + "@" + std::to_string(d.line) + "/" +
           std::to_string(d.firstLine) + ": " + d.message;
}

// One line for each diagnostic in the order reported; an empty list gives an empty string.
std::string Describe(const std::vector<ConfDiagnostic>& list) {
    std::string text;
    for (const ConfDiagnostic& d : list) {
        text += Describe(d) + "\n";
    }
    return text;
}

const ConfDiagnostic::Kind kIgnored = ConfDiagnostic::kIgnoredLine;
const ConfDiagnostic::Kind kContinued = ConfDiagnostic::kContinuationLine;

// Every kind a load reports, from a file and from memory alike, with
// nothing on standard error; a failed load leaves the store as
// loadFromFile(path) does.
TEST(ConfDiagnosticTest, EveryKindOfLoadFinding) {
    const std::string continuation = "a continuation line in other INI dialects; ignored here";
    const struct {
        const char* name;
        std::string text;
        bool loads;
        std::string error;
        std::string warnings;
    } cases[] = {
        {"clean", "# c\n[a]\nk=v\n", true, "0@0/0: ", ""},
        {"key before section", "# c\n\nk=v\n[a]\n", false,
         std::to_string(ConfDiagnostic::kKeyBeforeSection) +
             "@3/0: key line before the first section header",
         ""},
        {"repeated section", "[a]\n[b]\nk=v\n[a]\n", false,
         std::to_string(ConfDiagnostic::kRepeatedSection) +
             "@4/1: section [a] repeated; first opened at line 1",
         ""},
        {"ignored lines of each reason", "[a]\njunk\n[b\n = x\n", true, "0@0/0: ",
         std::to_string(kIgnored) + "@2/0: no '='\n" + std::to_string(kIgnored) +
             "@3/0: looks like an unclosed header\n" + std::to_string(kIgnored) +
             "@4/0: empty key\n"},
        {"continuation lines: deeper than the key line, blank and comment lines among them",
         "[a]\nk = x\n  y\n\tz\n\n  w\nj=1\n #c\n  v\n", true, "0@0/0: ",
         std::to_string(kContinued) + "@3/0: " + continuation + "\n" + std::to_string(kContinued) +
             "@4/0: " + continuation + "\n" + std::to_string(kContinued) + "@6/0: " + continuation +
             "\n" + std::to_string(kContinued) + "@9/0: " + continuation + "\n"},
        {"a line no deeper than the key line, or a header, ends the run",
         "[a]\n  k = x\n  y\n    [b]\n    z\n", true, "0@0/0: ",
         std::to_string(kIgnored) + "@3/0: no '='\n" + std::to_string(kIgnored) + "@5/0: no '='\n"},
        {"a key line inside a run continues it",
         "[report]\nexclude_lines =\n    # c\n    a\n    if x == y:\n    b\n", true, "0@0/0: ",
         std::to_string(kContinued) + "@4/0: " + continuation + "\n" + std::to_string(kContinued) +
             "@6/0: " + continuation + "\n"},
        {"byte order mark first, also on failure", "\xEF\xBB\xBF[a]\nk=v\n", false,
         std::to_string(ConfDiagnostic::kKeyBeforeSection) +
             "@2/0: key line before the first section header",
         std::to_string(ConfDiagnostic::kByteOrderMark) +
             "@1/0: the text begins with a UTF-8 byte-order mark, which the format reads as text: "
             "a section header on this line is no header\n" +
             std::to_string(kIgnored) + "@1/0: no '='\n"},
    };
    ScratchDir dir;
    const std::string path = dir.file("x.conf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteWholeFile(path, c.text));
        // The same text goes through loadFromText first and loadFromFile second, against one set
        // of expected strings, so the two cannot drift apart.
        for (int fromFile = 0; fromFile < 2; ++fromFile) {
            ConfParser conf;
            conf.setValue("old", "k", "v", true);
            ConfDiagnostic error;
            // The error and the warnings start with leftovers, which a load has to clear even when
            // it finds nothing to report.
            error.kind = ConfDiagnostic::kRefused;
            std::vector<ConfDiagnostic> warnings(3);
            // The capture spans just the load. Each CaptureStderr needs its GetCapturedStderr
            // before the next one may begin.
            testing::internal::CaptureStderr();
            const bool loaded = fromFile ? conf.loadFromFile(path.c_str(), error, &warnings)
                                         : conf.loadFromText(c.text, error, &warnings);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(loaded, c.loads);
            EXPECT_EQ(Describe(error), c.error);
            EXPECT_EQ(Describe(warnings), c.warnings);
            // A load replaces the store, so the old section is gone whether the text was good or
            // not. After a failure the store is empty and does not hold the part read before the
            // error.
            EXPECT_FALSE(conf.hasSection("old"));
            if (!c.loads) {
                EXPECT_EQ(OneLineDump(conf), "");
            }
        }
    }
}

// Unlike a text that fails to parse, a file that cannot be read at all leaves the store as it was.
TEST(ConfDiagnosticTest, CannotReadKeepsTheStore) {
    ScratchDir dir;
    ConfParser conf;
    conf.setValue("old", "k", "v", true);
    ConfDiagnostic error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(conf.loadFromFile(dir.file("missing.conf").c_str(), error));
    EXPECT_FALSE(conf.loadFromFile(dir.path().c_str(), error));
    EXPECT_EQ(error.error, EISDIR);
    // The missing file is tried again after the directory, so the checks below also show that
    // ENOENT took the place of the earlier EISDIR.
    EXPECT_FALSE(conf.loadFromFile(dir.file("missing.conf").c_str(), error));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(error.kind, ConfDiagnostic::kCannotRead);
    EXPECT_EQ(error.error, ENOENT);
    EXPECT_EQ(error.line, 0u);
    EXPECT_EQ(error.message, "cannot read: No such file or directory");
    EXPECT_EQ(OneLineDump(conf), "[old] k=v");
}

// The loud load words its messages as it always did, from the same
// findings.
TEST(ConfDiagnosticTest, LoudLoadKeepsItsMessages) {
    ScratchDir dir;
    const std::string path = dir.file("x.conf");
    ASSERT_TRUE(WriteWholeFile(path, "[a]\n  cont\n[a]\n"));
    ConfParser conf;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(conf.loadFromFile(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "loadFromFile: section name a duplicated\n");
}

TEST(ConfMergeTest, FileJoinsTheStoreOrChangesNothing) {
    ScratchDir dir;
    ASSERT_TRUE(WriteWholeFile(dir.file("over.conf"), "[a]\nk=new\n[c]\nz=1\n"));
    // The line k=x stands before the repeated header, so a merge that wrote as it read would leave
    // it in the store.
    ASSERT_TRUE(WriteWholeFile(dir.file("bad.conf"), "[a]\nk=x\n[a]\n"));
    ConfParser conf;
    conf.setValue("a", "k", "old", true);
    conf.setValue("a", "j", "kept", true);
    conf.setValue("b", "y", "2", true);
    ConfDiagnostic error;
    EXPECT_TRUE(conf.mergeFromFile(dir.file("over.conf").c_str(), error));
    // The key in both is replaced, keys and sections that the file does not mention stay, and the
    // new section is added.
    EXPECT_EQ(OneLineDump(conf), "[a] j=kept k=new[b] y=2[c] z=1");
    EXPECT_FALSE(conf.mergeFromFile(dir.file("bad.conf").c_str(), error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kRepeatedSection);
    EXPECT_FALSE(conf.mergeFromFile(dir.file("none.conf").c_str(), error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kCannotRead);
    EXPECT_EQ(OneLineDump(conf), "[a] j=kept k=new[b] y=2[c] z=1");
}

// Names are compared byte by byte and not as numbers, so "10-a" comes before "9-a". The numbers in
// the names order the files as expected only when they have the same width.
TEST(ConfMergeTest, DropInsInByteOrderOfNames) {
    ScratchDir dir;
    const std::string d = dir.file("app.conf.d");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_TRUE(WriteWholeFile(d + "/10-b.conf", "[s]\nk=10\nten=1\n"));
    // The section [t] has no keys here but must still reach the store, where it ends the expected
    // dump.
    ASSERT_TRUE(WriteWholeFile(d + "/9-a.conf", "[s]\nk=9\nnine=1\n[t]\n"));
    ASSERT_TRUE(WriteWholeFile(d + "/10-a.conf", "[s]\nk=10a\n"));
    // Not drop-ins: hidden, another suffix, a bare ".conf", a directory, a
    // FIFO (never opened, so nothing waits), a dangling link. Each sets a
    // key of its own too, which no drop-in overrides.
    ASSERT_TRUE(WriteWholeFile(d + "/.hidden.conf", "[s]\nk=hidden\nhidden=1\n"));
    ASSERT_TRUE(WriteWholeFile(d + "/20.conf.bak", "[s]\nk=bak\nbak=1\n"));
    ASSERT_TRUE(WriteWholeFile(d + "/.conf", "[s]\nk=dot\ndot=1\n"));
    ASSERT_EQ(mkdir((d + "/30-dir.conf").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((d + "/40-fifo.conf").c_str(), 0644), 0);
    ASSERT_EQ(symlink("nowhere", (d + "/50-dangling.conf").c_str()), 0);
    // A link to a regular file is a drop-in under its own name, so the content of 9-a.conf is
    // merged twice, first at the link's place.
    ASSERT_EQ(symlink("9-a.conf", (d + "/60-link.conf").c_str()), 0);
    ConfParser conf;
    conf.setValue("s", "base", "1", true);
    ConfDiagnostic error;
    ASSERT_TRUE(conf.mergeDirectory(d.c_str(), error)) << error.message;
    // 10-a, 10-b, 60-link (9-a again), 9-a: the link comes before its target.
    EXPECT_EQ(OneLineDump(conf), "[s] base=1 k=9 nine=1 ten=1[t]");

    // A missing directory is no error, but a path that exists and is no directory is one.
    EXPECT_TRUE(conf.mergeDirectory(dir.file("none.d").c_str(), error)) << "missing: nothing";
    EXPECT_FALSE(conf.mergeDirectory(dir.file("app.conf.d/9-a.conf").c_str(), error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kCannotRead);
    EXPECT_EQ(error.error, ENOTDIR);

    // One failing drop-in fails the whole merge, naming itself.
    ASSERT_TRUE(WriteWholeFile(d + "/95-bad.conf", "# c\nk=v\n"));
    ConfParser other;
    other.setValue("s", "base", "1", true);
    EXPECT_FALSE(other.mergeDirectory(d.c_str(), error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kKeyBeforeSection);
    EXPECT_EQ(error.line, 2u);
    EXPECT_EQ(error.message, "95-bad.conf: key line before the first section header");
    EXPECT_EQ(OneLineDump(other), "[s] base=1");

    // A section of an earlier drop-in may open again; one a drop-in repeats
    // itself fails, with the line of its own first header.
    ASSERT_TRUE(WriteWholeFile(d + "/95-bad.conf", "[t]\nx=1\n[t]\n"));
    EXPECT_FALSE(other.mergeDirectory(d.c_str(), error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kRepeatedSection);
    EXPECT_EQ(error.line, 3u);
    EXPECT_EQ(error.firstLine, 1u);
    EXPECT_EQ(OneLineDump(other), "[s] base=1");
    ASSERT_TRUE(WriteWholeFile(d + "/95-bad.conf", "[t]\nx=1\n"));
    // With the file mended the same parser merges the whole directory, and x joins the [t] that an
    // earlier drop-in had opened.
    EXPECT_TRUE(other.mergeDirectory(d.c_str(), error)) << error.message;
    EXPECT_EQ(OneLineDump(other), "[s] base=1 k=9 nine=1 ten=1[t] x=1");
}

}  // namespace
