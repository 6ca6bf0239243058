// SPDX-License-Identifier: Apache-2.0
// The library's system calls, made to fail on purpose.
//
// This program defines open, openat, read, write, writev, vmsplice, poll, waitpid, waitid, fsync
// and fchmod itself; the dynamic linker binds the library's calls to these definitions
// before the C library's. While interruptions are armed, each call first
// fails with EINTR, as if a signal had arrived at that moment, and the retry
// that follows goes through to the real function with at most half the
// requested size (read and write), so that short transfers are exercised
// too: a load, a save and a capturing run must then give exactly what they
// give undisturbed. Reads can also be made to fail for good part way
// through a file, and fchmod reports the mode a file had before it.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_pattern.h"
#include "fault_support.h"
#include "kovautils/conf.h"
#include "kovautils/process.h"

namespace {

using kova_fault::Real;

enum Call { kOpen, kRead, kWrite, kSplice, kPoll, kWait, kFsync, kCallCount };

struct Interruptions {
    bool armed = false;
    bool failNext[kCallCount] = {};
    int injected[kCallCount] = {};
    // Reads that still succeed before every further one fails with EIO;
    // negative: no such failure.
    int readsBeforeError = -1;
    // The permission bits of the last file given to fchmod, before it.
    int modeBeforeFchmod = -1;
};

Interruptions& State() {
    static Interruptions state;
    return state;
}

// True when this call is to fail with EINTR; every other call of each kind
// is let through.
bool Interrupt(Call call) {
    Interruptions& state = State();
    if (!state.armed) {
        return false;
    }
    state.failNext[call] = !state.failNext[call];
    if (!state.failNext[call]) {
        return false;
    }
    ++state.injected[call];
    errno = EINTR;
    return true;
}

bool ReadFailsForGood() {
    Interruptions& state = State();
    if (state.readsBeforeError < 0) {
        return false;
    }
    if (state.readsBeforeError == 0) {
        errno = EIO;
        return true;
    }
    --state.readsBeforeError;
    return false;
}

size_t Shortened(size_t size) {
    return State().armed && size > 1 ? size / 2 : size;
}

// Arms the interruptions for its lifetime.
class Interrupted {
public:
    Interrupted() {
        State() = Interruptions();
        State().armed = true;
    }
    ~Interrupted() { State().armed = false; }
    Interrupted(const Interrupted&) = delete;
    Interrupted& operator=(const Interrupted&) = delete;
};

int Injected(Call call) {
    return State().injected[call];
}

}  // namespace

extern "C" {

// The library is built with large-file support, so its opens may reach
// either name of each.
#define KOVA_INTERRUPTED_OPEN(name)                                           \
    int name(const char* path, int flags, ...) {                              \
        static const auto real = Real<int (*)(const char*, int, ...)>(#name); \
        KOVA_OPEN_MODE(flags, mode);                                          \
        return Interrupt(kOpen) ? -1 : real(path, flags, mode);               \
    }
KOVA_INTERRUPTED_OPEN(open)
KOVA_INTERRUPTED_OPEN(open64)

// Saving opens relative to the directory it walked to.
#define KOVA_INTERRUPTED_OPENAT(name)                                              \
    int name(int directory, const char* path, int flags, ...) {                    \
        static const auto real = Real<int (*)(int, const char*, int, ...)>(#name); \
        KOVA_OPEN_MODE(flags, mode);                                               \
        return Interrupt(kOpen) ? -1 : real(directory, path, flags, mode);         \
    }
KOVA_INTERRUPTED_OPENAT(openat)
KOVA_INTERRUPTED_OPENAT(openat64)

// A fortified build (-D_FORTIFY_SOURCE, as distributions build) opens with
// flags known only at run time through these checked entry points.
#define KOVA_INTERRUPTED_OPEN_2(name)                                    \
    int name(const char* path, int flags) {                              \
        static const auto real = Real<int (*)(const char*, int)>(#name); \
        return Interrupt(kOpen) ? -1 : real(path, flags);                \
    }
KOVA_INTERRUPTED_OPEN_2(__open_2)
KOVA_INTERRUPTED_OPEN_2(__open64_2)
#define KOVA_INTERRUPTED_OPENAT_2(name)                                       \
    int name(int directory, const char* path, int flags) {                    \
        static const auto real = Real<int (*)(int, const char*, int)>(#name); \
        return Interrupt(kOpen) ? -1 : real(directory, path, flags);          \
    }
KOVA_INTERRUPTED_OPENAT_2(__openat_2)
KOVA_INTERRUPTED_OPENAT_2(__openat64_2)

ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real = Real<ssize_t (*)(int, void*, size_t)>("read");
    return Interrupt(kRead) || ReadFailsForGood() ? -1 : real(fd, buffer, Shortened(size));
}

ssize_t write(int fd, const void* buffer, size_t size) {
    static const auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
    return Interrupt(kWrite) ? -1 : real(fd, buffer, Shortened(size));
}

// A gathered write takes at most part of its first piece, as a short
// writev may.
ssize_t writev(int fd, const struct iovec* parts, int count) {
    static const auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
    if (Interrupt(kWrite)) {
        return -1;
    }
    return count > 0 ? real(fd, parts[0].iov_base, Shortened(parts[0].iov_len)) : 0;
}

// Large input is handed to its pipe as pages; a retry hands over at most
// half of the first piece.
ssize_t vmsplice(int fd, const struct iovec* parts, size_t count, unsigned int flags) {
    static const auto real =
        Real<ssize_t (*)(int, const struct iovec*, size_t, unsigned int)>("vmsplice");
    if (Interrupt(kSplice)) {
        return -1;
    }
    if (count == 0) {
        return real(fd, parts, count, flags);
    }
    const struct iovec first = {parts[0].iov_base, Shortened(parts[0].iov_len)};
    return real(fd, &first, 1, flags);
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
    static const auto real = Real<int (*)(struct pollfd*, nfds_t, int)>("poll");
    return Interrupt(kPoll) ? -1 : real(fds, count, timeout);
}

// A run waits for its child with one or the other.
pid_t waitpid(pid_t pid, int* status, int options) {
    static const auto real = Real<pid_t (*)(pid_t, int*, int)>("waitpid");
    return Interrupt(kWait) ? -1 : real(pid, status, options);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    static const auto real = Real<int (*)(idtype_t, id_t, siginfo_t*, int)>("waitid");
    return Interrupt(kWait) ? -1 : real(type, id, info, options);
}

int fsync(int fd) {
    static const auto real = Real<int (*)(int)>("fsync");
    return Interrupt(kFsync) ? -1 : real(fd);
}

int fchmod(int fd, mode_t mode) {
    static const auto real = Real<int (*)(int, mode_t)>("fchmod");
    struct stat info;
    State().modeBeforeFchmod = fstat(fd, &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    return real(fd, mode);
}

}  // extern "C"

namespace {

using kova_fault::ReadWholeFile;
using kova_fault::ScratchDir;
using kova_fault::WriteWholeFile;

// Sections with keys, comments, CRLF lines and one value far longer than
// any read, so that lines straddle the shortened reads everywhere.
std::string SampleText() {
    std::string text = "# sample\n";
    for (int s = 0; s < 300; ++s) {
        text += "[section-" + std::to_string(s) + "]\r\n";
        for (int k = 0; k < 6; ++k) {
            text += "key-" + std::to_string(k) + " = value " + std::to_string(s * 6 + k) + "\n";
        }
        text += "; comment\n\n";
    }
    text += "[long]\nvalue=" + std::string(300000, 'x') + "\n";
    return text;
}

TEST(InterruptedCalls, LoadRetriesEveryInterruptedCall) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("app.conf");
    ASSERT_TRUE(WriteWholeFile(path, SampleText()));

    KOVAUtils::ConfParser undisturbed;
    ASSERT_TRUE(undisturbed.loadFromFile(path.c_str()));
    std::vector<std::string> undisturbedLines;
    ASSERT_TRUE(undisturbed.loadFile(path.c_str(), undisturbedLines));

    KOVAUtils::ConfParser store;
    std::vector<std::string> lines;
    bool loaded = false;
    bool listed = false;
    {
        Interrupted interrupted;
        loaded = store.loadFromFile(path.c_str());
        listed = store.loadFile(path.c_str(), lines);
    }
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(listed);
    EXPECT_GT(Injected(kOpen), 0);
    EXPECT_GT(Injected(kRead), 0);
    EXPECT_EQ(lines, undisturbedLines);
    ASSERT_EQ(store.enumSections(), undisturbed.enumSections());
    for (const std::string& section : undisturbed.enumSections()) {
        for (const std::string& key : undisturbed.enumSectionKeys(section)) {
            std::string expected;
            std::string got;
            ASSERT_TRUE(undisturbed.getValue(section, key, expected));
            ASSERT_TRUE(store.getValue(section, key, got)) << section << "/" << key;
            EXPECT_EQ(got, expected) << section << "/" << key;
        }
    }
}

TEST(InterruptedCalls, SaveRetriesEveryInterruptedCall) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(WriteWholeFile(dir.file("source.conf"), SampleText()));
    KOVAUtils::ConfParser store(dir.file("source.conf").c_str());
    const std::string undisturbedPath = dir.file("undisturbed.conf");
    ASSERT_TRUE(store.saveFile(undisturbedPath.c_str()));

    const std::string path = dir.file("app.conf");
    ASSERT_TRUE(WriteWholeFile(path, "[old]\nkey=value\n"));
    bool saved = false;
    {
        Interrupted interrupted;
        saved = store.saveFile(path.c_str());
    }
    ASSERT_TRUE(saved);
    EXPECT_GT(Injected(kOpen), 0);
    EXPECT_GT(Injected(kWrite), 0);
    EXPECT_GT(Injected(kFsync), 0);
    std::string expected;
    std::string got;
    ASSERT_TRUE(ReadWholeFile(undisturbedPath, expected));
    ASSERT_TRUE(ReadWholeFile(path, got));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(dir.list().size(), 3u) << "a temporary file was left behind";
}

// An edit goes out in many gathered pieces (the kept stretches of the old
// text and the changed values); each may be cut short or interrupted.
TEST(InterruptedCalls, UpdateRetriesEveryInterruptedCall) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "# section " + std::to_string(i) + "\n[s" + std::to_string(i) + "]\nkey = old\n";
    }
    const std::string undisturbedPath = dir.file("undisturbed.conf");
    const std::string path = dir.file("app.conf");
    ASSERT_TRUE(WriteWholeFile(undisturbedPath, text));
    ASSERT_TRUE(WriteWholeFile(path, text));
    KOVAUtils::ConfParser store(path.c_str());
    for (int i = 0; i < 2000; i += 7) {
        store.setValue("s" + std::to_string(i), "key", "new", false);
    }
    ASSERT_TRUE(store.updateFile(undisturbedPath.c_str()));
    bool updated = false;
    {
        Interrupted interrupted;
        updated = store.updateFile(path.c_str());
    }
    ASSERT_TRUE(updated);
    EXPECT_GT(Injected(kWrite), 0);
    std::string expected;
    std::string got;
    ASSERT_TRUE(ReadWholeFile(undisturbedPath, expected));
    ASSERT_TRUE(ReadWholeFile(path, got));
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(dir.list().size(), 2u) << "a temporary file was left behind";
}

TEST(InterruptedCalls, CapturingRunRetriesEveryInterruptedCall) {
    constexpr std::size_t kOut = 3u << 20;
    constexpr std::size_t kErr = (1u << 20) + 7;
    const std::size_t descriptorsBefore = kova_fault::CountOpenDescriptors();
    const std::string out = std::to_string(kOut);
    const std::string err = std::to_string(kErr);
    KOVAUtils::ProcessRunner emitter(KOVA_CHILD_PATH, "kova-child", "mixed", out.c_str(),
                                     err.c_str());
    int result = -2;
    {
        Interrupted interrupted;
        result = emitter.run(true, true, true);
    }
    EXPECT_EQ(result, 0);
    EXPECT_GT(Injected(kOpen), 0);
    EXPECT_GT(Injected(kRead), 0);
    EXPECT_GT(Injected(kPoll), 0);
    EXPECT_GT(Injected(kWait), 0);
    EXPECT_EQ(kova_test::ComparePattern(emitter.getCapturedOutput(), kOut, 1), "");
    EXPECT_EQ(kova_test::ComparePattern(emitter.getCapturedOutputErr(), kErr, 2), "");
    EXPECT_EQ(kova_fault::CountOpenDescriptors(), descriptorsBefore);
    EXPECT_TRUE(kova_fault::HasNoChild());
}

// Input written (small) or handed over as pages (large) arrives whole
// through interrupted and shortened calls.
TEST(InterruptedCalls, RunWithInputRetriesEveryInterruptedCall) {
    struct Case {
        const char* name;
        std::size_t size;
        Call transfer;
    };
    const Case cases[] = {{"written", 100000, kWrite}, {"handed over", (3u << 20) + 5, kSplice}};
    for (const Case& c : cases) {
        const std::size_t descriptorsBefore = kova_fault::CountOpenDescriptors();
        const std::string input = kova_test::Pattern(c.size, 3);
        KOVAUtils::ProcessRunner echo(KOVA_CHILD_PATH, "kova-child", "echo");
        echo.setInput(input);
        int result = -2;
        {
            Interrupted interrupted;
            result = echo.run(true, true, true);
        }
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_GT(Injected(c.transfer), 0) << c.name;
        EXPECT_TRUE(echo.getCapturedOutput() == input) << c.name;
        EXPECT_TRUE(echo.getCapturedOutputErr() == input) << c.name;
        EXPECT_EQ(kova_fault::CountOpenDescriptors(), descriptorsBefore) << c.name;
        EXPECT_TRUE(kova_fault::HasNoChild()) << c.name;
    }
}

// A read error part way through a file counts as no read at all: the list
// and the store are left exactly as they were.
TEST(SystemCallFaults, ReadErrorPartWayLeavesLinesAndStoreUntouched) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("app.conf");
    std::string text;
    for (int s = 0; text.size() < (1u << 20); ++s) {
        text += "[s" + std::to_string(s) + "]\nkey = " + std::string(100, 'v') + "\n";
    }
    ASSERT_TRUE(WriteWholeFile(path, text));
    KOVAUtils::ConfParser store;
    store.setValue("kept", "key", "value", true);
    std::vector<std::string> lines = {"kept\n"};

    State().readsBeforeError = 2;
    const bool listed = store.loadFile(path.c_str(), lines);
    State().readsBeforeError = 2;
    const bool loaded = store.loadFromFile(path.c_str());
    State().readsBeforeError = -1;

    EXPECT_FALSE(listed);
    EXPECT_EQ(lines, std::vector<std::string>{"kept\n"});
    EXPECT_FALSE(loaded);
    EXPECT_EQ(store.enumSections(), std::vector<std::string>{"kept"});
    EXPECT_EQ(store.getString("kept", "key", ""), "value");
}

// The new text of a private file is never readable by others, not even
// for the moment between creating the temporary file and giving it the old
// file's mode.
TEST(SystemCallFaults, PrivateFileStaysPrivateWhileItIsReplaced) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("secret.conf");
    ASSERT_TRUE(WriteWholeFile(path, "[old]\nkey=value\n"));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const mode_t previousMask = umask(022);
    KOVAUtils::ConfParser store;
    store.setValue("db", "password", "hunter2", true);
    State().modeBeforeFchmod = -1;
    const bool saved = store.saveFile(path.c_str());
    umask(previousMask);
    ASSERT_TRUE(saved);
    ASSERT_GE(State().modeBeforeFchmod, 0) << "the temporary file was never given the old mode";
    EXPECT_EQ(State().modeBeforeFchmod & 077, 0) << std::oct << State().modeBeforeFchmod;
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
