// SPDX-License-Identifier: Apache-2.0
// The process runner where the kernel, a container or the host gives less:
// close_range or the process-descriptor exit information refused (as
// older kernels and container profiles do), threads with the smallest
// stacks, a first run that meets a full descriptor table, and a program
// the host starts by its own means while a run is going.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_support.h"
#include "kovautils/process.h"
#include "seccomp_filter.h"

namespace {

using kova_fault::RunInChild;
using kova_test::NowMs;
using KOVAUtils::ProcessRunner;

void ExpectPassed(const kova_fault::ChildOutcome& outcome, const char* what = "") {
    if (outcome.skipped) {
        GTEST_SKIP() << "seccomp filters are not available here";
    }
    EXPECT_EQ(outcome.failure, "") << what;
}

// CPython's case: descriptors above a lowered soft limit, and no
// close_range to close them with.
TEST(RunConfined, NoDescriptorReachesTheChildWithoutCloseRange) {
    ExpectPassed(RunInChild([]() -> std::string {
        if (!kova_test::RefuseSystemCalls(kova_test::kRefuseCloseRange)) {
            return "skip";
        }
        for (int fd : {60, 251, 1500}) {
            if (dup2(2, fd) != fd) {
                return "dup2 failed";
            }
        }
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 29;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return "setrlimit failed";
        }
        ProcessRunner fds(KOVA_CHILD_PATH, "kova-child", "fds");
        if (fds.run(true, true) != 0) {
            return "run failed";
        }
        return fds.getCapturedOutput() == "0 1 2" ? "" : "child holds " + fds.getCapturedOutput();
    }));
}

// Neither close_range nor /proc (a mount namespace hides it): the child
// sweeps every number up to the hard limit.
TEST(RunConfined, NoDescriptorReachesTheChildWithoutCloseRangeOrProc) {
    ExpectPassed(RunInChild([]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0 ||
            !kova_test::RefuseSystemCalls(kova_test::kRefuseCloseRange)) {
            return "skip";
        }
        for (int fd : {60, 251, 1500}) {
            if (dup2(2, fd) != fd) {
                return "dup2 failed";
            }
        }
        ProcessRunner fds(KOVA_CHILD_PATH, "kova-child", "fds-below", "4096");
        if (fds.run(true, true) != 0) {
            return "run failed";
        }
        return fds.getCapturedOutput() == "0 1 2" ? "" : "child holds " + fds.getCapturedOutput();
    }));
}

// A child that exits while a grandchild holds its input ends the input
// writing at once, whether its end is learnt through the process
// descriptor or by process id. A host that ignores SIGCHLD tells the two
// paths apart: only the first gets the exit code (and only from Linux 6.15
// on, where the second path is the only one otherwise).
TEST(RunConfined, ChildEndEndsTheInputOnBothWaitPaths) {
    for (bool refused : {false, true}) {
        ExpectPassed(
            RunInChild([refused]() -> std::string {
                if (refused && !kova_test::RefuseSystemCalls(kova_test::kRefusePidfdInfo)) {
                    return "skip";
                }
                kova_test::ScratchDir dir;
                ProcessRunner runner(KOVA_CHILD_PATH, "kova-child", "late-copy", "2000",
                                     dir.file("copied").c_str());
                runner.setInput(std::string(size_t{16} << 20, 'i'));
                const long long start = NowMs();
                const int code = runner.run(true, false);
                const long long took = NowMs() - start;
                if (code != 0 || took > 1500) {
                    return "returned " + std::to_string(code) + " after " + std::to_string(took) +
                           " ms";
                }
                signal(SIGCHLD, SIG_IGN);
                ProcessRunner exits(KOVA_CHILD_PATH, "kova-child", "exit", "3");
                const bool pidPath = exits.run(true, false) == -1;
                const bool expected = refused || !kova_test::KernelKeepsExitOfReapedChild();
                return pidPath == expected ? "" : "the run took the other wait path";
            }),
            refused ? "exit information refused" : "exit information given");
    }
}

// The descriptors a program that this process starts by its own fork and
// exec inherits, as that program lists them.
std::string InheritedByOwnChild() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execl(KOVA_CHILD_PATH, "kova-child", "fds", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string listed;
    char chunk[256];
    for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;) {
        listed.append(chunk, static_cast<size_t>(got));
    }
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return listed;
}

// A program the host starts by its own means while a run is going (here
// from the run's output handler, while its pipes are open) inherits none
// of the run's descriptors: the same as one started outside a run.
TEST(RunConfined, ProgramTheHostStartsInheritsNoDescriptorOfARun) {
    const std::string outside = InheritedByOwnChild();
    ASSERT_NE(outside.find("0 1 2"), std::string::npos) << outside;
    std::string during;
    ProcessRunner hello(KOVA_CHILD_PATH, "kova-child", "hello");
    hello.setOutputHandler([&during](int, const char*, size_t) {
        if (during.empty()) {
            during = InheritedByOwnChild();
        }
    });
    ASSERT_EQ(hello.run(true, true), 0);
    EXPECT_EQ(during, outside);
}

struct SmallStackRun {
    int result = -2;
    std::string output;
};

void* RunOnSmallStack(void* argument) {
    SmallStackRun& run = *static_cast<SmallStackRun*>(argument);
    ProcessRunner echo(KOVA_CHILD_PATH, "kova-child", "echo");
    echo.setInput("small stack");
    run.result = echo.run(true, true, true);
    run.output = echo.getCapturedOutput();
    return nullptr;
}

TEST(RunConfined, RunsOnThreadsWithTheSmallestStacks) {
    for (size_t size :
         {static_cast<size_t>(PTHREAD_STACK_MIN), size_t{16} * 1024, size_t{32} * 1024}) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        ASSERT_EQ(pthread_attr_setstacksize(&attributes, size), 0) << size;
        SmallStackRun run;
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attributes, RunOnSmallStack, &run), 0) << size;
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attributes);
        EXPECT_EQ(run.result, 0) << size;
        EXPECT_EQ(run.output, "small stack") << size;
    }
}

// The first run of the process finds one descriptor free: the exit
// probe cannot make its process descriptor. That is no answer of the
// kernel: later runs in a host that ignores SIGCHLD still get exit codes.
TEST(RunConfined, ProbeCutShortByEmfileIsTriedAgain) {
    if (!kova_test::KernelKeepsExitOfReapedChild()) {
        GTEST_SKIP() << "this kernel keeps no exit status of a child reaped by another";
    }
    ExpectPassed(RunInChild([]() -> std::string {
        signal(SIGCHLD, SIG_IGN);
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> filler;
        for (int fd; (fd = dup(0)) >= 0;) {
            filler.push_back(fd);
        }
        close(filler.back());
        filler.pop_back();
        ProcessRunner exits(KOVA_CHILD_PATH, "kova-child", "exit", "3");
        exits.run(true, false);  // /dev/null takes the last descriptor
        for (int fd : filler) {
            close(fd);
        }
        for (int run = 0; run < 20; ++run) {
            if (exits.run(true, false) != 3) {
                return "run " + std::to_string(run) + " lost the exit code";
            }
        }
        return "";
    }));
}

}  // namespace
