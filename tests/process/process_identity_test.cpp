// SPDX-License-Identifier: Apache-2.0
// The child's identity and what goes with it: the capabilities it keeps,
// the directory it may enter, the program it finds, the environment it
// gets, and the user database's entry behind setUser.
#include <kovautils/process.h>

#include <errno.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process_checks.h"
#include "scratch_files.h"
#include "seccomp_filter.h"

using kova_test::InChildProcess;
using kova_test::MayChangeIdentity;
using kova_test::ScratchDir;
using KOVAUtils::ProcessRunner;

namespace {

// The identity the children take, and the other one a caller takes.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;
constexpr uid_t kCaller = 65532;

// What a forked test body returns when this system does not let it set up.
constexpr int kCannotSetUp = 77;

#define SKIP_UNLESS_IDENTITY_CHANGES()                                                 \
    if (!MayChangeIdentity()) {                                                        \
        GTEST_SKIP() << "changing identity needs root with CAP_SETUID and CAP_SETGID"; \
    }

// Makes this process a caller other than root that still holds CAP_SETUID
// and CAP_SETGID: permitted, effective, inheritable and ambient.
bool BecomeCallerHoldingCapabilities() {
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
        setresgid(kCaller, kCaller, kCaller) != 0 || setresuid(kCaller, kCaller, kCaller) != 0) {
        return false;
    }
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    const unsigned held = (1U << CAP_SETUID) | (1U << CAP_SETGID);
    sets[0].effective = held;
    sets[0].permitted = held;
    sets[0].inheritable = held;
    return syscall(SYS_capset, &header, sets) == 0 &&
           prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SETUID, 0, 0) == 0 &&
           prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SETGID, 0, 0) == 0;
}

TEST(ProcessIdentityTest, ChildOfAnotherUserHoldsNoCapability) {
    const int code = InChildProcess([] {
        if (!BecomeCallerHoldingCapabilities()) {
            return kCannotSetUp;
        }
        ProcessRunner status("/bin/grep", "grep", "-E",
                             "^(Uid|Cap(Inh|Prm|Eff|Amb)):", "/proc/self/status");
        status.setCredentials(kUser, kGroup, {});
        if (status.run(true, true) != 0) {
            return 1;
        }
        unsigned uid = 0;
        unsigned long long sets[4] = {1, 1, 1, 1};
        const std::string text = status.getCapturedOutput();
        const size_t caps = text.find("CapInh:");
        if (std::sscanf(text.c_str(), "Uid: %u", &uid) != 1 || caps == std::string::npos ||
            std::sscanf(text.c_str() + caps, "CapInh: %llx CapPrm: %llx CapEff: %llx CapAmb: %llx",
                        &sets[0], &sets[1], &sets[2], &sets[3]) != 4) {
            std::fprintf(stderr, "status: %s\n", text.c_str());
            return 2;
        }
        if ((sets[0] | sets[1] | sets[2] | sets[3]) != 0) {
            std::fprintf(stderr, "the child holds: %s", text.c_str());
        }
        return uid != kUser ? 3 : (sets[0] | sets[1] | sets[2] | sets[3]) != 0 ? 4 : 0;
    });
    if (code == kCannotSetUp) {
        GTEST_SKIP() << "this system lets no process raise ambient capabilities";
    }
    EXPECT_EQ(code, 0) << "1: run failed, 2: unreadable status, 3: wrong uid, 4: capabilities left";
}

// A failing setuid ends the start, after setgroups and setgid succeeded.
TEST(ProcessIdentityTest, RefusedSetuidFailsTheStart) {
    SKIP_UNLESS_IDENTITY_CHANGES();
    const int code = InChildProcess([] {
        if (!kova_test::RefuseSystemCalls(kova_test::kRefuseSetuid)) {
            return kCannotSetUp;
        }
        ProcessRunner id("/usr/bin/id", "id", "-u");
        id.setCredentials(kUser, kGroup, {kGroup});
        const int result = id.run(true, true);
        std::fprintf(stderr, "run %d, execError %d, output '%s'\n", result, id.execError(),
                     id.getCapturedOutput().c_str());
        return result == 255 && id.execError() == EAGAIN && id.getCapturedOutput().empty() ? 0 : 1;
    });
    if (code == kCannotSetUp) {
        GTEST_SKIP() << "seccomp filters are not available here";
    }
    EXPECT_EQ(code, 0);
}

// The working directory is entered with the child's rights: a directory
// below one that only root may search is out of its reach.
TEST(ProcessIdentityTest, WorkingDirectoryIsEnteredAsTheNewIdentity) {
    SKIP_UNLESS_IDENTITY_CHANGES();
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string inner = dir.file("inner");
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    const std::pair<mode_t, int> cases[] = {{0700, EACCES}, {0755, 0}};
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(dir.path().c_str(), c.first), 0);
        // A program every user may run: the build tree may be closed to
        // the user (a package build's is).
        ProcessRunner runner("/bin/true", "true");
        runner.setCredentials(kUser, kGroup, {});
        runner.setWorkingDirectory(inner);
        EXPECT_EQ(runner.run(true, true), c.second == 0 ? 0 : 255) << std::oct << c.first;
        EXPECT_EQ(runner.execError(), c.second) << std::oct << c.first;
    }
}

// PATH is searched by the child: relative and empty entries from its
// working directory, and with its rights (a file it may not execute is
// passed over, as execvp passes it over).
TEST(ProcessIdentityTest, SearchIsTheChilds) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string work = dir.file("work");
    const std::string rootOnly = dir.file("root-only");
    for (const std::string& made : {work, work + "/bin", rootOnly}) {
        ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
    }
    const std::pair<std::string, mode_t> tools[] = {
        {work + "/bin", 0755}, {work, 0755}, {rootOnly, 0700}};
    for (const auto& tool : tools) {
        const std::string file = tool.first + "/kova-tool";
        ASSERT_TRUE(kova_test::WriteWholeFile(file, "#!/bin/sh\necho " + tool.first + "\n"));
        ASSERT_EQ(chmod(file.c_str(), tool.second), 0);
    }
    const bool identity = MayChangeIdentity();
    struct Case {
        const char* name;
        std::string path;
        bool asUser;
        int error;
        std::string output;
    };
    const Case cases[] = {
        {"relative entry", "bin", false, 0, work + "/bin\n"},
        {"empty entry", "/nonexistent-kova:", false, 0, work + "\n"},
        {"refused, then found", rootOnly + ":bin", true, 0, work + "/bin\n"},
        {"only refused", rootOnly, true, EACCES, ""},
    };
    for (const Case& c : cases) {
        if (c.asUser && !identity) {
            continue;
        }
        ProcessRunner runner("kova-tool", "kova-tool");
        runner.setSearchPath(true);
        runner.addEnv("PATH", c.path);
        runner.setWorkingDirectory(work);
        if (c.asUser) {
            runner.setCredentials(kUser, kGroup, {});
        }
        EXPECT_EQ(runner.run(true, true), c.error == 0 ? 0 : 255) << c.name;
        EXPECT_EQ(runner.execError(), c.error) << c.name;
        EXPECT_EQ(runner.getCapturedOutput(), c.output) << c.name;
    }
}

// Whoever starts a program chooses its environment, a name twice included:
// a name the runner sets or removes leaves no other copy behind.
TEST(ProcessIdentityTest, InheritedNameTwiceIsSetOrRemovedWhole) {
    char first[] = "KOVA_TWICE=first";
    char keep[] = "KOVA_KEEP=1";
    char second[] = "KOVA_TWICE=second";
    char* twice[] = {first, keep, second, nullptr};
    char** const saved = environ;
    environ = twice;
    ProcessRunner set("/usr/bin/env", "env");
    set.addEnv("KOVA_TWICE", "safe");
    ProcessRunner removed("/usr/bin/env", "env");
    removed.removeEnv("KOVA_TWICE");
    const int setResult = set.run(true, true);
    const int removedResult = removed.run(true, true);
    environ = saved;
    EXPECT_EQ(setResult, 0);
    EXPECT_EQ(set.getCapturedOutput(), "KOVA_TWICE=safe\nKOVA_KEEP=1\n");
    EXPECT_EQ(removedResult, 0);
    EXPECT_EQ(removed.getCapturedOutput(), "KOVA_KEEP=1\n");
}

TEST(ProcessIdentityTest, SetUserTakesTheDatabaseEntry) {
    ProcessRunner unknown("/usr/bin/id", "id");
    errno = 0;
    EXPECT_FALSE(unknown.setUser("kova-no-such-user"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(unknown.run(true, true), 0) << "a failed setUser changes nothing";

    const struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "no user nobody here";
    }
    const std::string home = nobody->pw_dir;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    SKIP_UNLESS_IDENTITY_CHANGES();
    ProcessRunner runner("/bin/sh", "sh", "-c",
                         "id -u; id -g; echo \"$HOME $USER $LOGNAME $SHELL\"");
    ASSERT_TRUE(runner.setUser("nobody"));
    runner.addEnv("SHELL", "/bin/kova");
    ASSERT_EQ(runner.run(true, true), 0);
    EXPECT_EQ(runner.getCapturedOutput(), std::to_string(uid) + "\n" + std::to_string(gid) + "\n" +
                                              home + " nobody nobody /bin/kova\n");
}

}  // namespace
