// SPDX-License-Identifier: Apache-2.0
// The process runner under load, under a tight descriptor limit and under
// a storm of signals: nothing may leak, hang or be cut short.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child_pattern.h"
#include "fault_support.h"
#include "kovautils/process.h"

namespace {

using kova_fault::CountOpenDescriptors;
using kova_fault::HasNoChild;
using kova_fault::OpenDescriptors;
using kova_fault::RunInChild;

// One runner object serves all the runs, so a descriptor or child kept by even one of them shows
// in the totals at the end. The exact comparison with "run\n" also fails if a run adds to the
// previous capture instead of replacing it.
TEST(RunStress, TenThousandCapturingRunsLeaveNoDescriptorAndNoChild) {
    constexpr int kRuns = 10000;
    ASSERT_TRUE(HasNoChild());
    // Counted before the runner exists, so descriptors held by the object itself would count as
    // left over too.
    const std::size_t before = CountOpenDescriptors();
    KOVAUtils::ProcessRunner echo("/bin/echo", "echo", "run");
    int completed = 0;
    for (; completed < kRuns; ++completed) {
        const int result = echo.run(true, true, true);
        if (result != 0 || echo.getCapturedOutput() != "run\n" ||
            !echo.getCapturedOutputErr().empty()) {
            ADD_FAILURE() << "run " << completed << " returned " << result << " with output '"
                          << echo.getCapturedOutput() << "'";
            // Stopping at the first bad run keeps the log short; completed then stays below kRuns,
            // so the count check after the loop fails as well.
            break;
        }
    }
    EXPECT_EQ(completed, kRuns);
    EXPECT_EQ(CountOpenDescriptors(), before);
    EXPECT_TRUE(HasNoChild());
}

// A run that does not wait hands its child over to the caller and keeps
// no descriptor of it.
TEST(RunStress, RunsThatDoNotWaitKeepNoDescriptor) {
    constexpr int kRuns = 200;
    ASSERT_TRUE(HasNoChild());
    const std::size_t before = CountOpenDescriptors();
    KOVAUtils::ProcessRunner echo("/bin/echo", "echo", "detached");
    for (int i = 0; i < kRuns; ++i) {
        // Without waiting, 0 says nothing about how the child ended; its exit status is checked by
        // the waitpid loop below.
        ASSERT_EQ(echo.run(false, true, true), 0);
    }
    // Counted before any child is reaped: the children may still run or be zombies, and neither
    // state may cost the caller a descriptor.
    EXPECT_EQ(CountOpenDescriptors(), before);
    int reaped = 0;
    int status;
    // Blocks until some child ends and fails once none is left, which ends the loop. Fewer than
    // kRuns reaped would mean that a child was already collected elsewhere, more that a run left
    // an extra process.
    while (waitpid(-1, &status, 0) > 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        ++reaped;
    }
    EXPECT_EQ(reaped, kRuns);
}

// Uses pread with its own offset, so the file position of fd stays where it is and later writes to
// standard error still land at the end. A read error ends the loop like the end of the file and
// yields the text read so far.
std::string ReadFromStart(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t got;
    off_t offset = 0;
    while ((got = pread(fd, chunk, sizeof chunk, offset)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
        offset += got;
    }
    return text;
}

std::size_t CountOccurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // The search resumes one character after the start of each match, so overlapping matches
    // count: "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Sets the soft descriptor limit so that exactly `free` descriptor numbers
// remain below it; the caller's descriptors are packed from 0 up.
bool LeaveFreeDescriptors(int highest, int free) {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // The limit is one above the highest number allowed. With highest 9 and free 4 it becomes 14,
    // which leaves 10 to 13. The hard limit stays as it was, so the soft one can be raised again.
    limit.rlim_cur = static_cast<rlim_t>(highest + 1 + free);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Packs the descriptors from 0 up, so that a limit decides exactly how
// many free numbers a run finds; returns the highest one.
int PackDescriptors() {
    std::vector<int> fds = OpenDescriptors();
    const int highest = *std::max_element(fds.begin(), fds.end());
    for (int fd = 0; fd < highest; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            open("/dev/null", O_RDONLY);
        }
    }
    return highest;
}

TEST(RunStress, DescriptorLimitFailsCleanlyAndRecovers) {
    const kova_fault::ChildOutcome outcome = RunInChild([] {
        // LOG_PERROR copies every system-log message to standard error,
        // which goes to a file the test reads back.
        const int log = memfd_create("kova-fault-log", 0);
        if (log < 0) {
            return std::string("cannot make a log file");
        }
        dup2(log, 2);
        close(log);
        openlog("kova-fault", LOG_PERROR, LOG_USER);

        const int highest = PackDescriptors();
        struct rlimit original;
        getrlimit(RLIMIT_NOFILE, &original);
        const std::vector<int> before = OpenDescriptors();

        KOVAUtils::ProcessRunner echo("/bin/echo", "echo", "limited");
        for (int free = 0; free <= 8; ++free) {
            if (!LeaveFreeDescriptors(highest, free)) {
                return std::string("setrlimit(RLIMIT_NOFILE) failed");
            }
            const int result = echo.run(true, true, true);
            setrlimit(RLIMIT_NOFILE, &original);
            closelog();  // drop the log socket, should one have opened
            openlog("kova-fault", LOG_PERROR, LOG_USER);
            const std::string at = " with " + std::to_string(free) + " free descriptors";
            // Two pipes need four descriptors: with fewer, a run must fail.
            if (free < 4 && result != -1) {
                return "run returned " + std::to_string(result) + at;
            }
            if (result != -1 && (result != 0 || echo.getCapturedOutput() != "limited\n")) {
                return "run returned " + std::to_string(result) + " and '" +
                       echo.getCapturedOutput() + "'" + at;
            }
            if (OpenDescriptors() != before) {
                return "descriptors changed after a run" + at;
            }
            if (!HasNoChild()) {
                return "a child was left after a run" + at;
            }
        }
        const std::string logged = ReadFromStart(2);
        const std::string message = "Failed to create pipe " + std::to_string(EMFILE);
        if (CountOccurrences(logged, message) < 4) {
            return "system log got '" + logged + "', expected '" + message + "' at least 4 times";
        }
        for (int i = 0; i < 3; ++i) {
            if (echo.run(true, true, true) != 0 || echo.getCapturedOutput() != "limited\n") {
                return std::string("runs do not work again once the limit is raised");
            }
        }
        if (OpenDescriptors() != before || !HasNoChild()) {
            return std::string("runs after the limit was raised leaked");
        }
        return std::string();
    });
    EXPECT_EQ(outcome.failure, "");
}

// A start that finds no descriptor fails in the parent and says why, as a
// start that fails in the child does: execError() EMFILE, no child, and
// nothing of the run left open. Both the waiting and the asynchronous
// start, with every descriptor they can ask for (two captures, the input).
TEST(RunStress, StartWithoutDescriptorsSaysEmfile) {
    const kova_fault::ChildOutcome outcome = RunInChild([] {
        KOVAUtils::ProcessRunner echo(KOVA_CHILD_PATH, "kova-child", "echo");
        echo.setInput("limited");
        // One run of each kind while descriptors are plenty: a sanitizer's
        // first look at a type opens a pipe, which the limit would refuse.
        if (echo.run(true, true, true) != 0 || echo.start(true, true) != 0 || !echo.serve(-1)) {
            return std::string("the runs before the limit failed");
        }
        const int highest = PackDescriptors();
        struct rlimit original;
        getrlimit(RLIMIT_NOFILE, &original);
        const std::vector<int> before = OpenDescriptors();
        int failed = 0;
        int started = 0;
        for (bool async : {false, true}) {
            for (int free = 0; free <= 16; ++free) {
                if (!LeaveFreeDescriptors(highest, free)) {
                    return std::string("setrlimit(RLIMIT_NOFILE) failed");
                }
                const int result = async ? echo.start(true, true) : echo.run(true, true, true);
                const int error = echo.execError();
                const pid_t pid = echo.pid();
                const bool served = async && result == 0 ? echo.serve(-1) : true;
                setrlimit(RLIMIT_NOFILE, &original);
                closelog();  // the pipe message's log socket, should one have opened
                const std::string at = std::string(async ? "start" : "run") + " with " +
                                       std::to_string(free) + " free descriptors";
                if (result == -1 && (error != EMFILE || pid != -1)) {
                    return "failed with execError " + std::to_string(error) + ", pid " +
                           std::to_string(pid) + " " + at;
                }
                if (result == 0 && (!served || echo.getCapturedOutput() != "limited")) {
                    return "got '" + echo.getCapturedOutput() + "' " + at;
                }
                (result == 0 ? started : failed) += 1;
                if (OpenDescriptors() != before || !HasNoChild()) {
                    return "a descriptor or a child was left " + at;
                }
            }
        }
        return failed > 0 && started > 0 ? std::string()
                                         : "no start failed, or none succeeded, within 16";
    });
    EXPECT_EQ(outcome.failure, "");
}

// A signal handler may write this type while ordinary code reads it; volatile makes the check
// after the runs read the current value.
volatile sig_atomic_t g_timerSignals = 0;

void CountTimerSignal(int) {
    g_timerSignals = g_timerSignals + 1;
}

TEST(RunStress, TimerSignalsNeverCutACaptureShort) {
    // 64 MiB for each stream is far more than a pipe holds, so a run needs many reads and waits,
    // and signals have many chances to interrupt one.
    constexpr std::size_t kBytes = 64u << 20;
    constexpr int kRuns = 3;
    const kova_fault::ChildOutcome outcome = RunInChild([] {
        // No SA_RESTART: every signal interrupts whatever call is blocked.
        struct sigaction action = {};
        action.sa_handler = CountTimerSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, nullptr);
        // The first pair is the interval, the second the time to the first signal. Both are 100
        // microseconds; a zero in the second would leave the timer off.
        struct itimerval every100us = {{0, 100}, {0, 100}};
        setitimer(ITIMER_REAL, &every100us, nullptr);

        const std::size_t before = CountOpenDescriptors();
        const std::string size = std::to_string(kBytes);
        KOVAUtils::ProcessRunner emitter(KOVA_CHILD_PATH, "kova-child", "mixed", size.c_str(),
                                         size.c_str());
        // Failures are kept here rather than returned from inside the loop, so that every path
        // passes the code that stops the timer.
        std::string failure;
        for (int run = 0; run < kRuns && failure.empty(); ++run) {
            const int result = emitter.run(true, true, true);
            if (result != 0) {
                failure = "run " + std::to_string(run) + " returned " + std::to_string(result);
                break;
            }
            failure = kova_test::ComparePattern(emitter.getCapturedOutput(), kBytes, 1);
            if (failure.empty()) {
                failure = kova_test::ComparePattern(emitter.getCapturedOutputErr(), kBytes, 2);
            }
        }
        // An all-zero value disarms the timer, so the remaining checks run without interruptions.
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        if (!failure.empty()) {
            return failure;
        }
        // With hardly any signals the captures would prove nothing about interrupted calls, so too
        // few count as a failure.
        if (g_timerSignals < 10) {
            return "the timer fired only " + std::to_string(g_timerSignals) + " times";
        }
        if (CountOpenDescriptors() != before) {
            return std::string("descriptors leaked");
        }
        if (!HasNoChild()) {
            return std::string("a child was left unreaped");
        }
        std::printf("%d runs of 2 x %zu bytes under %d timer signals\n", kRuns, kBytes,
                    static_cast<int>(g_timerSignals));
        return std::string();
    });
    EXPECT_EQ(outcome.failure, "");
}

}  // namespace
