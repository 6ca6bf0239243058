// SPDX-License-Identifier: Apache-2.0
#include <kovautils/conf.h>

#include "child_body.h"
#include "conf_reference.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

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

const char kOldContent[] = "[old]\nkept=yes\n";

// What saveFile(FILE*) writes, caught in memory.
struct StreamCapture {
    bool saved;
    std::string text;
};

StreamCapture SaveToMemory(ConfParser& conf) {
    StreamCapture result{false, std::string()};
    result.saved = kova_reference::SaveToString(conf, result.text);
    return result;
}

mode_t ModeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

ConfParser SampleStore() {
    ConfParser conf;
    conf.setValue("b", "z", "last", true);
    conf.setValue("b", "a", "x = y", true);
    conf.createSection("a");
    conf.setValue("c", "k", "", true);
    conf.setValue("[c]", "#in-value", "#;[]", false);
    conf.setValue("c", "[k", "v", true);
    return conf;
}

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
    fputs("tail\n", stream);
    rewind(stream);
    char buffer[64] = {};
    EXPECT_EQ(fread(buffer, 1, sizeof buffer - 1, stream), 14u);
    EXPECT_STREQ(buffer, "head\n[s]\ntail\n");
    fclose(stream);
}

TEST(ConfSaveTest, EmptyStoreGivesEmptyFile) {
    ScratchDir dir;
    const std::string path = dir.file("out.conf");
    ASSERT_TRUE(WriteWholeFile(path, kOldContent));
    ConfParser conf;
    EXPECT_TRUE(conf.saveFile(path.c_str()));
    EXPECT_EQ(FileText(path), "");
    EXPECT_EQ(SaveToMemory(conf).text, "");
}

TEST(ConfSaveTest, RefusesStoresThatWouldNotReadBack) {
    const std::string nul(1, '\0');
    const struct {
        const char* name;
        std::string section, key, value;
    } refused[] = {
        {"empty section name", "", "k", "v"},
        {"lf in section name", "a\nb", "k", "v"},
        {"nul in section name", "a" + nul, "k", "v"},
        {"empty key", "s", "", "v"},
        {"blank key", "s", " \t", "v"},
        {"lf in key", "s", "a\nb", "v"},
        {"nul in key", "s", nul + "k", "v"},
        {"= in key", "s", "a=b", "v"},
        {"# key", "s", "#k", "v"},
        {"; key", "s", ";k", "v"},
        {"# key after blanks", "s", " #k", "v"},
        {"lf in value", "s", "k", "a\nb"},
        {"nul in value", "s", "k", "a" + nul + "b"},
        {"key and value make a header", "s", "[k", "v]"},
        {"header behind blanks", "s", " [k", "v] "},
    };
    ScratchDir dir;
    const std::string path = dir.file("target.conf");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteWholeFile(path, kOldContent));
        ConfParser conf;
        conf.setValue("fine", "k", "v", true);
        conf.setValue(c.section, c.key, c.value, true);
        StreamCapture captured = SaveToMemory(conf);
        EXPECT_FALSE(captured.saved);
        EXPECT_EQ(captured.text, "");
        EXPECT_FALSE(conf.saveFile(path.c_str()));
        EXPECT_EQ(FileText(path), kOldContent);
        EXPECT_EQ(dir.list(), Names{"target.conf"});
    }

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
            EXPECT_EQ(first.getString(section, key, "?"), second.getString(section, key, "!"));
        }
    }
    EXPECT_EQ(second.getString("app", "name", ""), "x # not a comment");
}

TEST(ConfSaveTest, KeepsModeOfExistingFileAndMasksNewOnes) {
    ScratchDir dir;
    ConfParser conf = SampleStore();
    const std::string existing = dir.file("existing.conf");
    ASSERT_TRUE(WriteWholeFile(existing, kOldContent));
    ASSERT_EQ(chmod(existing.c_str(), 0604), 0);
    EXPECT_TRUE(conf.saveFile(existing.c_str()));
    EXPECT_EQ(ModeOf(existing), 0604u);
    EXPECT_EQ(FileText(existing), kSampleText);

    const mode_t previous = umask(027);
    const std::string created = dir.file("created.conf");
    EXPECT_TRUE(conf.saveFile(created.c_str()));
    umask(previous);
    EXPECT_EQ(ModeOf(created), 0640u);
}

TEST(ConfSaveTest, FollowsSymbolicLinksAndKeepsThem) {
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    const std::string real = dir.file("real/target.conf");
    ASSERT_TRUE(WriteWholeFile(real, kOldContent));
    ASSERT_EQ(symlink("real/target.conf", dir.file("link1").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("link1").c_str(), dir.file("link2").c_str()), 0);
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
        unlink(saved.c_str());
        unlink(other.c_str());
        ASSERT_TRUE(WriteWholeFile(saved, kOldContent));
        ASSERT_EQ(link(saved.c_str(), other.c_str()), 0);
        EXPECT_TRUE(update ? conf.updateFile(saved.c_str()) : conf.saveFile(saved.c_str()));
        ConfParser reloaded(saved.c_str());
        EXPECT_EQ(reloaded.getString("b", "z", ""), "last");
        EXPECT_EQ(FileText(other), kOldContent);
    }
}

TEST(ConfSaveTest, MissingDirectoryFailsQuietly) {
    ScratchDir dir;
    ConfParser conf = SampleStore();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(conf.saveFile(dir.file("none/out.conf").c_str()));
    EXPECT_FALSE(conf.saveFile(""));
    EXPECT_FALSE(conf.saveFile(static_cast<const char*>(nullptr)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(dir.list().empty());
}

// Run as an unprivileged user (root writes into any directory): a file
// that may be written is rewritten in place in a directory that takes no
// new file; a read-only file and a new file are not saved.
TEST(ConfSaveTest, ReadOnlyDirectoryRewritesWritableFileInPlace) {
    const kova_test::ChildOutcome outcome = kova_test::RunInChild([] {
        if (!kova_test::DropPrivileges({})) return std::string("cannot drop privileges");
        ScratchDir dir;
        const std::string writable = dir.file("writable.conf");
        const std::string readOnly = dir.file("readonly.conf");
        if (!WriteWholeFile(writable, kOldContent) || !WriteWholeFile(readOnly, kOldContent) ||
            chmod(readOnly.c_str(), 0444) != 0 || chmod(dir.path().c_str(), 0555) != 0) {
            return std::string("cannot set up the directory");
        }
        ConfParser conf = SampleStore();
        std::string failure;
        if (!conf.saveFile(writable.c_str())) failure += "the writable file was not saved; ";
        if (conf.saveFile(readOnly.c_str())) failure += "the read-only file was saved; ";
        if (conf.saveFile(dir.file("new.conf").c_str())) failure += "a new file was saved; ";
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
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_FALSE(conf.saveFile(full));
    fclose(full);
    EXPECT_FALSE(conf.saveFile("/dev/full"));

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const sighandler_t previous = signal(SIGPIPE, SIG_IGN);
    FILE* broken = fdopen(ends[1], "w");
    setvbuf(broken, nullptr, _IONBF, 0);
    EXPECT_FALSE(conf.saveFile(broken));
    fclose(broken);
    signal(SIGPIPE, previous);
}

// Runs in a child so that the file-size limit stays out of the test process.
TEST(ConfSaveTest, FileSizeLimitLeavesOldFileAndNoTemporary) {
    ScratchDir dir;
    const std::string path = dir.file("target.conf");
    ASSERT_TRUE(WriteWholeFile(path, kOldContent));
    ConfParser conf;
    for (int i = 0; i < 2000; ++i) {
        conf.setValue("section", "key" + std::to_string(i), std::string(100, 'v'), true);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(conf.saveFile(path.c_str()) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "save must fail";
    EXPECT_EQ(FileText(path), kOldContent);
    EXPECT_EQ(dir.list(), Names{"target.conf"});
}

}  // namespace
