// SPDX-License-Identifier: Apache-2.0
#include <kovautils/process.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_pattern.h"
#include "descriptors.h"
#include "process_checks.h"

using kova_test::CountOpenDescriptors;
using kova_test::HasNoChild;
using kova_test::Pattern;
using KOVAUtils::ProcessRunner;

namespace {

// Runs a helper program through ProcessRunner and checks the value run returns, the exact bytes
// captured and what stays behind in the calling process: descriptors, children, signal actions and
// environment. The helper's first argument picks its behaviour, and long outputs are compared with
// Pattern, whose second argument is 1 for standard output and 2 for standard error. The flags of
// run are, in order, wait, capture output and capture error. Tests that change process-wide state
// put it back before they end. Those that would cripple the test process work in a forked one and
// report through its exit status or a pipe.
const char kChild[] = KOVA_CHILD_PATH;

// Installs a SIGCHLD action for one test and puts the old one back.
class ScopedChildAction {
public:
    // The previous action goes straight into saved_, so objects of this class must be destroyed in
    // reverse order of creation, as scopes do.
    ScopedChildAction(void (*handler)(int), int flags) {
        struct sigaction action = {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigaction(SIGCHLD, &action, &saved_);
    }
    ~ScopedChildAction() { sigaction(SIGCHLD, &saved_, nullptr); }

private:
    struct sigaction saved_;
};

struct ExitCase {
    const char* program;
    const char* command;
    const char* operand;
    // What run must return: the exit code, or -1 when a signal ended the child.
    int expected;
};

TEST(ProcessRunTest, ReturnsExitCodeOrMinusOne) {
    // A program that cannot be executed gives 255, the same value as a child that exits with 255,
    // so the return value alone does not tell them apart.
    const ExitCase cases[] = {
        {kChild, "exit", "0", 0},        {kChild, "exit", "3", 3},
        {kChild, "exit", "255", 255},    {kChild, "kill", "9", -1},
        {kChild, "kill", "15", -1},      {"/nonexistent/kova-program", "exit", "0", 255},
        {"/dev/null", "exit", "0", 255},  // not executable
    };
    for (const ExitCase& c : cases) {
        // The second argument is the child's argv[0]; the arguments after it follow from argv[1]
        // on.
        ProcessRunner runner(c.program, "kova-child", c.command, c.operand);
        EXPECT_EQ(runner.run(true, true), c.expected) << c.program << " " << c.command;
        // The capture must be empty for a failed exec as well: no error text from the start may
        // leak into it.
        EXPECT_EQ(runner.getCapturedOutput(), "");
    }
    EXPECT_TRUE(HasNoChild());
}

TEST(ProcessRunTest, CapturesExactBytes) {
    // The explicit length 3 keeps the byte after the NUL; built from the bare literal, the string
    // would stop at "a". The "stdin" case expects the child to find its standard input at its end.
    const std::pair<const char*, std::string> cases[] = {
        {"hello", "hello\n"},
        {"nul", std::string("a\0b", 3)},
        {"stdin", "eof"},
    };
    for (const auto& c : cases) {
        ProcessRunner runner(kChild, "kova-child", c.first);
        EXPECT_EQ(runner.run(true, true), 0);
        EXPECT_EQ(runner.getCapturedOutput(), c.second) << c.first;
    }
}

TEST(ProcessRunTest, CapturesLargeOutputOnBothStreamsWithoutHang) {
    // Both sizes are far above what a pipe holds by default, 64 KiB on Linux. A runner that read
    // one stream to its end before touching the other would leave the child blocked on a full
    // pipe.
    const size_t outBytes = 3 * 1024 * 1024 + 17;
    const size_t errBytes = 5 * 1024 * 1024 + 3;
    ProcessRunner runner(kChild, "kova-child", "both", std::to_string(outBytes).c_str(),
                         std::to_string(errBytes).c_str());
    ASSERT_EQ(runner.run(true, true, true), 0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
    EXPECT_TRUE(runner.getCapturedOutput() == Pattern(outBytes, 1));
    EXPECT_TRUE(runner.getCapturedOutputErr() == Pattern(errBytes, 2));

    // Standard error alone, the larger stream first.
    ProcessRunner errOnly(runner);
    ASSERT_EQ(errOnly.run(true, false, true), 0);
    EXPECT_TRUE(errOnly.getCapturedOutputErr() == Pattern(errBytes, 2));
}

// Sizes on both sides of where a text moves from a string into memory of
// its own, and where that memory starts asking for huge pages.
TEST(ProcessRunTest, LargeCapturesStayExactThroughCopiesAndReruns) {
    const size_t MiB = 1024 * 1024;
    for (size_t bytes : {MiB - 1, MiB, 4 * MiB, 9 * MiB + 5}) {
        const std::string expected = Pattern(bytes, 1);
        ProcessRunner runner(kChild, "kova-child", "out", std::to_string(bytes).c_str());
        ASSERT_EQ(runner.run(true, true), 0) << bytes;
        EXPECT_TRUE(runner.getCapturedOutput() == expected) << bytes;

        // The copy is built from a runner that holds a finished capture, and the assignment below
        // replaces a runner that already holds a short text of its own.
        ProcessRunner copy(runner);
        ProcessRunner assigned(kChild, "kova-child", "hello");
        ASSERT_EQ(assigned.run(true, true), 0);
        assigned = runner;
        // The second run refills the memory that the first one left.
        ASSERT_EQ(runner.run(true, true), 0) << bytes;
        EXPECT_TRUE(runner.getCapturedOutput() == expected) << bytes;
        // Checked only after the source has run again, so the copies must hold their text whatever
        // the rerun did to the source's memory.
        EXPECT_TRUE(copy.getCapturedOutput() == expected) << bytes;
        EXPECT_TRUE(assigned.getCapturedOutput() == expected) << bytes;
    }
}

// Gives the size of this process's address space in bytes, or 0 when the status file cannot be
// opened or has no matching line.
size_t AddressSpaceInUse() {
    FILE* status = fopen("/proc/self/status", "r");
    size_t kib = 0;
    char line[256];
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
        // Only the wanted line converts a number. "VmSize: 20480 kB" leaves 20480 in kib, and the
        // function returns 20971520.
        if (sscanf(line, "VmSize: %zu kB", &kib) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        fclose(status);
    }
    return kib * 1024;
}

// A capture larger than the memory left to the caller: -1 rather than a
// cut text passed off as complete, and no child left behind. Run in a
// forked process, whose address space can be limited on its own.
TEST(ProcessRunTest, CaptureThatMemoryCannotHoldReturnsMinusOne) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory leaves no room for an address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizer's shadow memory leaves no room for an address-space limit";
#endif
#endif
    pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        // The child then sees its writes fail and exits with 1 rather than
        // dying of a broken pipe, which would give -1 in any case.
        signal(SIGPIPE, SIG_IGN);
        struct rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        // Leaves 48 MiB above what is mapped now, while the child is asked for 268435456 bytes,
        // which is 256 MiB, so the capture must run out of memory. Only the soft limit is lowered,
        // which needs no privilege.
        limit.rlim_cur = AddressSpaceInUse() + (size_t{48} << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(3);
        }
        ProcessRunner runner(kChild, "kova-child", "out", "268435456");
        const int result = runner.run(true, true);
        // Leaves by _exit so that the forked copy runs none of the test program's exit handlers
        // and flushes none of its buffered output a second time.
        _exit(result != -1 ? 1 : HasNoChild() ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(tester, &status, 0), tester);
    // The exit status means something only if the tester was not ended by a signal, so this is
    // checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: run did not return -1, 2: a child was left, "
                                         "3: no address-space limit";
}

TEST(ProcessRunTest, RunsThatDoNotCaptureAStreamLeaveItsTextAlone) {
    ProcessRunner runner(kChild, "kova-child", "both", "2", "3");
    ASSERT_EQ(runner.run(true, true, true), 0);
    // Taken before the argument is added below, the copy keeps both texts and the three-word
    // command.
    ProcessRunner copy(runner);
    EXPECT_EQ(copy.getCapturedOutput(), Pattern(2, 1));
    EXPECT_EQ(copy.getCapturedOutputErr(), Pattern(3, 2));

    runner.addArguments("4");  // "both 2 3 4": ignored by the child
    // Captures neither stream, so both texts of the earlier run must survive.
    ASSERT_EQ(runner.run(true, false), 0);
    EXPECT_EQ(runner.getCapturedOutput(), Pattern(2, 1));
    EXPECT_EQ(runner.getCapturedOutputErr(), Pattern(3, 2));

    ProcessRunner hello(kChild, "kova-child", "hello");
    // The source has never run, so the assignment must also empty the texts held until now.
    runner = hello;
    EXPECT_EQ(runner.getCapturedOutputErr(), "");
    runner = copy;
    // Captures standard output only. The error text checked next is the one that came over with
    // the assignment, not one from this run.
    ASSERT_EQ(runner.run(true, true), 0);
    EXPECT_EQ(runner.getCapturedOutputErr(), Pattern(3, 2));
    // The printed command starts with argv[0] and leaves out the program's path.
    EXPECT_EQ(copy.toString(), "kova-child both 2 3");
}

TEST(ProcessRunTest, RunWithoutWaitReturnsZeroAndLeavesNothingOpen) {
    ProcessRunner runner(kChild, "kova-child", "hello");
    ASSERT_EQ(runner.run(true, true, true), 0);
    // Counted after one complete run, so anything a first run might open for good is already part
    // of the baseline.
    const size_t before = CountOpenDescriptors();
    const char* programs[] = {kChild, "/nonexistent/kova-program"};
    for (const char* program : programs) {
        // The temporary runner is gone at the end of this statement, yet its child is left to
        // finish. With no wait the result is 0 even for the program that does not exist.
        EXPECT_EQ(ProcessRunner(program, "kova-child", "hello").run(false, true, true), 0);
        EXPECT_EQ(runner.run(false, true, true), 0);
        EXPECT_EQ(CountOpenDescriptors(), before);
        int reaped = 0;
        // Collects the children that run left to its caller, one from the temporary and one from
        // runner. The loop ends when waitpid fails because no child is left.
        while (waitpid(-1, nullptr, 0) > 0) {
            ++reaped;
        }
        EXPECT_EQ(reaped, 2);
    }
    // Capture flags without waiting store nothing: the text is still that of the first, waited
    // run.
    EXPECT_EQ(runner.getCapturedOutput(), "hello\n");
    EXPECT_EQ(runner.getCapturedOutputErr(), "");
}

TEST(ProcessRunTest, ChildSeesOverriddenEnvironmentCallerKeepsItsOwn) {
    setenv("KOVA_RUN_TEST_VAR", "caller", 1);
    unsetenv("KOVA_RUN_TEST_NEW");
    ProcessRunner runner(kChild, "kova-child", "env", "KOVA_RUN_TEST_VAR");
    runner.addEnv("KOVA_RUN_TEST_VAR", "first");
    // The later value for a name replaces the earlier one, so the child prints "child".
    runner.addEnv("KOVA_RUN_TEST_VAR", "child");
    runner.addEnv("KOVA_RUN_TEST_NEW", "new");
    runner.addEnv("", "rejected");
    // Neither an empty name nor one containing '=' may get through. As an environment entry this
    // one would read as KOVA_RUN_TEST_VAR with the value "x=rejected".
    runner.addEnv("KOVA_RUN_TEST_VAR=x", "rejected");
    ASSERT_EQ(runner.run(true, true), 0);
    EXPECT_EQ(runner.getCapturedOutput(), "child");

    ProcessRunner added(kChild, "kova-child", "env", "KOVA_RUN_TEST_NEW");
    added.addEnv("KOVA_RUN_TEST_NEW", "new");
    ASSERT_EQ(added.run(true, true), 0);
    EXPECT_EQ(added.getCapturedOutput(), "new");

    EXPECT_STREQ(getenv("KOVA_RUN_TEST_VAR"), "caller");
    EXPECT_EQ(getenv("KOVA_RUN_TEST_NEW"), nullptr);
    unsetenv("KOVA_RUN_TEST_VAR");
}

TEST(ProcessRunTest, ChildInheritsOnlyStandardDescriptors) {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const struct rlimit saved = limit;
    // Raises the soft limit only when the hard limit allows it, to make room for a descriptor
    // numbered 1500.
    if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
        limit.rlim_cur = 2048;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    const int low = open("/dev/null", O_RDONLY);
    // Neither open nor dup2 sets close-on-exec here, so both descriptors would reach the child
    // unless the run keeps them out.
    const int high = limit.rlim_cur >= 2048 ? dup2(low, 1500) : -1;
    ASSERT_GE(low, 3);

    // Standard output is captured in both rounds because it carries the child's answer; only the
    // capture of standard error varies.
    const bool flags[][2] = {{true, false}, {true, true}};
    for (const auto& f : flags) {
        ProcessRunner runner(kChild, "kova-child", "fds");
        ASSERT_EQ(runner.run(true, f[0], f[1]), 0);
        EXPECT_EQ(runner.getCapturedOutput(), "0 1 2");
    }
    close(low);
    if (high >= 0) {
        close(high);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    // The skip comes last, so the check with the low descriptor has still been made and the limit
    // is already restored.
    if (high < 0) {
        GTEST_SKIP() << "descriptor limit too low for a descriptor above 1024";
    }
}

TEST(ProcessRunTest, WiresStreamsWhenCallerHasStandardDescriptorsClosed) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        close(report[0]);
        // With 0, 1 and 2 free, the pipes the run creates can receive those very numbers. Moving
        // one end into place may then overwrite another that is still needed, which is the case
        // tested here.
        close(0);
        close(1);
        close(2);
        ProcessRunner runner(kChild, "kova-child", "stdio");
        // Each run adds one line: the result, then the captured texts, separated by bars.
        std::string text = std::to_string(runner.run(true, true, true));
        text += "|" + runner.getCapturedOutput() + "|" + runner.getCapturedOutputErr() + "\n";
        text += std::to_string(runner.run(true, true));
        text += "|" + runner.getCapturedOutput() + "\n";
        ssize_t written = write(report[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    // The parent must drop its own write end, or the read loop below would never see the end of
    // the pipe.
    close(report[1]);
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(report[0], chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
    }
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // In the second run standard error is neither captured nor open in the caller, and the child
    // must find the null device there instead of a closed descriptor.
    EXPECT_EQ(text,
              "0|0:/dev/null 1:pipe 2:pipe|err\n"
              "0|0:/dev/null 1:pipe 2:/dev/null\n");
}

TEST(ProcessRunTest, HostWithNoChildWaitStillGetsExitCodeAndKeepsFlag) {
    // Under SA_NOCLDWAIT the system discards exit statuses, so a plain waitpid would fail with
    // ECHILD instead of yielding the 3 expected below.
    ScopedChildAction host(SIG_DFL, SA_NOCLDWAIT | SA_RESTART);
    ProcessRunner runner(kChild, "kova-child", "exit", "3");
    EXPECT_EQ(runner.run(true, true), 3);
    struct sigaction after;
    sigaction(SIGCHLD, nullptr, &after);
    // Masking with the two flags leaves out others that the C library may add by itself.
    EXPECT_EQ(after.sa_flags & (SA_NOCLDWAIT | SA_RESTART), SA_NOCLDWAIT | SA_RESTART);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// Runs that do not wait leave the flag alone, so the system reaps their
// children: none is left as a zombie that a host of this kind never waits
// for. The host's other children that end while a waiting run has the flag off
// are reaped when the run puts it back, as the system would have done.
TEST(ProcessRunTest, HostWithNoChildWaitGetsEveryChildReaped) {
    ScopedChildAction host(SIG_DFL, SA_NOCLDWAIT);
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 10; ++i) {
            // Even rounds start a program that does not exist, odd ones the helper, so children of
            // failed starts have to be reaped too.
            ProcessRunner runner(i % 2 ? kChild : "/nonexistent/program", "kova-child", "exit",
                                 "0");
            ASSERT_EQ(runner.run(false, false), 0);
        }
        // Four MiB of output keep this run busy while children from the loop above end.
        ProcessRunner waited(kChild, "kova-child", "out", "4194304");
        ASSERT_EQ(waited.run(true, true), 0);
    }
    int zombies = 0;
    for (int polls = 0; polls < 500; ++polls) {
        // A positive result is a zombie nobody collected, 0 means children are still running, and
        // ECHILD means none is left. With 10 ms between looks, the loop gives them about five
        // seconds.
        const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
        if (reaped < 0 && errno == ECHILD) {
            break;
        }
        if (reaped > 0) {
            ++zombies;
        } else {
            usleep(10000);
        }
    }
    EXPECT_EQ(zombies, 0);
    EXPECT_TRUE(HasNoChild());
    struct sigaction after;
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_NE(after.sa_flags & SA_NOCLDWAIT, 0);
}

// A host that collects SIGCHLD with sigwait or signalfd keeps it blocked;
// a run must not discard the signal its child left pending.
TEST(ProcessRunTest, BlockedChildSignalStaysPending) {
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigset_t previousMask;
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &childSignal, &previousMask), 0);
    ProcessRunner runner(kChild, "kova-child", "exit", "0");
    EXPECT_EQ(runner.run(true, false), 0);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGCHLD), 1);
    const struct timespec noWait = {0, 0};
    // Takes the pending signal before the old mask returns, so it is not delivered once the signal
    // is unblocked. The zero timeout keeps the call from blocking.
    sigtimedwait(&childSignal, nullptr, &noWait);
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
}

TEST(ProcessRunTest, HostWithoutNoChildWaitKeepsItsAction) {
    ScopedChildAction host(SIG_DFL, SA_RESTART);
    ProcessRunner runner(kChild, "kova-child", "exit", "4");
    EXPECT_EQ(runner.run(true, false), 4);
    struct sigaction after;
    sigaction(SIGCHLD, nullptr, &after);
    // Shows both that SA_RESTART survived and that the run did not leave SA_NOCLDWAIT behind.
    EXPECT_EQ(after.sa_flags & (SA_NOCLDWAIT | SA_RESTART), SA_RESTART);
}

// The system reaps the child itself; only a kernel that keeps the exit
// status of a reaped child lets the run still learn it.
TEST(ProcessRunTest, HostIgnoringChildSignalGetsExitCodeWhereTheKernelKeepsIt) {
    ScopedChildAction host(SIG_IGN, 0);
    ProcessRunner runner(kChild, "kova-child", "hello");
    EXPECT_EQ(runner.run(true, true), kova_test::KernelKeepsExitOfReapedChild() ? 0 : -1);
    // The output arrives through the pipe, so it must be complete even where the exit code is
    // lost.
    EXPECT_EQ(runner.getCapturedOutput(), "hello\n");
    EXPECT_TRUE(HasNoChild());
}

// Lowers the descriptor limit so that exactly `spare` descriptors are free
// below it, and puts everything back afterwards.
class ScopedDescriptorShortage {
public:
    explicit ScopedDescriptorShortage(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        // The highest open descriptor has to be found because there may be gaps below it, and
        // these must be filled as well.
        for (int fd = 0; fd < 65536; ++fd) {
            if (fcntl(fd, F_GETFD) >= 0) {
                highest = fd;
            }
        }
        struct rlimit limit = saved_;
        // The limit is one above the highest number allowed. With 0, 1, 2 and 7 open it becomes 8,
        // the fillers take 3 to 6, and a spare of 2 then raises it to 10, leaving 8 and 9 free.
        limit.rlim_cur = static_cast<rlim_t>(highest + 1);
        setrlimit(RLIMIT_NOFILE, &limit);
        // Ends when open fails, which is when no number below the limit is free.
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) {
            fillers_.push_back(fd);
        }
        limit.rlim_cur += static_cast<rlim_t>(spare);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~ScopedDescriptorShortage() {
        for (int fd : fillers_) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    struct rlimit saved_;
    std::vector<int> fillers_;
};

TEST(ProcessRunTest, PipeFailureReturnsMinusOneAndLeaksNothing) {
    // 0 spare: the output pipe fails; 2 spare: the error pipe fails after
    // the output pipe was made; 4 spare: both pipes are made and the null
    // device cannot be opened (a child started anyway would run with the
    // caller's streams and descriptors).
    for (int spare : {0, 1, 2, 4}) {
        const size_t before = CountOpenDescriptors();
        {
            ScopedDescriptorShortage shortage(spare);
            // Counted with the fillers in place, to catch a pipe end left open by the failed run
            // itself.
            const size_t held = CountOpenDescriptors();
            ProcessRunner runner(kChild, "kova-child", "hello");
            EXPECT_EQ(runner.run(true, true, true), -1) << spare << " spare";
            EXPECT_EQ(CountOpenDescriptors(), held) << spare << " spare";
        }
        EXPECT_EQ(CountOpenDescriptors(), before);
    }
    // With the limit restored a normal run must work again.
    ProcessRunner runner(kChild, "kova-child", "hello");
    EXPECT_EQ(runner.run(true, true, true), 0);
    EXPECT_TRUE(HasNoChild());
}

// An empty handler is enough: a caught signal interrupts a blocking call with EINTR, while an
// ignored one would not.
void CountTick(int) {}

TEST(ProcessRunTest, TimerSignalsNeverCutACaptureShort) {
    struct sigaction tick = {};
    tick.sa_handler = CountTick;  // no SA_RESTART: every slow call is interrupted
    struct sigaction saved;
    ASSERT_EQ(sigaction(SIGALRM, &tick, &saved), 0);
    // The first pair is the interval and the second the initial delay, so the signal comes every
    // millisecond.
    struct itimerval every = {{0, 1000}, {0, 1000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);

    const size_t bytes = 16 * 1024 * 1024;
    ProcessRunner both(kChild, "kova-child", "both", std::to_string(bytes).c_str(),
                       std::to_string(bytes).c_str());
    ProcessRunner one(kChild, "kova-child", "out", std::to_string(bytes).c_str());
    // The results are kept and checked later, because an assertion that returned here would leave
    // the timer running.
    const int bothResult = both.run(true, true, true);
    const int oneResult = one.run(true, true);

    struct itimerval off = {};
    // The timer has to stop before the old action returns: the default action of SIGALRM ends the
    // process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_EQ(bothResult, 0);
    EXPECT_EQ(oneResult, 0);
    EXPECT_TRUE(both.getCapturedOutput() == Pattern(bytes, 1));
    EXPECT_TRUE(both.getCapturedOutputErr() == Pattern(bytes, 2));
    EXPECT_TRUE(one.getCapturedOutput() == Pattern(bytes, 1));
    EXPECT_TRUE(HasNoChild());
}

}  // namespace
