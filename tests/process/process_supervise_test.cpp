// SPDX-License-Identifier: Apache-2.0
// Supervising children: process groups, the grace before SIGKILL, merged
// and limited captures, output handlers, the child's environment, PATH,
// stream descriptors, credentials, and asynchronous runs.
#include <kovautils/process.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "child_pattern.h"
#include "descriptors.h"
#include "process_checks.h"
#include "scratch_files.h"

using kova_test::HasNoChild;
using kova_test::MayChangeIdentity;
using kova_test::NowMs;
using kova_test::Pattern;
using kova_test::ScratchDir;
using KOVAUtils::ProcessRunner;

namespace {

// Runs real children, /bin/sh scripts and the helper program at KOVA_CHILD_PATH, through
// ProcessRunner and checks exit codes, signals, captured bytes, timing and leftovers. A test sets
// its options first, then either blocks in run() or calls start() and drives the run with serve(),
// often after a poll on eventDescriptor(); results are read once the run has ended. Tests that
// make a process group pass pid() to GroupIsGone(), which looks the group up in /proc.
// HasNoChild() looks at the whole test process, so a child left unreaped by one test can fail a
// later one.
const char kChild[] = KOVA_CHILD_PATH;

// The processes of group `pgid` that are still alive (zombies aside: the
// container's first process need not reap the orphans it inherits).
int LiveMembersOfGroup(pid_t pgid) {
    const std::vector<std::string> entries = kova_test::DirectoryEntries("/proc");
    if (entries.empty()) {
        return -1;
    }
    int members = 0;
    for (const std::string& entry : entries) {
        const std::string stat = kova_test::FileText("/proc/" + entry + "/stat");
        // The command name stands in parentheses and may itself hold spaces or ')'. In "12 (a) b)
        // S 1 12" the last ')' is the one before the state, so parsing goes on from there.
        const size_t close = stat.rfind(')');
        char state = 0;
        int parent = 0;
        int group = 0;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &group) == 3 &&
            group == pgid && state != 'Z') {
            ++members;
        }
    }
    return members;
}

// Waits a little for killed members to go (SIGKILL is not instant).
bool GroupIsGone(pid_t pgid) {
    // At most 200 rounds of 10 ms, about 2 seconds. A count of -1 never equals 0, so an unreadable
    // /proc ends in false after the full wait.
    for (int i = 0; i < 200; ++i) {
        if (LiveMembersOfGroup(pgid) == 0) {
            return true;
        }
        const struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// Gives the group a member besides the runner's direct child, so killing the child alone would
// leave a sleeper behind. 100 seconds is far beyond the time limits checked here: the group goes
// because of a signal, not because the sleeps finish.
const char kTwoSleepers[] = "sleep 100 & sleep 100";

TEST(ProcessSuperviseTest, TimeoutKillsTheWholeGroup) {
    ProcessRunner runner("/bin/sh", "sh", "-c", kTwoSleepers);
    runner.setNewProcessGroup(true);
    runner.setTimeout(200);
    const long long start = NowMs();
    // The arguments of run() are: wait for the end, capture standard output, capture standard
    // error. A run stopped by its deadline returns -1, whatever the child did.
    EXPECT_EQ(runner.run(true, true, true), -1);
    EXPECT_LT(NowMs() - start, 3000);
    EXPECT_TRUE(runner.timedOut());
    // pid() still answers after the run has ended. With a new process group the child leads it, so
    // its pid is also the group's id.
    EXPECT_TRUE(GroupIsGone(runner.pid()));
    EXPECT_TRUE(HasNoChild());
}

// SIGTERM at the deadline; SIGKILL after the grace only for what is left.
TEST(ProcessSuperviseTest, GraceLetsTermWorkBeforeKill) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int signal;
        // Milliseconds the run must last beyond the 200 ms deadline.
        long long atLeast;
    };
    // In the first case exec turns the shell into the sleep, which dies of SIGTERM at once. In the
    // second the ignored SIGTERM is inherited by both sleeps, so nothing in the group goes before
    // SIGKILL at 200 + 600 = 800 ms.
    const Case cases[] = {
        {"ends on TERM", {"sh", "-c", "exec sleep 100"}, SIGTERM, 0},
        {"traps TERM", {"sh", "-c", "trap '' TERM; sleep 100 & sleep 100"}, SIGKILL, 600},
    };
    for (const Case& c : cases) {
        ProcessRunner runner(std::string("/bin/sh"), c.argv);
        runner.setNewProcessGroup(true);
        runner.setTimeout(200, 600);
        const long long start = NowMs();
        EXPECT_EQ(runner.run(true, true), -1) << c.name;
        const long long took = NowMs() - start;
        EXPECT_GE(took, 200 + c.atLeast) << c.name;
        // The upper bound leaves 2500 ms for a slow machine: the trapping case may take from 800
        // up to 3300 ms, still far from the 100 seconds of the sleeps.
        EXPECT_LT(took, 200 + c.atLeast + 2500) << c.name;
        EXPECT_TRUE(runner.timedOut()) << c.name;
        EXPECT_EQ(runner.termSignal(), c.signal) << c.name;
        EXPECT_TRUE(GroupIsGone(runner.pid())) << c.name;
    }
}

// Read from two separate pipes, the lines could not be put back in the order they were written.
// Merged, everything arrives as standard output, and the error capture stays empty although it was
// asked for.
TEST(ProcessSuperviseTest, MergedErrorKeepsTheChildsOrder) {
    ProcessRunner runner("/bin/sh", "sh", "-c", "echo a; echo b >&2; echo c; echo d >&2");
    runner.setMergeErrorIntoOutput(true);
    ASSERT_EQ(runner.run(true, true, true), 0);
    EXPECT_EQ(runner.getCapturedOutput(), "a\nb\nc\nd\n");
    EXPECT_EQ(runner.getCapturedOutputErr(), "");
}

TEST(ProcessSuperviseTest, CaptureLimitKeepsTheFirstBytesAndDrainsTheRest) {
    struct Case {
        size_t limit;
        size_t written;
        bool truncated;
    };
    // The first case writes 8 MiB to each stream and keeps 1000 bytes. If the runner stopped
    // reading at the limit, the child would block on a full pipe and the run would not end. The
    // second stays below its limit, so all 4096 bytes are kept and nothing counts as truncated.
    const Case cases[] = {{1000, size_t{8} << 20, true}, {size_t{2} << 20, 4096, false}};
    for (const Case& c : cases) {
        const std::string bytes = std::to_string(c.written);
        ProcessRunner runner(kChild, "kova-child", "both", bytes.c_str(), bytes.c_str());
        runner.setCaptureLimit(c.limit);
        ASSERT_EQ(runner.run(true, true, true), 0) << c.limit;
        // The limit holds for each stream by itself: both keep this many bytes. The last argument
        // of ComparePattern differs between the streams, so swapped captures would not match.
        const size_t kept = c.truncated ? c.limit : c.written;
        EXPECT_EQ(kova_test::ComparePattern(runner.getCapturedOutput(), kept, 1), "") << c.limit;
        EXPECT_EQ(kova_test::ComparePattern(runner.getCapturedOutputErr(), kept, 2), "") << c.limit;
        EXPECT_EQ(runner.outputTruncated(), c.truncated) << c.limit;
    }
}

TEST(ProcessSuperviseTest, HandlerGetsEveryByteInOrderAndNothingIsKept) {
    const size_t out = 3 << 20;
    const size_t err = 70001;
    for (bool merge : {false, true}) {
        // Indexed by the stream number the handler gets, 1 or 2; slot 0 collects any other number
        // and must stay empty. Declared before the runner because the handler holds a reference to
        // it.
        std::string streams[3];
        ProcessRunner runner(kChild, "kova-child", "mixed", std::to_string(out).c_str(),
                             std::to_string(err).c_str());
        runner.setMergeErrorIntoOutput(merge);
        runner.setOutputHandler([&streams](int stream, const char* data, size_t size) {
            streams[stream == 1 || stream == 2 ? stream : 0].append(data, size);
        });
        ASSERT_EQ(runner.run(true, true, true), 0);
        EXPECT_EQ(runner.getCapturedOutput(), "");
        EXPECT_EQ(runner.getCapturedOutputErr(), "");
        EXPECT_TRUE(streams[0].empty());
        if (merge) {
            // How the two streams interleave is not fixed once they are merged, so just the total
            // is checked: 3145728 + 70001 = 3215729 bytes.
            EXPECT_EQ(streams[1].size(), out + err);
            EXPECT_TRUE(streams[2].empty());
        } else {
            EXPECT_EQ(kova_test::ComparePattern(streams[1], out, 1), "");
            EXPECT_EQ(kova_test::ComparePattern(streams[2], err, 2), "");
        }
    }
}

// With a handler the capture limit bounds what is handed on, for each
// stream; a line handler gets the line the limit cut at its stream's end.
TEST(ProcessSuperviseTest, CaptureLimitBoundsWhatHandlersGet) {
    struct Case {
        bool byLines;
        size_t limit;
        std::string out;  // what stream 1 hands on, lines joined by '|'
        std::string err;
        bool truncated;
    };
    // The script writes 15 bytes to standard output. A limit of 7 keeps "aaaa", the newline and
    // "bb", so the line handler gets "aaaa" and then the cut "bb". The 3 bytes on standard error
    // pass whole, although both streams together exceed 7.
    const Case cases[] = {
        {false, 7, "aaaa\nbb", "xx\n", true},
        {true, 7, "aaaa|bb|", "xx|", true},
        {true, 100, "aaaa|bbbb|cccc|", "xx|", false},
    };
    for (const Case& c : cases) {
        ProcessRunner runner("/bin/sh", "sh", "-c", "printf 'aaaa\nbbbb\ncccc\n'; echo xx >&2");
        std::string streams[3];
        auto collect = [&streams, &c](int stream, const char* data, size_t size) {
            streams[stream == 1 || stream == 2 ? stream : 0].append(data, size);
            // Marks where one line call ends, since the newline itself is not handed on. Without
            // lines the pieces may be of any size, so a mark there would make the result depend on
            // how the reads fell.
            if (c.byLines) {
                streams[stream == 1 || stream == 2 ? stream : 0] += '|';
            }
        };
        if (c.byLines) {
            runner.setLineHandler(collect);
        } else {
            runner.setOutputHandler(collect);
        }
        runner.setCaptureLimit(c.limit);
        ASSERT_EQ(runner.run(true, true, true), 0) << c.limit;
        EXPECT_EQ(streams[1], c.out) << c.byLines << " " << c.limit;
        EXPECT_EQ(streams[2], c.err) << c.byLines << " " << c.limit;
        EXPECT_EQ(runner.outputTruncated(), c.truncated) << c.byLines << " " << c.limit;
        EXPECT_EQ(runner.getCapturedOutput(), "");
    }
}

TEST(ProcessSuperviseTest, EnvironmentClearedOrReduced) {
    ASSERT_EQ(setenv("KOVA_SUPERVISE_CALLER", "caller", 1), 0);
    ProcessRunner cleared(kChild, "kova-child", "count-env", "");
    // Nothing of the caller's environment gets through, so the one variable added next is all the
    // child counts.
    cleared.setInheritEnvironment(false);
    cleared.addEnv("KOVA_ONLY", "1");
    ASSERT_EQ(cleared.run(true, true), 0);
    EXPECT_EQ(cleared.getCapturedOutput(), "1");

    struct Case {
        const char* name;
        bool addAfter;
        const char* expected;
    };
    for (const Case& c :
         {Case{"removed", false, "<unset>"}, Case{"removed, then set", true, "own"}}) {
        ProcessRunner runner(kChild, "kova-child", "env", "KOVA_SUPERVISE_CALLER");
        // The last call for a name decides: the removal beats both this value and the inherited
        // one, and a later addEnv beats the removal.
        runner.addEnv("KOVA_SUPERVISE_CALLER", "earlier");
        runner.removeEnv("KOVA_SUPERVISE_CALLER");
        if (c.addAfter) {
            runner.addEnv("KOVA_SUPERVISE_CALLER", "own");
        }
        ASSERT_EQ(runner.run(true, true), 0) << c.name;
        EXPECT_EQ(runner.getCapturedOutput(), c.expected) << c.name;
    }
    // Removing a variable concerns the child's environment; the caller's own keeps its value.
    EXPECT_STREQ(getenv("KOVA_SUPERVISE_CALLER"), "caller");
    unsetenv("KOVA_SUPERVISE_CALLER");
}

TEST(ProcessSuperviseTest, SearchPathAsExecvpWould) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string plain = dir.file("plain");
    const std::string runs = dir.file("runs");
    ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(runs.c_str(), 0755), 0);
    ASSERT_TRUE(kova_test::WriteWholeFile(plain + "/kova-tool", "#!/bin/sh\necho plain\n"));
    ASSERT_TRUE(kova_test::WriteWholeFile(runs + "/kova-tool", "#!/bin/sh\necho found\n"));
    // Modes are set explicitly because those given at creation pass through the umask. Without any
    // execute bit even root is refused, so the EACCES cases hold for root as well.
    ASSERT_EQ(chmod((plain + "/kova-tool").c_str(), 0644), 0);
    ASSERT_EQ(chmod((runs + "/kova-tool").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string path;
        bool search;
        int code;
        int error;
        const char* output;
    };
    // A match that may not be executed does not end the search; EACCES is reported when no later
    // entry works. In the third case the tools lie one level below dir.path(), and the empty entry
    // between the colons means the current directory, so nothing is found. With the search off the
    // bare name is taken relative to the current directory.
    const Case cases[] = {
        {"not executable, then found", plain + ":" + runs, true, 0, 0, "found\n"},
        {"only not executable", plain, true, 255, EACCES, ""},
        {"nowhere", dir.file("none") + "::" + dir.path(), true, 255, ENOENT, ""},
        {"search off", runs, false, 255, ENOENT, ""},
    };
    for (const Case& c : cases) {
        ProcessRunner runner("kova-tool", "kova-tool");
        // The search follows the PATH given to the child. It names scratch directories alone,
        // which is enough for the script because echo is built into the shell.
        runner.addEnv("PATH", c.path);
        runner.setSearchPath(c.search);
        EXPECT_EQ(runner.run(true, true), c.code) << c.name;
        // A child may itself exit with 255; a nonzero execError() is what marks a failed start.
        EXPECT_EQ(runner.execError(), c.error) << c.name;
        EXPECT_EQ(runner.getCapturedOutput(), c.output) << c.name;
    }
}

TEST(ProcessSuperviseTest, StreamDescriptorsTakeWhatIsNotCaptured) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ProcessRunner runner(kChild, "kova-child", "stdio");
    // One descriptor serves both streams, and it stays the caller's: the runner must neither close
    // it nor change its flags, as the fcntl and close below confirm.
    runner.setStreamDescriptors(out, out);
    ASSERT_EQ(runner.run(true, false), 0);
    // Captured, standard output goes to the pipe; standard error still
    // goes to the file.
    ASSERT_EQ(runner.run(true, true), 0);
    EXPECT_EQ(fcntl(out, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(close(out), 0);
    char path[4096];
    // The child reports resolved paths, and the scratch directory may be reached through a
    // symbolic link.
    ASSERT_NE(realpath(dir.file("out").c_str(), path), nullptr);
    const std::string file = path;
    std::string written;
    ASSERT_TRUE(kova_test::ReadWholeFile(file, written));
    // The first run leaves its report and one "err" in the file. The second adds just its "err",
    // as its report went into the capture. With no input set, standard input is /dev/null.
    EXPECT_EQ(written, "0:/dev/null 1:" + file + " 2:" + file + "errerr");
    EXPECT_EQ(runner.getCapturedOutput(), "0:/dev/null 1:pipe 2:" + file);
}

TEST(ProcessSuperviseTest, CredentialsAreTakenBeforeExecOrTheStartFails) {
    if (!MayChangeIdentity()) {
        GTEST_SKIP() << "changing identity needs root with CAP_SETUID and CAP_SETGID";
    }
    // Prints the real and the effective ids, since both must change; id -G lists the group itself
    // before the supplementary ones.
    ProcessRunner id("/bin/sh", "sh", "-c", "id -ru; id -u; id -rg; id -g; id -G");
    id.setCredentials(65534, 65533, {65531, 65532});
    ASSERT_EQ(id.run(true, true), 0);
    EXPECT_EQ(id.getCapturedOutput(), "65534\n65534\n65533\n65533\n65533 65531 65532\n");

    // A caller that may not change identity gets a failed start.
    const pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: after setuid the process no longer has the right to change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        ProcessRunner back("/usr/bin/id", "id");
        back.setCredentials(0, 0, {});
        // _exit skips the exit handlers and buffers inherited from the test process. Status 0
        // means the start failed with EPERM as expected, 1 that it did not, and 3 that the
        // identity could not be dropped.
        _exit(back.run(true, true) == 255 && back.execError() == EPERM ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A hundred runs at once, served from this thread by a poll on their event
// descriptors.
TEST(ProcessSuperviseTest, HundredAsynchronousRunsFromOneThread) {
    constexpr int kRuns = 100;
    // More than a pipe holds by default, so feeding the input and reading both outputs must take
    // turns; writing it all first would deadlock with a child that echoes as it reads.
    const std::string input = Pattern(300000, 2);
    std::vector<std::unique_ptr<ProcessRunner>> runners;
    for (int i = 0; i < kRuns; ++i) {
        const std::string bytes = std::to_string(1000 * i + 1);
        // Of every four runs one echoes its input to both streams, one exits with 7 and two write
        // 1000 * i + 1 bytes to each stream, 99001 for the last. The checks after the loop choose
        // by the same remainder.
        if (i % 4 == 0) {
            runners.emplace_back(new ProcessRunner(kChild, "kova-child", "echo"));
            runners.back()->setInput(input);
        } else if (i % 4 == 1) {
            runners.emplace_back(new ProcessRunner(kChild, "kova-child", "exit", "7"));
        } else {
            runners.emplace_back(
                new ProcessRunner(kChild, "kova-child", "mixed", bytes.c_str(), bytes.c_str()));
        }
        EXPECT_EQ(runners.back()->eventDescriptor(), -1);
        ASSERT_EQ(runners.back()->start(true, true), 0);
        ASSERT_GE(runners.back()->eventDescriptor(), 0);
        // New input is for the next run; this one writes what it started with.
        runners.back()->setInput(std::string(input.size(), 'x'));
        EXPECT_EQ(runners.back()->exitCode(), -1);
    }
    int left = kRuns;
    std::vector<bool> ended(kRuns, false);
    // The poll set is rebuilt in each round, because an ended run has no event descriptor any
    // more. owners[k] is the index of the runner behind fds[k].
    while (left > 0) {
        std::vector<struct pollfd> fds;
        std::vector<int> owners;
        for (int i = 0; i < kRuns; ++i) {
            if (!ended[static_cast<size_t>(i)]) {
                fds.push_back({runners[static_cast<size_t>(i)]->eventDescriptor(), POLLIN, 0});
                owners.push_back(i);
            }
        }
        // The 10 second limit turns a lost wakeup into a failure instead of a hang.
        ASSERT_GT(poll(fds.data(), fds.size(), 10000), 0) << "no run woke its descriptor";
        for (size_t k = 0; k < fds.size(); ++k) {
            ProcessRunner& runner = *runners[static_cast<size_t>(owners[k])];
            // serve(0) does the work that is ready without waiting and returns true once the run
            // has ended. A wake alone does not mean the end; it may just bring more bytes.
            if (fds[k].revents != 0 && runner.serve(0)) {
                ended[static_cast<size_t>(owners[k])] = true;
                EXPECT_EQ(runner.eventDescriptor(), -1);
                --left;
            }
        }
    }
    for (int i = 0; i < kRuns; ++i) {
        ProcessRunner& runner = *runners[static_cast<size_t>(i)];
        const size_t bytes = static_cast<size_t>(1000 * i + 1);
        if (i % 4 == 0) {
            EXPECT_EQ(runner.exitCode(), 0) << i;
            // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 300000
            // bytes.
            EXPECT_TRUE(runner.getCapturedOutput() == input) << i;
            EXPECT_TRUE(runner.getCapturedOutputErr() == input) << i;
        } else if (i % 4 == 1) {
            EXPECT_EQ(runner.exitCode(), 7) << i;
        } else {
            EXPECT_EQ(runner.exitCode(), 0) << i;
            EXPECT_EQ(kova_test::ComparePattern(runner.getCapturedOutput(), bytes, 1), "") << i;
            EXPECT_EQ(kova_test::ComparePattern(runner.getCapturedOutputErr(), bytes, 2), "") << i;
        }
    }
    EXPECT_TRUE(HasNoChild());
}

// The deadline and the grace wake the event descriptor too; sendSignal
// reaches the group.
TEST(ProcessSuperviseTest, AsynchronousDeadlineAndSignals) {
    ProcessRunner timed(kChild, "kova-child", "sleep", "20000");
    timed.setTimeout(150, 100);
    ASSERT_EQ(timed.start(true, false), 0);
    // Taken once: the event descriptor stays the same for as long as the run lasts.
    struct pollfd wake = {timed.eventDescriptor(), POLLIN, 0};
    const long long start = NowMs();
    bool ended = false;
    while (!ended && NowMs() - start < 5000) {
        ASSERT_EQ(poll(&wake, 1, 5000), 1);
        // The wake at the deadline may return false, with SIGTERM sent but the child not yet
        // reaped; the loop then waits for the next one.
        ended = timed.serve(0);
    }
    EXPECT_TRUE(ended);
    EXPECT_GE(NowMs() - start, 150);
    EXPECT_TRUE(timed.timedOut());
    EXPECT_EQ(timed.exitCode(), -1);
    // The sleep does not catch SIGTERM, so it dies within the grace and SIGKILL is not needed.
    EXPECT_EQ(timed.termSignal(), SIGTERM);

    ProcessRunner group("/bin/sh", "sh", "-c", kTwoSleepers);
    group.setNewProcessGroup(true);
    // False without a run, here before the start and below after the end, when the pid may already
    // belong to another process.
    EXPECT_FALSE(group.sendSignal(SIGTERM));
    ASSERT_EQ(group.start(false, false), 0);
    // Waits up to 50 ms and returns false because the sleepers go on; -1 below waits without a
    // limit.
    EXPECT_FALSE(group.serve(50));
    EXPECT_TRUE(group.sendSignal(SIGKILL));
    EXPECT_TRUE(group.serve(-1));
    EXPECT_EQ(group.termSignal(), SIGKILL);
    EXPECT_FALSE(group.sendSignal(SIGTERM));
    EXPECT_TRUE(GroupIsGone(group.pid()));
    EXPECT_TRUE(HasNoChild());
}

// An unfinished run ends with its runner: destroyed, assigned or started
// again, its group is killed and reaped, and nothing of it stays open.
TEST(ProcessSuperviseTest, UnfinishedRunIsKilledAndReaped) {
    const std::vector<int> before = kova_test::OpenDescriptors();
    // 0 lets the destructor end the run, 1 assigns over the runner, 2 starts it again.
    for (int way = 0; way < 3; ++way) {
        pid_t pgid = -1;
        {
            ProcessRunner runner("/bin/sh", "sh", "-c", kTwoSleepers);
            runner.setNewProcessGroup(true);
            // Gives the run an input pipe as well, which must also be closed when the run is cut
            // short.
            runner.setInput("unread");
            ASSERT_EQ(runner.start(true, true), 0);
            pgid = runner.pid();
            EXPECT_FALSE(runner.serve(20));
            if (way == 1) {
                runner = ProcessRunner(kChild, "kova-child", "hello");
                EXPECT_EQ(runner.eventDescriptor(), -1);
            } else if (way == 2) {
                ProcessRunner copy(runner);  // a copy carries no run of its own
                EXPECT_EQ(copy.eventDescriptor(), -1);
                // start() has to end the old group before the new run begins. From here on pgid
                // names the second group, which the destructor ends at the close of the block.
                ASSERT_EQ(runner.start(true, true), 0);
                EXPECT_TRUE(GroupIsGone(pgid));
                pgid = runner.pid();
            }
        }
        EXPECT_TRUE(GroupIsGone(pgid)) << way;
        EXPECT_TRUE(HasNoChild()) << way;
    }
    EXPECT_EQ(kova_test::OpenDescriptors(), before);
}

}  // namespace

namespace {

// The leader dies of SIGTERM; a member that ignores it and holds none of
// the streams is killed at the grace's end, not left behind. Served by a
// host's loop, the wait wakes the loop now and then, not without end.
TEST(ProcessSuperviseTest, GroupMemberIgnoringTermGoesAtTheGraceEnd) {
    for (bool async : {false, true}) {
        // With its streams sent to /dev/null the member does not hold the captured pipes open.
        // They reach end of file when the leader dies, so the runner must look at the group itself
        // to know that something is left.
        ProcessRunner runner("/bin/sh", "sh", "-c",
                             "(trap '' TERM; exec sleep 100) </dev/null >/dev/null 2>&1 & "
                             "exec sleep 100");
        runner.setNewProcessGroup(true);
        runner.setTimeout(200, 500);
        const long long start = NowMs();
        int wakes = 0;
        if (async) {
            ASSERT_EQ(runner.start(true, true), 0);
            struct pollfd wake = {runner.eventDescriptor(), POLLIN, 0};
            // Counts the wakes that did not end the run. A descriptor that stayed readable through
            // the grace would make this loop spin and pass the limit of 500 quickly.
            for (; poll(&wake, 1, 5000) == 1 && !runner.serve(0); ++wakes) {
            }
            EXPECT_EQ(runner.exitCode(), -1);
        } else {
            EXPECT_EQ(runner.run(true, true, true), -1);
        }
        const long long took = NowMs() - start;
        EXPECT_GE(took, 700) << async;
        EXPECT_LT(took, 700 + 2500) << async;
        EXPECT_LT(wakes, 500) << async;
        EXPECT_TRUE(runner.timedOut()) << async;
        // The signal reported is the one that ended the leader, although the other member needed
        // SIGKILL.
        EXPECT_EQ(runner.termSignal(), SIGTERM) << async;
        EXPECT_TRUE(GroupIsGone(runner.pid())) << async;
    }
}

// exitStatus() is the child's own code whenever it exited, a graceful stop
// included; the run ends as soon as the stopped group is gone.
TEST(ProcessSuperviseTest, ExitStatusTellsHowTheChildExited) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int result;
        int status;
        bool timedOut;
    };
    // The last case shows how the two values part: run() returns -1 because the deadline passed,
    // while exitStatus() gives the 7 from the trap. The signal interrupts the shell's wait, so the
    // trap runs at once, and the background sleep dies of the same SIGTERM.
    const Case cases[] = {
        {"exits", {"sh", "-c", "exit 3"}, 3, 3, false},
        {"killed", {"sh", "-c", "kill -9 $$"}, -1, -1, false},
        {"stops on TERM", {"sh", "-c", "trap 'exit 7' TERM; sleep 10 & wait"}, -1, 7, true},
    };
    for (const Case& c : cases) {
        ProcessRunner runner(std::string("/bin/sh"), c.argv);
        runner.setNewProcessGroup(true);
        runner.setTimeout(300, 5000);
        const long long start = NowMs();
        EXPECT_EQ(runner.run(true, true), c.result) << c.name;
        // Well below the 5000 ms grace, so a runner that sat out the grace after the group had
        // gone would fail.
        EXPECT_LT(NowMs() - start, 3000) << c.name;
        EXPECT_EQ(runner.exitStatus(), c.status) << c.name;
        EXPECT_EQ(runner.timedOut(), c.timedOut) << c.name;
        EXPECT_EQ(runner.termSignal(), c.status < 0 ? SIGKILL : 0) << c.name;
        // Asynchronous, the same once it has ended, and -1 until then.
        ASSERT_EQ(runner.start(false, false), 0) << c.name;
        EXPECT_EQ(runner.exitStatus(), -1) << c.name;
        EXPECT_TRUE(runner.serve(-1)) << c.name;
        EXPECT_EQ(runner.exitStatus(), c.status) << c.name;
    }
    // Nothing is reaped by a run that does not wait.
    ProcessRunner detached("/bin/sh", "sh", "-c", "exit 3");
    ASSERT_EQ(detached.run(true, false), 3);
    EXPECT_EQ(detached.run(false, false), 0);
    // The result of the earlier run is cleared, not kept. The caller owns the child now and has to
    // reap it with pid(), as the next line does.
    EXPECT_EQ(detached.exitStatus(), -1);
    ASSERT_EQ(waitpid(detached.pid(), nullptr, 0), detached.pid());
    EXPECT_TRUE(HasNoChild());
}

// Runners kept by value move with their runs when the vector grows; a copy
// takes the last finished run, never the one going on.
TEST(ProcessSuperviseTest, RunnersMoveWithTheirRuns) {
    constexpr int kRunners = 9;
    // No space is reserved, so the vector reallocates while earlier runs are going on. std::vector
    // moves its elements then only if their move constructor is noexcept; otherwise it copies
    // them, and a copy carries no run.
    std::vector<ProcessRunner> runners;
    for (int i = 0; i < kRunners; ++i) {
        const std::string script = "read line; echo \"$line\"; exit " + std::to_string(i);
        runners.emplace_back("/bin/sh", std::vector<std::string>{"sh", "-c", script});
        runners.back().setInput("first " + std::to_string(i) + "\n");
        // One finished run, then an unfinished one on the same runner, so that a copy has an
        // earlier result to take.
        ASSERT_EQ(runners.back().run(true, true), i);
        runners.back().setInput("second " + std::to_string(i) + "\n");
        ASSERT_EQ(runners.back().start(true, false), 0);
        ASSERT_GE(runners.back().eventDescriptor(), 0);
    }
    const ProcessRunner copy(runners[0]);
    EXPECT_EQ(copy.eventDescriptor(), -1);
    EXPECT_EQ(copy.exitStatus(), 0);
    EXPECT_EQ(ProcessRunner(copy).getCapturedOutput(), "first 0\n");
    for (int i = 0; i < kRunners; ++i) {
        ProcessRunner& runner = runners[static_cast<size_t>(i)];
        EXPECT_TRUE(runner.serve(10000)) << i;
        EXPECT_EQ(runner.exitStatus(), i) << i;
        EXPECT_EQ(runner.getCapturedOutput(), "second " + std::to_string(i) + "\n") << i;
    }

    // Moved into, an unfinished run ends; moved from, a runner is empty.
    ProcessRunner sleeper("/bin/sh", "sh", "-c", kTwoSleepers);
    sleeper.setNewProcessGroup(true);
    ASSERT_EQ(sleeper.start(false, false), 0);
    const pid_t pgid = sleeper.pid();
    // Ends the sleepers and takes over the finished run of runners[0], whose status is 0.
    sleeper = std::move(runners[0]);
    EXPECT_TRUE(GroupIsGone(pgid));
    EXPECT_EQ(sleeper.exitStatus(), 0);
    ProcessRunner& empty = runners[0];
    EXPECT_EQ(empty.eventDescriptor(), -1);
    // True at once, since there is no run to wait for. With no program left to start, run() below
    // fails like any other start, with 255 and ENOENT.
    EXPECT_TRUE(empty.serve(0));
    EXPECT_EQ(empty.pid(), -1);
    EXPECT_EQ(empty.toString(), "");
    EXPECT_EQ(empty.run(true, true), 255);
    EXPECT_EQ(empty.execError(), ENOENT);
    EXPECT_TRUE(HasNoChild());
}

TEST(ProcessSuperviseTest, LineHandlerGetsWholeLines) {
    using Lines = std::vector<std::string>;
    const std::string x(65536, 'x');
    // 131077 bytes, which arrive as pieces of 65536, 65536 and 5 bytes.
    const std::string y(2 * 65536 + 5, 'y');
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string input;
        Lines out;
        Lines err;
    };
    // Lines come without their newline, an empty line is a call of size 0, and text after the last
    // newline is handed over when the stream ends. In the first case "ab" waits for the "c"
    // written 0.1 seconds later and arrives as "abc".
    const Case cases[] = {
        {"lines split across writes",
         {"sh", "-c", "printf ab; sleep 0.1; printf 'c\\nd\\n\\ne'; printf 'err\\n' >&2"},
         "",
         {"abc", "d", "", "e"},
         {"err"}},
        // A line kept across writes that fills the 64 KiB exactly is one
        // call; one byte more makes a second piece.
        {"64 KiB over three writes",
         {"sh", "-c",
          "head -c 40000 /dev/zero | tr '\\0' x; sleep 0.05; head -c 25536 /dev/zero | tr '\\0' x;"
          " sleep 0.05; printf '\\nz'"},
         "",
         {x, "z"},
         {}},
        {"64 KiB and one byte over two writes",
         {"sh", "-c", "head -c 65536 /dev/zero | tr '\\0' x; sleep 0.05; printf 'y\\n'"},
         "",
         {x, "y"},
         {}},
        {"lines over 64 KiB",
         {"kova-child", "echo"},
         x + "\n" + y + "\nz",
         {x, y.substr(0, 65536), y.substr(65536, 65536), "yyyyy", "z"},
         {x, y.substr(0, 65536), y.substr(65536, 65536), "yyyyy", "z"}},
    };
    for (const Case& c : cases) {
        ProcessRunner runner(c.argv[0] == "sh" ? "/bin/sh" : kChild, c.argv);
        runner.setInput(c.input);
        Lines got[3];
        runner.setLineHandler([&got](int stream, const char* line, size_t size) {
            got[stream == 1 || stream == 2 ? stream : 0].emplace_back(line, size);
        });
        ASSERT_EQ(runner.run(true, true, true), 0) << c.name;
        EXPECT_TRUE(got[0].empty()) << c.name;
        EXPECT_TRUE(got[1] == c.out) << c.name << ": " << got[1].size() << " lines";
        EXPECT_TRUE(got[2] == c.err) << c.name << ": " << got[2].size() << " lines";
        EXPECT_EQ(runner.getCapturedOutput(), "") << c.name;
    }
}

// What an asynchronous run holds while it lasts, as the header says: its
// captured streams, its input, its child's process descriptor, the event
// descriptor and its timer.
TEST(ProcessSuperviseTest, AsynchronousRunHoldsSixDescriptors) {
    const size_t before = kova_test::CountOpenDescriptors();
    ProcessRunner runner(kChild, "kova-child", "echo");
    runner.setInput("held");
    ASSERT_EQ(runner.start(true, true), 0);
    // Counted before serve(), which is what releases them: the child may already have exited by
    // now, yet the six stay open.
    EXPECT_EQ(kova_test::CountOpenDescriptors(), before + 6);
    ASSERT_TRUE(runner.serve(-1));
    EXPECT_EQ(runner.getCapturedOutput(), "held");
    EXPECT_EQ(kova_test::CountOpenDescriptors(), before);
}

}  // namespace
