// SPDX-License-Identifier: Apache-2.0
// Input, timeout, working directory and what a run learns about its child.
#include <kovautils/process.h>

#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_pattern.h"
#include "process_checks.h"
#include "scratch_files.h"

using kova_test::HasNoChild;
using kova_test::InChildProcess;
using kova_test::NowMs;
using kova_test::Pattern;
using kova_test::ReadWholeFile;
using kova_test::ScratchDir;
using KOVAUtils::ProcessRunner;

namespace {

const char kChild[] = KOVA_CHILD_PATH;

// Each case runs the same runner twice. A waiting run reports a failed start as 255 with the errno
// in execError(). A run that does not wait returns 0 even then, and the 255 only shows up in the
// status the test collects with waitpid.
TEST(ProcessOptionsTest, ExecErrorSaysWhyTheStartFailed) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string plain = dir.file("plain");
    const std::string garbage = dir.file("garbage");
    ASSERT_TRUE(kova_test::WriteWholeFile(plain, "#!/bin/sh\nexit 0\n"));
    // Sixty-four 0x01 bytes form neither a "#!" line nor an ELF header, so the kernel has no way
    // to load the file and exec answers ENOEXEC.
    ASSERT_TRUE(kova_test::WriteWholeFile(garbage, std::string(64, '\x01')));
    ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
    // The execute bit must be set here: without it exec would stop at EACCES and never look at the
    // contents.
    ASSERT_EQ(chmod(garbage.c_str(), 0755), 0);

    struct Case {
        const char* name;
        std::string program;
        std::string directory;
        // The errno the start must leave behind, 0 for a program that starts. The expected exit
        // code follows from it: 0 stays 0, anything else becomes 255.
        int expected;
    };
    const Case cases[] = {
        {"started", kChild, "", 0},
        {"missing program", "/nonexistent/kova-program", "", ENOENT},
        {"directory", dir.path(), "", EACCES},
        // No execute bit at all: EACCES for root too.
        {"no exec permission", plain, "", EACCES},
        {"not a program", garbage, "", ENOEXEC},
        {"missing working directory", kChild, dir.file("nowhere"), ENOENT},
        {"working directory is a file", kChild, plain, ENOTDIR},
    };
    for (const Case& c : cases) {
        ProcessRunner runner(c.program, {"kova-child", "exit", "0"});
        // Most cases pass an empty directory, which must count as no directory at all; the
        // "started" case would fail otherwise.
        runner.setWorkingDirectory(c.directory);
        EXPECT_EQ(runner.run(true, true), c.expected == 0 ? 0 : 255) << c.name;
        // An exit code of 255 could also come from a program that ran, so only execError() settles
        // that the start itself failed.
        EXPECT_EQ(runner.execError(), c.expected) << c.name;
        EXPECT_EQ(runner.getCapturedOutput(), "") << c.name;

        // Known without waiting too; the test waits for the child itself.
        EXPECT_EQ(runner.run(false, true), 0) << c.name;
        EXPECT_EQ(runner.execError(), c.expected) << c.name;
        int status = 0;
        // Nobody else reaps the child of a run that does not wait. Left alone it would remain a
        // zombie and break the HasNoChild() check after the loop.
        ASSERT_EQ(waitpid(runner.pid(), &status, 0), runner.pid()) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.expected == 0 ? 0 : 255) << c.name;
    }
    EXPECT_TRUE(HasNoChild());
}

// A null pointer and an empty string go through different constructors but must end the same way,
// as a failed start with ENOENT. toString() shows the argument list and not the path, so it still
// yields "x".
TEST(ProcessOptionsTest, NullOrEmptyProgramPathFailsToStart) {
    ProcessRunner null(nullptr, "x");
    ProcessRunner empty(std::string(), std::vector<std::string>{"x"});
    for (ProcessRunner* runner : {&null, &empty}) {
        EXPECT_EQ(runner->run(true, true), 255);
        EXPECT_EQ(runner->execError(), ENOENT);
        EXPECT_EQ(runner->toString(), "x");
    }
}

// The child's "env" command prints the value of the variable named by its operand. The value "a b"
// holds a space, so splitting on the way would show, and toString() joins the arguments with
// single spaces and leaves added variables out.
TEST(ProcessOptionsTest, VectorConstructorPassesArgumentsAsGiven) {
    ProcessRunner runner(std::string(kChild), {"kova-child", "env", "KOVA_VECTOR_TEST"});
    runner.addEnv("KOVA_VECTOR_TEST", "a b");
    ASSERT_EQ(runner.run(true, true), 0);
    EXPECT_EQ(runner.getCapturedOutput(), "a b");
    EXPECT_EQ(runner.toString(), "kova-child env KOVA_VECTOR_TEST");
}

TEST(ProcessOptionsTest, TermSignalTellsWhatEndedTheChild) {
    // The child turns its operand into a number and raises that signal on itself, so "15" has to
    // come back as SIGTERM.
    const std::pair<const char*, int> cases[] = {{"15", SIGTERM}, {"9", SIGKILL}};
    for (const auto& c : cases) {
        ProcessRunner runner(kChild, "kova-child", "kill", c.first);
        // A death by signal gives -1, as a timeout does; termSignal() and timedOut() tell the two
        // apart.
        EXPECT_EQ(runner.run(true, false), -1) << c.first;
        EXPECT_EQ(runner.termSignal(), c.second) << c.first;
        EXPECT_FALSE(runner.timedOut());
        // The next run that exits leaves no signal behind.
        ProcessRunner exits(kChild, "kova-child", "exit", "3");
        runner = exits;
        EXPECT_EQ(runner.run(true, false), 3);
        EXPECT_EQ(runner.termSignal(), 0);
    }
}

TEST(ProcessOptionsTest, PidOfARunThatDoesNotWaitIsItsChild) {
    ProcessRunner runner(kChild, "kova-child", "exit", "7");
    // Until a run has started a child there is no pid, and -1 stands for that.
    EXPECT_EQ(runner.pid(), -1);
    ASSERT_EQ(runner.run(false, true, true), 0);
    const pid_t pid = runner.pid();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    // This run waits, so it reaps its child itself. pid() keeps the number afterwards as a record
    // of the last child, no longer as a process to wait for.
    ASSERT_EQ(runner.run(true, false), 7);
    EXPECT_GT(runner.pid(), 0);
    EXPECT_NE(runner.pid(), pid);
    EXPECT_TRUE(HasNoChild());
}

// The deadline holds whether the child itself hangs or a process it left
// behind keeps its output open.
TEST(ProcessOptionsTest, TimeoutKillsReapsAndReturnsMinusOne) {
    constexpr unsigned kTimeoutMs = 300;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        // The signal that ended the direct child: SIGKILL where the deadline had to stop it, 0
        // where it had already exited and only its output was still held open.
        int signal;
    };
    const Case cases[] = {
        {"sleeping child", {"kova-child", "sleep", "20000"}, SIGKILL},
        {"grandchild holds standard output", {"kova-child", "grandchild", "3000"}, 0},
    };
    for (const Case& c : cases) {
        ProcessRunner runner(kChild, c.argv);
        runner.setTimeout(kTimeoutMs);
        const long long start = NowMs();
        EXPECT_EQ(runner.run(true, true, true), -1) << c.name;
        const long long took = NowMs() - start;
        // The run has to last at least the full 300 ms and less than 3300 ms. A lower value means
        // the deadline fired early, a higher one that the run waited for the process and not for
        // the clock.
        EXPECT_GE(took, kTimeoutMs) << c.name;
        EXPECT_LT(took, kTimeoutMs + 3000) << c.name;  // generous: a loaded machine
        EXPECT_TRUE(runner.timedOut()) << c.name;
        EXPECT_EQ(runner.termSignal(), c.signal) << c.name;
        EXPECT_TRUE(HasNoChild()) << c.name;
    }
    // A run that ends in time is no timeout, and clears the last one.
    ProcessRunner runner(kChild, "kova-child", "hello");
    runner.setTimeout(kTimeoutMs);
    ProcessRunner late(kChild, "kova-child", "sleep", "20000");
    late.setTimeout(50);
    ASSERT_EQ(late.run(true, true), -1);
    ASSERT_TRUE(late.timedOut());
    // Assignment brings over results as well as settings. The source has never run, so timedOut()
    // turns false before the next run, and the 50 ms limit gives way to 300 ms.
    late = runner;
    EXPECT_FALSE(late.timedOut());
    EXPECT_EQ(late.run(true, true), 0);
    EXPECT_EQ(late.getCapturedOutput(), "hello\n");
    EXPECT_FALSE(late.timedOut());
}

// The child reads a single byte. With empty input read returns 0 and it prints "eof"; with "x" it
// returns 1 and it prints "data". Empty input therefore has to mean a stream that ends, not one
// that stays open and blocks the child.
TEST(ProcessOptionsTest, InputReachesTheChildThenEndOfFile) {
    const std::pair<std::string, std::string> cases[] = {{"", "eof"}, {"x", "data"}};
    for (const auto& c : cases) {
        ProcessRunner runner(kChild, "kova-child", "stdin");
        runner.setInput(c.first);
        ASSERT_EQ(runner.run(true, true), 0);
        EXPECT_EQ(runner.getCapturedOutput(), c.second) << "input '" << c.first << "'";
        // A run that does not wait gives the child /dev/null all the same.
        ASSERT_EQ(runner.run(false, false), 0);
        ASSERT_EQ(waitpid(runner.pid(), nullptr, 0), runner.pid());
    }
}

// The 64 MiB are far more than a pipe holds, so the runner must write input and drain both outputs
// in turn. Writing everything first would leave the child blocked on a full output pipe and the
// runner blocked on a full input pipe.
TEST(ProcessOptionsTest, InputEchoedToBothStreamsNeverDeadlocks) {
    const std::string input = Pattern(size_t{64} << 20, 1);
    ProcessRunner runner(kChild, "kova-child", "echo");
    runner.setInput(input);
    ASSERT_EQ(runner.run(true, true, true), 0);
    // The strings are compared inside EXPECT_TRUE so that a mismatch does not print 64 MiB of
    // them, as EXPECT_EQ would try to.
    EXPECT_TRUE(runner.getCapturedOutput() == input);
    EXPECT_TRUE(runner.getCapturedOutputErr() == input);
    EXPECT_TRUE(HasNoChild());
}

// A child that stops reading early: the caller gets its exit code, is not
// killed by SIGPIPE under the default action, and a SIGPIPE it had
// pending stays pending (and no other is left pending).
TEST(ProcessOptionsTest, ChildThatStopsReadingNeverHurtsTheCaller) {
    // At 16 MiB the input cannot fit into the pipe, so the runner is still writing when the child
    // stops reading and does meet the broken pipe.
    const std::string input(size_t{16} << 20, 'i');
    const char* const readers[][2] = {{"0", "closes at once"}, {"100000", "reads a little"}};
    for (const auto& reader : readers) {
        for (bool pendingBefore : {false, true}) {
            // The body changes signal actions and the mask, and a SIGPIPE that got through would
            // kill it, so it runs in a process of its own.
            const int code = InChildProcess([&] {
                // An ignored SIGPIPE may be inherited and would hide the very signal this test is
                // about.
                signal(SIGPIPE, SIG_DFL);
                sigset_t pipeSignal;
                sigemptyset(&pipeSignal);
                sigaddset(&pipeSignal, SIGPIPE);
                if (pendingBefore) {
                    // Blocking has to come before raise: under the default action an unblocked
                    // SIGPIPE would end the process on the spot.
                    sigprocmask(SIG_BLOCK, &pipeSignal, nullptr);
                    raise(SIGPIPE);
                }
                ProcessRunner runner(kChild, "kova-child", "take", reader[0], "7");
                runner.setInput(input);
                if (runner.run(true, true) != 7) {
                    return 1;
                }
                sigset_t pending;
                sigpending(&pending);
                // The pending state must match the one before the run: 1 where the caller had
                // raised SIGPIPE itself, 0 where it had not.
                return sigismember(&pending, SIGPIPE) == (pendingBefore ? 1 : 0) ? 0 : 2;
            });
            EXPECT_EQ(code, 0) << reader[1] << (pendingBefore ? ", SIGPIPE pending" : "")
                               << " (1: wrong result, 2: wrong pending SIGPIPE, -1: killed)";
        }
    }
}

// Input the child has not read when the run returns stays in its pipe for
// whoever holds it; what they read later is that input, whatever the
// runner does with its memory afterwards (new input, destruction) and
// whatever the process allocates then.
TEST(ProcessOptionsTest, InputLeftInThePipeStaysWhatItWas) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // Blocks of this size then come from the heap and are reused once
    // freed, as a pipe must never see.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    const std::string copied = dir.file("copied");
    const std::string input = Pattern(size_t{4} << 20, 1);
    {
        // The inner scope makes the runner's destruction part of the test, since it goes away
        // while the input may still be unread in the pipe.
        ProcessRunner runner(kChild, "kova-child", "late-copy", "300", copied.c_str());
        runner.setInput(input);
        ASSERT_EQ(runner.run(true, false), 0);
        // The new input has the same length, so it is likely to land in the memory of the old one;
        // a pipe that still referred to that memory would then deliver 'X' bytes.
        runner.setInput(std::string(input.size(), 'X'));
    }
    // Sixteen live blocks of 4 MiB claim the heap the runner has just freed and fill it with 'Y'.
    // The vector keeps them allocated until the check is done.
    std::vector<std::string> reused;
    for (int i = 0; i < 16; ++i) {
        reused.emplace_back(input.size(), 'Y');
    }
    std::string got;
    // The copy is written after the run has returned, so the file is polled: up to 1000 rounds of
    // 10 ms, about ten seconds.
    for (int waited = 0; waited < 1000 && !ReadWholeFile(copied, got); ++waited) {
        const struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    ASSERT_FALSE(got.empty()) << "the grandchild copied nothing";
    ASSERT_LE(got.size(), input.size());
    // Only a prefix is compared, because the reader gets just the part of the input that made it
    // into the pipe.
    EXPECT_TRUE(got == input.substr(0, got.size()));
}

TEST(ProcessOptionsTest, WorkingDirectoryIsTheChildsOnly) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ProcessRunner runner(kChild, "kova-child", "cwd");
    runner.setWorkingDirectory(dir.path());
    ASSERT_EQ(runner.run(true, true), 0);
    char resolved[4096];
    // getcwd reports a path with symbolic links resolved, while the scratch path may contain some,
    // so it is resolved before the comparison.
    ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
    EXPECT_EQ(runner.getCapturedOutput(), resolved);
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    // The working directory belongs to the whole process, so a runner that changed it on the
    // caller's side would show here.
    EXPECT_STREQ(after, before);
}

TEST(ProcessOptionsTest, CopiesCarrySettingsAndResults) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ProcessRunner runner(kChild, "kova-child", "echo");
    runner.setInput("abc");
    // The missing directory makes the run fail on purpose, which gives the copy a result to carry:
    // ENOENT.
    runner.setWorkingDirectory(dir.file("nowhere"));
    ASSERT_EQ(runner.run(true, true), 255);
    ProcessRunner copy(runner);
    EXPECT_EQ(copy.execError(), ENOENT);
    EXPECT_EQ(copy.pid(), runner.pid());

    // An empty string takes the earlier directory back, so the next copy can start.
    runner.setWorkingDirectory("");
    runner.setTimeout(50);
    ProcessRunner assigned(kChild, "kova-child", "hello");
    // Assignment replaces the program arguments too: "hello" gives way to "echo" with its input
    // "abc". The ENOENT comes along as well, since the source has not run again, and the
    // successful run below must reset it to 0.
    assigned = runner;
    ASSERT_EQ(assigned.run(true, true), 0);
    EXPECT_EQ(assigned.getCapturedOutput(), "abc");
    EXPECT_EQ(assigned.execError(), 0);

    ProcessRunner sleeper(kChild, "kova-child", "sleep", "20000");
    sleeper.setTimeout(50);
    ProcessRunner sleeperCopy(sleeper);
    // Only the original was given the 50 ms limit, so a timeout here proves that the copy
    // constructor took it over.
    EXPECT_EQ(sleeperCopy.run(true, false), -1);
    EXPECT_TRUE(sleeperCopy.timedOut());
}

TEST(ProcessOptionsTest, FortyThousandVariablesReachTheChild) {
    // The longest entry, "KOVA_MANY_39999=39999", takes 21 bytes, a NUL and an 8-byte pointer, 30
    // in all, so the set stays near 1.2 MB. Linux limits arguments and environment together,
    // commonly to 2 MiB with an 8 MiB stack; a much larger count would make exec fail with E2BIG.
    constexpr int kVariables = 40000;
    ProcessRunner runner(kChild, "kova-child", "count-env", "KOVA_MANY_");
    for (int i = 0; i < kVariables; ++i) {
        runner.addEnv("KOVA_MANY_" + std::to_string(i), std::to_string(i));
    }
    ASSERT_EQ(runner.run(true, true), 0);
    EXPECT_EQ(runner.getCapturedOutput(), std::to_string(kVariables));
    // The count alone says nothing about values, so a second child looks up the last variable
    // added and must find its own number.
    ProcessRunner probe(kChild, "kova-child", "env", "KOVA_MANY_39999");
    for (int i = 0; i < kVariables; ++i) {
        probe.addEnv("KOVA_MANY_" + std::to_string(i), std::to_string(i));
    }
    ASSERT_EQ(probe.run(true, true), 0);
    EXPECT_EQ(probe.getCapturedOutput(), "39999");
}

}  // namespace

namespace {

// A NUL byte would run another program, argument or variable than the one
// asked for: a path or argument holding one is refused before any child
// exists; a variable holding one is not passed on.
TEST(ProcessOptionsTest, NulBytesAreNeverCutSilently) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string program;
        std::string argument;
    };
    // The s suffix keeps the bytes behind the NUL. Cut at the NUL, the second path would be
    // "/bin/true", which exists and would run successfully, so a silent cut could not pass as a
    // failed start.
    const Case refused[] = {
        {"argument", "/bin/echo", "pass\0word"s},
        {"program path", "/bin/true\0x"s, "x"},
    };
    for (const Case& c : refused) {
        for (bool wait : {true, false}) {
            ProcessRunner runner(c.program, {"x", c.argument});
            // A refusal is -1 whether or not the run waits, unlike a program that cannot be
            // started, where a run that does not wait returns 0.
            EXPECT_EQ(runner.run(wait, true), -1) << c.name;
            EXPECT_EQ(runner.execError(), EINVAL) << c.name;
            EXPECT_EQ(runner.pid(), -1) << c.name;
        }
    }
    // The inherited value separates the outcomes of the second case: a value cut at the NUL would
    // print "a", a removed variable "<unset>", and a skipped addition leaves "inherited".
    ASSERT_EQ(setenv("KOVA_NUL_VALUE", "inherited", 1), 0);
    // In each row the first pair is what the runner is asked to add; the second is the name the
    // child looks up and the output it must give.
    const std::pair<std::string, std::string> skipped[][2] = {
        {{"KOVA_NUL\0Y"s, "v"}, {"KOVA_NUL", "<unset>"}},
        {{"KOVA_NUL_VALUE", "a\0b"s}, {"KOVA_NUL_VALUE", "inherited"}},
    };
    for (const auto& c : skipped) {
        ProcessRunner runner(kChild, {"kova-child", "env", c[1].first});
        runner.addEnv(c[0].first, c[0].second);
        ASSERT_EQ(runner.run(true, true), 0) << c[1].first;
        EXPECT_EQ(runner.getCapturedOutput(), c[1].second) << c[1].first;
    }
    unsetenv("KOVA_NUL_VALUE");
}

// The child starts with an empty mask and SIGPIPE at its default, whatever
// the caller blocks or ignores; other ignored signals stay ignored.
TEST(ProcessOptionsTest, ChildStartsWithACleanSignalState) {
    // Mask and signal actions apply to the whole process, so they are changed in a forked one and
    // the other tests keep theirs.
    const int code = InChildProcess([] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        signal(SIGPIPE, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        // /proc/self is resolved by whoever opens it, so grep reads its own status and thereby
        // shows the state the runner gave it.
        ProcessRunner status("/bin/grep", "grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status");
        if (status.run(true, true) != 0) {
            return 1;
        }
        unsigned long long mask = ~0ULL;
        unsigned long long ignored = 0;
        if (std::sscanf(status.getCapturedOutput().c_str(), "SigBlk: %llx SigIgn: %llx", &mask,
                        &ignored) != 2) {
            return 2;
        }
        // The masks in /proc hold signal n at bit n - 1: SIGHUP, signal 1, is 0x1, and SIGPIPE,
        // signal 13, is 0x1000.
        const auto bit = [](int sig) {
            return 1ULL << (sig - 1);
        };
        sigset_t after;
        // With a null new set the call changes nothing and only reads the caller's mask, where
        // SIGTERM must still be blocked after the run.
        sigprocmask(SIG_SETMASK, nullptr, &after);
        return mask != 0                           ? 3
               : (ignored & bit(SIGPIPE)) != 0     ? 4
               : (ignored & bit(SIGHUP)) == 0      ? 5
               : sigismember(&after, SIGTERM) != 1 ? 6
                                                   : 0;
    });
    EXPECT_EQ(code, 0) << "3: mask inherited, 4: SIGPIPE ignored, 5: SIGHUP not ignored, "
                          "6: caller's mask changed";
}

}  // namespace
