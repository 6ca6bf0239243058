// SPDX-License-Identifier: Apache-2.0
#include <kovautils/conf.h>

#include "child_body.h"
#include "conf_reference.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using kova_test::FileText;
using kova_test::ScratchDir;
using kova_test::WriteWholeFile;
using KOVAUtils::ConfParser;
using Names = std::vector<std::string>;

namespace {

// Text placed in a target before a save. It shares no section, key or value with SampleStore, so
// one comparison tells whether a file was replaced or left alone.
const char kOldContent[] = "[old]\nkept=yes\n";

// What saveFile(FILE*) writes, caught in memory.
struct StreamCapture {
    bool saved;
    std::string text;
};

// Keeps the return value beside the captured text, so a test can check that a refused save both
// returned false and wrote nothing.
StreamCapture SaveToMemory(ConfParser& conf) {
    StreamCapture result{false, std::string()};
    result.saved = kova_reference::SaveToString(conf, result.text);
    return result;
}

// The mask keeps the permission, set-id and sticky bits and drops the file type. A failed stat
// gives 0, which matches none of the modes the tests expect. stat follows symbolic links.
mode_t ModeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Sections and keys go in out of order (b before a, z before a), so output in insertion order
// would differ from kSampleText.
ConfParser SampleStore() {
    ConfParser conf;
    conf.setValue("b", "z", "last", true);
    conf.setValue("b", "a", "x = y", true);
    // A section without keys must still get its header line.
    conf.createSection("a");
    conf.setValue("c", "k", "", true);
    // With false as the last argument a call for a missing section must store nothing: kSampleText
    // has no trace of this one. Had it been stored, the save would be refused, because the key
    // starts with '#'.
    conf.setValue("[c]", "#in-value", "#;[]", false);
    // The line "[k=v" opens with '[' but does not end with ']', so it cannot be taken for a
    // section header and may be saved.
    conf.setValue("c", "[k", "v", true);
    return conf;
}

// Order is by byte value: '[' (0x5B) comes before 'k' (0x6B), so "[k" precedes "k". The value "x =
// y" needs no escape, since the first '=' on the line is the one that ends the key.
const char kSampleText[] = "[a]\n[b]\na=x = y\nz=last\n[c]\n[k=v\nk=\n";

TEST(ConfSaveTest, WritesSortedLayoutToStreamAndPath) {
    ConfParser conf = SampleStore();
    StreamCapture captured = SaveToMemory(conf);
    EXPECT_TRUE(captured.saved);
    EXPECT_EQ(captured.text, kSampleText);

    ScratchDir dir;
    const std::string path = dir.file("out.conf");
    EXPECT_TRUE(conf.saveFile(path.c_str()));
    EXPECT_EQ(FileText(path), kSampleText);
    EXPECT_EQ(dir.list(), Names{"out.conf"}) << "no temporary file may remain";
}

TEST(ConfSaveTest, StreamStaysOpenAtItsEnd) {
    ConfParser conf;
    conf.createSection("s");
    FILE* stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    fputs("head\n", stream);
    EXPECT_TRUE(conf.saveFile(stream));
    // This write lands after the section only if saveFile neither closed the stream nor moved its
    // position.
    fputs("tail\n", stream);
    rewind(stream);
    char buffer[64] = {};
    // 5 bytes of "head\n", 4 of "[s]\n" and 5 of "tail\n" make 14. Reading one byte less than the
    // zeroed buffer holds keeps a terminating NUL for the string comparison.
    EXPECT_EQ(fread(buffer, 1, sizeof buffer - 1, stream), 14u);
    EXPECT_STREQ(buffer, "head\n[s]\ntail\n");
    fclose(stream);
}

TEST(ConfSaveTest, EmptyStoreGivesEmptyFile) {
    ScratchDir dir;
    const std::string path = dir.file("out.conf");
    // The old text makes the empty result meaningful: a save that skipped its work because there
    // is nothing to write would leave this content behind.
    ASSERT_TRUE(WriteWholeFile(path, kOldContent));
    ConfParser conf;
    EXPECT_TRUE(conf.saveFile(path.c_str()));
    EXPECT_EQ(FileText(path), "");
    EXPECT_EQ(SaveToMemory(conf).text, "");
}

// Runs each refused store through five calls: the stream save, the path save without and with an
// error argument, updateFile and updateText. All must fail before they change any output. The
// second table holds near misses that must be written as they are.
TEST(ConfSaveTest, RefusesStoresThatWouldNotReadBack) {
    // Built by count, because the literal "\0" would convert to an empty string. Concatenation
    // with it keeps the NUL byte.
    const std::string nul(1, '\0');
    // These fragments end the expected messages. The row "lf in key" expects: the key "a\x0ab" of
    // section [s], followed by this text.
    const std::string lf = "holds a line feed, which would end its line";
    const std::string cut = "holds a NUL byte, which would end the text of its line";
    const std::string comment = ", which makes its line a comment";
    const std::string header =
        "starts with '[' and its value ends with ']', which makes its line a section header";
    // The message names the section or key (control bytes as \xHH) and the
    // rule it breaks.
    const struct {
        // Used only to label the row in a failure report.
        const char* name;
        std::string section, key, value, message;
    } refused[] = {
        {"empty section name", "", "k", "v", "the section name is empty"},
        {"lf in section name", "a\nb", "k", "v", "the section name \"a\\x0ab\" " + lf},
        {"nul in section name", "a" + nul, "k", "v", "the section name \"a\\x00\" " + cut},
        {"empty key", "s", "", "v", "the key \"\" of section [s] is empty"},
        {"blank key", "s", " \t", "v", "the key \" \\x09\" of section [s] is empty"},
        {"lf in key", "s", "a\nb", "v", "the key \"a\\x0ab\" of section [s] " + lf},
        {"nul in key", "s", nul + "k", "v", "the key \"\\x00k\" of section [s] " + cut},
        {"= in key", "s", "a=b", "v",
         "the key \"a=b\" of section [s] holds '=', where reading would end the key"},
        {"# key", "s", "#k", "v", "the key \"#k\" of section [s] starts with '#'" + comment},
        {"; key", "s", ";k", "v", "the key \";k\" of section [s] starts with ';'" + comment},
        {"# key after blanks", "s", " #k", "v",
         "the key \" #k\" of section [s] starts with '#'" + comment},
        {"lf in value", "s", "k", "a\nb", "the key \"k\" of section [s] has a value that " + lf},
        {"nul in value", "s", "k", "a" + nul + "b",
         "the key \"k\" of section [s] has a value that " + cut},
        {"key and value make a header", "s", "[k", "v]", "the key \"[k\" of section [s] " + header},
        {"header behind blanks", "s", " [k", "v] ", "the key \" [k\" of section [s] " + header},
    };
    ScratchDir dir;
    const std::string path = dir.file("target.conf");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Written again for every row, so a row that wrongly changed the file does not spoil the
        // checks of the next one.
        ASSERT_TRUE(WriteWholeFile(path, kOldContent));
        ConfParser conf;
        // A valid entry next to the bad one. In the rows with section "s", "fine" sorts first, so
        // a save that checked line by line while writing would already have put out "[fine]"; the
        // empty capture below rules that out.
        conf.setValue("fine", "k", "v", true);
        conf.setValue(c.section, c.key, c.value, true);
        StreamCapture captured = SaveToMemory(conf);
        EXPECT_FALSE(captured.saved);
        EXPECT_EQ(captured.text, "");
        EXPECT_FALSE(conf.saveFile(path.c_str()));
        KOVAUtils::ConfDiagnostic error;
        EXPECT_FALSE(conf.saveFile(path.c_str(), error));
        EXPECT_EQ(error.kind, KOVAUtils::ConfDiagnostic::kRefused);
        EXPECT_EQ(error.message, c.message);
        // Reset so that the message compared next must come from this call and cannot be left over
        // from the one before.
        error = KOVAUtils::ConfDiagnostic();
        EXPECT_FALSE(conf.updateFile(path.c_str(), error));
        EXPECT_EQ(error.message, c.message);
        // A marker text: updateText must leave its output argument alone when it refuses.
        std::string edited = "untouched";
        error = KOVAUtils::ConfDiagnostic();
        EXPECT_FALSE(conf.updateText(kOldContent, edited, error));
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(edited, "untouched");
        EXPECT_EQ(FileText(path), kOldContent);
        // A refused path save or update must not leave a temporary file beside the target.
        EXPECT_EQ(dir.list(), Names{"target.conf"});
    }

    // Blanks, brackets and signs are harmless where they cannot change how the line is read.
    // "k]=]" ends with ']' but does not start with '['; in "k==#;" the first '=' ends the key and
    // the rest, "=#;", is the value.
    const struct {
        std::string section, key, value, text;
    } accepted[] = {
        {" s ", " k ", " v ", "[ s ]\n k = v \n"},
        {"[s]", "[k", "v", "[[s]]\n[k=v\n"},
        {"s", "k]", "]", "[s]\nk]=]\n"},
        {"=#;", "k", "=#;", "[=#;]\nk==#;\n"},
    };
    for (const auto& c : accepted) {
        ConfParser conf;
        conf.setValue(c.section, c.key, c.value, true);
        EXPECT_EQ(SaveToMemory(conf).text, c.text);
    }
}

TEST(ConfSaveTest, SaveLoadSaveGivesSameBytes) {
    ScratchDir dir;
    const std::string source = dir.file("source.conf");
    // The input mixes CRLF and LF endings, blanks around names and values, an empty line, a
    // comment and unsorted sections. The first save may normalise all that; saving the reloaded
    // result must then change nothing more.
    ASSERT_TRUE(WriteWholeFile(
        source,
        "; messy input\r\n[net]\r\n  ip = 10.0.0.1  \r\nmask=24\n\n[ spaced ]\nk = a=b\n"
        "[app]\nname = x # not a comment\nlist=a,b;c\nempty =\n[k=v]\n"));
    ConfParser first(source.c_str());
    const std::string once = dir.file("once.conf");
    const std::string twice = dir.file("twice.conf");
    ASSERT_TRUE(first.saveFile(once.c_str()));
    ConfParser second(once.c_str());
    ASSERT_TRUE(second.saveFile(twice.c_str()));
    EXPECT_EQ(FileText(once), FileText(twice));
    EXPECT_EQ(first.enumSections(), second.enumSections());
    for (const std::string& section : first.enumSections()) {
        for (const std::string& key : first.enumSectionKeys(section)) {
            // The two fallbacks differ on purpose: a key that either store cannot find makes the
            // comparison fail, even if both miss it.
            EXPECT_EQ(first.getString(section, key, "?"), second.getString(section, key, "!"));
        }
    }
    // Comparing the two stores would not notice if both loads cut the value at '#', so the full
    // text is pinned here.
    EXPECT_EQ(second.getString("app", "name", ""), "x # not a comment");
}

TEST(ConfSaveTest, KeepsModeOfExistingFileAndMasksNewOnes) {
    ScratchDir dir;
    ConfParser conf = SampleStore();
    const std::string existing = dir.file("existing.conf");
    ASSERT_TRUE(WriteWholeFile(existing, kOldContent));
    // An unusual mode: a new file under a common umask such as 022 would get 0644, so 0604 after
    // the save shows that the old file's mode was carried over.
    ASSERT_EQ(chmod(existing.c_str(), 0604), 0);
    EXPECT_TRUE(conf.saveFile(existing.c_str()));
    EXPECT_EQ(ModeOf(existing), 0604u);
    EXPECT_EQ(FileText(existing), kSampleText);

    // The umask belongs to the whole process, so it is put back right after the save. The check in
    // between is an EXPECT, since a failed ASSERT would return with the changed umask still in
    // force.
    const mode_t previous = umask(027);
    const std::string created = dir.file("created.conf");
    EXPECT_TRUE(conf.saveFile(created.c_str()));
    umask(previous);
    // 0666 with the bits of 027 removed is 0640.
    EXPECT_EQ(ModeOf(created), 0640u);
}

TEST(ConfSaveTest, FollowsSymbolicLinksAndKeepsThem) {
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    const std::string real = dir.file("real/target.conf");
    ASSERT_TRUE(WriteWholeFile(real, kOldContent));
    // This target is relative and is resolved from the directory holding the link; the next link
    // uses the full path from dir.file. Saving through link2 thus passes both forms: link2, link1,
    // real/target.conf.
    ASSERT_EQ(symlink("real/target.conf", dir.file("link1").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("link1").c_str(), dir.file("link2").c_str()), 0);
    // The directory behind this link exists but the file does not, so the save has to create
    // real/new.conf instead of putting a file in place of the link.
    ASSERT_EQ(symlink("real/new.conf", dir.file("dangling").c_str()), 0);

    ConfParser conf = SampleStore();
    EXPECT_TRUE(conf.saveFile(dir.file("link2").c_str()));
    EXPECT_EQ(FileText(real), kSampleText);
    EXPECT_TRUE(conf.saveFile(dir.file("dangling").c_str()));
    EXPECT_EQ(FileText(dir.file("real/new.conf")), kSampleText);

    // A loop names no file: nothing to follow, and no link to replace.
    ASSERT_EQ(symlink("loop-b", dir.file("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", dir.file("loop-b").c_str()), 0);
    EXPECT_FALSE(conf.saveFile(dir.file("loop-a").c_str()));

    struct stat info;
    for (const char* link : {"link1", "link2", "dangling", "loop-a", "loop-b"}) {
        // lstat looks at the link itself. A save that renamed its new file over the link would
        // show up here as a regular file.
        ASSERT_EQ(lstat(dir.file(link).c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
    }
    EXPECT_EQ(dir.list(), (Names{"dangling", "link1", "link2", "loop-a", "loop-b", "real"}));
}

// The rename puts a new file under the saved name; other names of the old
// file keep its text, for saveFile and updateFile alike.
TEST(ConfSaveTest, HardLinkedFileIsReplacedByANewOne) {
    ScratchDir dir;
    ConfParser conf = SampleStore();
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "updateFile" : "saveFile");
        const std::string saved = dir.file("saved.conf");
        const std::string other = dir.file("other.conf");
        // Clears what the first round left, since link fails when the new name already exists. In
        // the first round there is nothing to remove and the ignored failures do no harm.
        unlink(saved.c_str());
        unlink(other.c_str());
        ASSERT_TRUE(WriteWholeFile(saved, kOldContent));
        ASSERT_EQ(link(saved.c_str(), other.c_str()), 0);
        EXPECT_TRUE(update ? conf.updateFile(saved.c_str()) : conf.saveFile(saved.c_str()));
        // Reads a value back instead of comparing whole texts, so the same check serves both calls
        // whatever layout updateFile gives the file.
        ConfParser reloaded(saved.c_str());
        EXPECT_EQ(reloaded.getString("b", "z", ""), "last");
        EXPECT_EQ(FileText(other), kOldContent);
    }
}

TEST(ConfSaveTest, MissingDirectoryFailsQuietly) {
    ScratchDir dir;
    ConfParser conf = SampleStore();
    // Captured to show that these failures are told through the return value alone, with nothing
    // printed.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(conf.saveFile(dir.file("none/out.conf").c_str()));
    EXPECT_FALSE(conf.saveFile(""));
    // The cast picks the path overload; a bare nullptr would be ambiguous between const char* and
    // FILE*.
    EXPECT_FALSE(conf.saveFile(static_cast<const char*>(nullptr)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(dir.list().empty());
}

// The failures of saveFile, updateFile and updateText with `error` say
// which they are; a success resets `error`.
TEST(ConfSaveTest, FailuresSayWhichTheyAre) {
    using KOVAUtils::ConfDiagnostic;
    ScratchDir dir;
    ConfParser conf;
    conf.setValue("s", "k", "v", true);
    ConfDiagnostic error;
    // The parent directory is absent, so both calls must report the system's ENOENT beside
    // kNotSaved.
    const std::string missing = dir.file("none/x.conf");
    EXPECT_FALSE(conf.saveFile(missing.c_str(), error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kNotSaved);
    EXPECT_EQ(error.error, ENOENT);
    error = ConfDiagnostic();
    EXPECT_FALSE(conf.updateFile(missing.c_str(), error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kNotSaved);
    EXPECT_EQ(error.error, ENOENT);

    const std::string bad = dir.file("bad.conf");
    ASSERT_TRUE(WriteWholeFile(bad, "[a]\n[a]\n"));
    EXPECT_FALSE(conf.updateFile(bad.c_str(), error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kRepeatedSection);
    EXPECT_EQ(error.line, 2u);
    std::string edited = "untouched";
    error = ConfDiagnostic();
    EXPECT_FALSE(conf.updateText("k=v\n", edited, error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kKeyBeforeSection);
    EXPECT_EQ(error.line, 1u);
    EXPECT_FALSE(conf.updateFile(dir.path().c_str(), error));
    EXPECT_EQ(error.kind, ConfDiagnostic::kNotSaved) << error.message;
    EXPECT_EQ(FileText(bad), "[a]\n[a]\n");

    const std::string good = dir.file("good.conf");
    for (int update = 0; update < 3; ++update) {
        // Starts from a failure kind, so kNone afterwards proves that the successful call reset
        // it.
        error.kind = ConfDiagnostic::kRefused;
        const bool done = update == 0   ? conf.saveFile(good.c_str(), error)
                          : update == 1 ? conf.updateFile(good.c_str(), error)
                                        : conf.updateText("", edited, error);
        EXPECT_TRUE(done);
        EXPECT_EQ(error.kind, ConfDiagnostic::kNone);
    }
    // saveFile created the file and updateFile, run with the same store, left the same text.
    // updateText builds that text from an empty input.
    EXPECT_EQ(FileText(good), "[s]\nk=v\n");
    EXPECT_EQ(edited, "[s]\nk=v\n");
}

// Run as an unprivileged user (root writes into any directory): a file
// that may be written is rewritten in place in a directory that takes no
// new file; a read-only file and a new file are not saved.
TEST(ConfSaveTest, ReadOnlyDirectoryRewritesWritableFileInPlace) {
    // Dropping privileges would affect the tests that follow, so it happens in a child. The
    // returned string carries the result back, and an empty one means success.
    const kova_test::ChildOutcome outcome = kova_test::RunInChild([] {
        if (!kova_test::DropPrivileges({})) return std::string("cannot drop privileges");
        // Created after the privileges are dropped, so the unprivileged user owns the directory
        // and may change its mode.
        ScratchDir dir;
        const std::string writable = dir.file("writable.conf");
        const std::string readOnly = dir.file("readonly.conf");
        if (!WriteWholeFile(writable, kOldContent) || !WriteWholeFile(readOnly, kOldContent) ||
            chmod(readOnly.c_str(), 0444) != 0 || chmod(dir.path().c_str(), 0555) != 0) {
            return std::string("cannot set up the directory");
        }
        ConfParser conf = SampleStore();
        // Problems are collected instead of returned at once, so the directory mode is restored
        // below in any case and one run reports them all.
        std::string failure;
        if (!conf.saveFile(writable.c_str())) failure += "the writable file was not saved; ";
        if (conf.saveFile(readOnly.c_str())) failure += "the read-only file was saved; ";
        if (conf.saveFile(dir.file("new.conf").c_str())) failure += "a new file was saved; ";
        // Without write permission on the directory its entries could not be removed afterwards.
        chmod(dir.path().c_str(), 0755);
        if (FileText(writable) != kSampleText) failure += "the writable file is not the store; ";
        if (FileText(readOnly) != kOldContent) failure += "the read-only file changed; ";
        if (dir.list() != Names{"readonly.conf", "writable.conf"}) failure += "files were left";
        return failure;
    });
    EXPECT_EQ(outcome.failure, "");
}

TEST(ConfSaveTest, FailedWritesAreReported) {
    ConfParser conf = SampleStore();
    // Writes to this Linux device fail with ENOSPC, as on a full disk.
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without a buffer the write error arises during saveFile; with one it might appear only when
    // the stream is flushed later.
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_FALSE(conf.saveFile(full));
    fclose(full);
    EXPECT_FALSE(conf.saveFile("/dev/full"));

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // With no reader left, a write to the pipe fails with EPIPE and raises SIGPIPE, which would
    // end the test process by default. Hence the signal is ignored before anything is written.
    close(ends[0]);
    const sighandler_t previous = signal(SIGPIPE, SIG_IGN);
    FILE* broken = fdopen(ends[1], "w");
    setvbuf(broken, nullptr, _IONBF, 0);
    EXPECT_FALSE(conf.saveFile(broken));
    fclose(broken);
    // Restored only after fclose, which may itself still write to the broken pipe.
    signal(SIGPIPE, previous);
}

// Runs in a child so that the file-size limit stays out of the test process.
TEST(ConfSaveTest, FileSizeLimitLeavesOldFileAndNoTemporary) {
    ScratchDir dir;
    const std::string path = dir.file("target.conf");
    ASSERT_TRUE(WriteWholeFile(path, kOldContent));
    ConfParser conf;
    // The shortest line, "key0=" with 100 letters and a line feed, takes 106 bytes, so the store
    // needs over 212000 bytes and far exceeds the 4096-byte limit set below.
    for (int i = 0; i < 2000; ++i) {
        conf.setValue("section", "key" + std::to_string(i), std::string(100, 'v'), true);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ ends the process. Ignored, it lets the oversized write
        // fail with EFBIG, so saveFile can clean up and return false.
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // The status is inverted: 0 means that the save failed as wanted. _exit skips destructors
        // and exit handlers, so the child does not run the cleanup of the ScratchDir it shares
        // with the parent.
        _exit(conf.saveFile(path.c_str()) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Checking WIFEXITED first keeps a child killed by a signal from passing as a failed save.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "save must fail";
    EXPECT_EQ(FileText(path), kOldContent);
    EXPECT_EQ(dir.list(), Names{"target.conf"});
}

}  // namespace
