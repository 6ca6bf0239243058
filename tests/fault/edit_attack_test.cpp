// SPDX-License-Identifier: Apache-2.0
// Edits attacked from around them: the path's link swapped or the file
// replaced by another program between the read and the save (made to
// happen exactly there by this program's own read, which the library's
// calls bind to), /proc links that lead into another mount namespace or to
// a file without a name, and a terminal read by a process without one.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fault_support.h"
#include "kovautils/conf.h"

namespace {

// Run once, just before the next read of the library (or of anything).
std::function<void()>& BeforeNextRead() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real = kova_fault::Real<ssize_t (*)(int, void*, size_t)>("read");
    if (BeforeNextRead()) {
        const std::function<void()> hook = std::move(BeforeNextRead());
        BeforeNextRead() = nullptr;
        hook();
    }
    return real(fd, buffer, size);
}

namespace {

using kova_fault::ReadWholeFile;
using kova_fault::RunInChild;
using kova_fault::ScratchDir;
using kova_fault::WriteWholeFile;

const char kOld[] = "[app]\nkey=old\n";
const char kSecret[] = "[root]\npassword=hunter2\n";

std::string Text(const std::string& path) {
    std::string text;
    return ReadWholeFile(path, text) ? text : "(unreadable)";
}

// updateFile through dir/link.conf -> big.conf, with something done to the
// directory at the moment the file is read.
struct RaceCase {
    const char* name;
    void (*meanwhile)(const ScratchDir& dir);
    bool saved;             // updateFile's answer
    const char* bigAfter;   // big.conf afterwards ("" : the new text)
    const char* otherName;  // another file whose bytes must stay as given
    const char* otherText;
};

void RepointLink(const ScratchDir& dir) {
    unlink(dir.file("link.conf").c_str());
    symlink("secret.conf", dir.file("link.conf").c_str());
}

void ReplaceByRename(const ScratchDir& dir) {
    WriteWholeFile(dir.file("editor.tmp"), "[app]\nkey=editor\n");
    rename(dir.file("editor.tmp").c_str(), dir.file("big.conf").c_str());
}

void RemoveFile(const ScratchDir& dir) {
    unlink(dir.file("big.conf").c_str());
}

const RaceCase kRaces[] = {
    // The save goes to the file read, never where the link points now.
    {"link_repointed", RepointLink, true, "", "secret.conf", kSecret},
    // Another program's replacement is not overwritten unseen.
    {"file_replaced", ReplaceByRename, false, "[app]\nkey=editor\n", "secret.conf", kSecret},
    // A file removed meanwhile is not made again by its name.
    {"file_removed", RemoveFile, false, nullptr, "secret.conf", kSecret},
};

TEST(EditAttack, WhatIsReplacedIsWhatWasRead) {
    for (const RaceCase& c : kRaces) {
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(WriteWholeFile(dir.file("big.conf"), kOld));
        ASSERT_TRUE(WriteWholeFile(dir.file("secret.conf"), kSecret));
        ASSERT_EQ(symlink("big.conf", dir.file("link.conf").c_str()), 0);
        KOVAUtils::ConfParser store;
        store.setValue("app", "key", "new", true);
        BeforeNextRead() = [&] {
            c.meanwhile(dir);
        };
        EXPECT_EQ(store.updateFile(dir.file("link.conf").c_str()), c.saved) << c.name;
        BeforeNextRead() = nullptr;
        if (c.bigAfter == nullptr) {
            EXPECT_NE(access(dir.file("big.conf").c_str(), F_OK), 0) << c.name;
        } else {
            EXPECT_EQ(Text(dir.file("big.conf")), *c.bigAfter ? c.bigAfter : "[app]\nkey=new\n")
                << c.name;
        }
        EXPECT_EQ(Text(dir.file(c.otherName)), c.otherText) << c.name;
        for (const std::string& name : dir.list()) {
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << c.name << ": " << name;
        }
    }
}

// A link to a root-only file swapped in for the file after the walk, while
// the edit waits for the lock: the file's name is opened without following
// it, so the edit fails and never reads a byte that the link leads to.
TEST(EditAttack, LinkSwappedInBeforeTheOpenIsNotFollowed) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.file("app.conf");
    ASSERT_TRUE(WriteWholeFile(file, kOld));
    ASSERT_TRUE(WriteWholeFile(dir.file("secret.conf"), kSecret));
    ASSERT_EQ(chmod(dir.file("secret.conf").c_str(), 0600), 0);
    // Held by another process: a descriptor held here would be inherited.
    int letGo[2];
    const pid_t holder = kova_fault::HoldLockInChild(file, letGo);
    ASSERT_GT(holder, 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t editor = fork();
    ASSERT_GE(editor, 0);
    if (editor == 0) {
        KOVAUtils::ConfFileEdit edit;
        KOVAUtils::ConfDiagnostic error;
        const bool begun = edit.begin(file.c_str(), 10, false, error);
        const std::string outcome =
            std::string(begun ? "begun" : strerror(error.error)) +
            (edit.originalText().find("hunter2") != std::string::npos ? ", secret read" : "");
        (void)!write(report[1], outcome.data(), outcome.size());
        _exit(0);
    }
    close(report[1]);
    for (int tries = 0;
         tries < 5000 && !kova_test::ProcessHasOpen(editor, dir.file(".app.conf.lock")); ++tries) {
        usleep(1000);
    }
    ASSERT_EQ(symlink("secret.conf", dir.file("swap").c_str()), 0);
    ASSERT_EQ(rename(dir.file("swap").c_str(), file.c_str()), 0);
    (void)!write(letGo[1], "x", 1);
    waitpid(holder, nullptr, 0);
    close(letGo[0]);
    close(letGo[1]);
    char outcome[256];
    const ssize_t got = ::read(report[0], outcome, sizeof outcome);
    close(report[0]);
    waitpid(editor, nullptr, 0);
    EXPECT_EQ(std::string(outcome, got > 0 ? static_cast<size_t>(got) : 0), strerror(ELOOP));
    EXPECT_EQ(Text(dir.file("secret.conf")), kSecret);
}

// /proc/self/fd/N of a file that has been deleted: neither a save nor an
// edit makes a file named after the link's text.
TEST(EditAttack, DeletedFileThroughProcIsNeverMadeAgain) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.file("f.conf");
    ASSERT_TRUE(WriteWholeFile(file, kOld));
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(file.c_str()), 0);
    const std::string byProc = "/proc/self/fd/" + std::to_string(fd);
    KOVAUtils::ConfParser store;
    ASSERT_TRUE(store.loadFromFile(byProc.c_str()));  // the kernel reads it
    store.setValue("app", "key", "new", true);
    EXPECT_FALSE(store.updateFile(byProc.c_str()));
    EXPECT_FALSE(store.saveFile(byProc.c_str()));
    EXPECT_TRUE(dir.list().empty());
    close(fd);
}

// /proc/self/fd/N of a file that still has its name: an edit by that path
// is refused with a reason (the link's text is not a name to replace it
// by), and the file stays as it was.
TEST(EditAttack, EditThroughProcLinkToAFileIsRefused) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.file("f.conf");
    ASSERT_TRUE(WriteWholeFile(file, kOld));
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string byProc = "/proc/self/fd/" + std::to_string(fd);
    KOVAUtils::ConfFileEdit edit;
    KOVAUtils::ConfDiagnostic error;
    EXPECT_FALSE(edit.begin(byProc.c_str(), 0, false, error));
    EXPECT_EQ(error.error, EXDEV);
    EXPECT_NE(error.message.find("/proc link"), std::string::npos) << error.message;
    EXPECT_EQ(Text(file), kOld);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"f.conf"});
    close(fd);
}

// /proc/self/fd/N of a pipe (what /dev/stdout is in a pipeline) is written
// through the link, as an open of that path writes; the pipe is never
// replaced or given a name.
TEST(EditAttack, PipeThroughProcIsWrittenInPlace) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const std::string byProc = "/proc/self/fd/" + std::to_string(ends[1]);
    KOVAUtils::ConfParser store;
    store.setValue("app", "key", "new", true);
    EXPECT_TRUE(store.saveFile(byProc.c_str()));
    close(ends[1]);
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(ends[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
    close(ends[0]);
    EXPECT_EQ(text, "[app]\nkey=new\n");
}

// A file seen through /proc/PID/root of a process in another mount
// namespace (a container) is edited there; the same path on the host is
// not touched, and a missing file is made there, not on the host.
TEST(EditAttack, ProcRootEditsTheOtherNamespacesFile) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string hostFile = dir.file("app.conf");
    ASSERT_TRUE(WriteWholeFile(hostFile, kSecret));
    int ready[2];
    int finish[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(finish), 0);
    const pid_t container = fork();
    ASSERT_GE(container, 0);
    if (container == 0) {
        close(ready[0]);
        close(finish[1]);
        char answer = 's';
        if (unshare(CLONE_NEWNS) == 0 &&
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "mode=0755") == 0 &&
            WriteWholeFile(hostFile, kOld)) {
            answer = 'y';
        }
        (void)!write(ready[1], &answer, 1);
        char done;
        (void)!::read(finish[0], &done, 1);
        _exit(0);
    }
    close(ready[1]);
    close(finish[0]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    const std::string inside = "/proc/" + std::to_string(container) + "/root" + dir.path();
    if (answer == 'y') {
        KOVAUtils::ConfParser store;
        ASSERT_TRUE(store.loadFromFile((inside + "/app.conf").c_str()));
        EXPECT_EQ(store.getString("app", "key", ""), "old");
        store.setValue("app", "key", "new", true);
        EXPECT_TRUE(store.updateFile((inside + "/app.conf").c_str()));
        EXPECT_TRUE(store.saveFile((inside + "/made.conf").c_str()));
        EXPECT_EQ(Text(inside + "/app.conf"), "[app]\nkey=new\n");
        EXPECT_EQ(Text(inside + "/made.conf"), "[app]\nkey=new\n");
        EXPECT_EQ(Text(hostFile), kSecret);
        EXPECT_EQ(dir.list(), std::vector<std::string>{"app.conf"});
    }
    close(finish[1]);
    int status;
    waitpid(container, &status, 0);
    if (answer != 'y') {
        GTEST_SKIP() << "no mount namespace here (needs privilege)";
    }
}

// A process without a controlling terminal (a daemon after setsid) that
// reads a terminal's path never gets it as its controlling terminal.
TEST(EditAttack, ReadingATerminalNeverMakesItControlling) {
    const kova_fault::ChildOutcome outcome = RunInChild([]() -> std::string {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            return "skip";
        }
        const std::string slave = ptsname(master);
        if (setsid() < 0) {
            return "setsid failed";
        }
        // A line and an end of file (^D) for every read that comes.
        const std::string input = "[s]\nk=v\n\x04\x04\x04\x04";
        if (write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
            return "write to the terminal failed";
        }
        KOVAUtils::ConfParser store;
        std::vector<std::string> lines;
        store.loadFromFile(slave.c_str());
        store.loadFile(slave.c_str(), lines);
        store.updateFile(slave.c_str());
        const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY);
        if (tty >= 0) {
            return "the terminal became the controlling terminal";
        }
        return "";
    });
    if (outcome.skipped) {
        GTEST_SKIP() << "no pseudo-terminal here";
    }
    EXPECT_EQ(outcome.failure, "");
}

}  // namespace
