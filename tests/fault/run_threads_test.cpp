// SPDX-License-Identifier: Apache-2.0
// Runs from many threads at once, in hosts that treat SIGCHLD in every
// way a host may: each run must get its own exact captures and exit code,
// and nothing may be left behind.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_pattern.h"
#include "fault_support.h"
#include "kovautils/process.h"
#include "seccomp_filter.h"

namespace {

using kova_fault::RunInChild;
using kova_test::ComparePattern;

// Each thread makes 200 rounds with one run each, plus 25 echo runs and 25 asynchronous ones: 250
// runs a thread, 4000 in all.
constexpr int kThreads = 16;
constexpr int kRunsPerThread = 200;

// An empty handler is not the same as SIG_IGN: ended children stay zombies until somebody waits
// for them, and delivery can interrupt a blocked call with EINTR.
void IgnoreSignal(int) {}

// A host that reaps every child it can, as a service's reaper thread does.
class ReaperThread {
public:
    ReaperThread()
        : thread_([this] {
              loop();
          }) {}
    // The loop looks at stop_ between two waits, so while a child is still running the join lasts
    // until a child ends.
    ~ReaperThread() {
        stop_ = true;
        thread_.join();
    }

private:
    void loop() {
        while (!stop_) {
            // Takes whichever child ends first, including those that a runner in another thread is
            // waiting for.
            if (waitpid(-1, nullptr, 0) < 0) {
                // waitpid fails at once while there is no child; a pause of 200 microseconds keeps
                // the loop from spinning.
                const struct timespec pause = {0, 200000};
                nanosleep(&pause, nullptr);
            }
        }
    }
    // Must stay declared before thread_: members are initialised in this order, and the new thread
    // reads the flag immediately.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An asynchronous run of `both` in a group of its own, served by a poll on
// its event descriptor.
std::string RunAsynchronously(KOVAUtils::ProcessRunner& both, size_t outBytes, size_t errBytes) {
    // Set before start, and switched back after the run because RunMix uses the same object for
    // its synchronous runs.
    both.setNewProcessGroup(true);
    if (both.start(true, true) != 0) {
        return "asynchronous start failed";
    }
    for (;;) {
        struct pollfd wake = {both.eventDescriptor(), POLLIN, 0};
        int ready;
        // A SIGCHLD handler can interrupt poll, which is then repeated with the full 10 seconds.
        // Any other result than 1 counts as a run that hangs.
        while ((ready = poll(&wake, 1, 10000)) < 0 && errno == EINTR) {
        }
        if (ready != 1) {
            return "event descriptor never woke";
        }
        if (both.serve(0)) {
            break;
        }
    }
    both.setNewProcessGroup(false);
    // A finished run must offer no event descriptor any more, or a host would go on polling it.
    if (both.exitCode() != 0 || both.eventDescriptor() != -1) {
        return "asynchronous run returned " + std::to_string(both.exitCode());
    }
    std::string failure = ComparePattern(both.getCapturedOutput(), outBytes, 1);
    return failure.empty() ? ComparePattern(both.getCapturedOutputErr(), errBytes, 2) : failure;
}

// One thread's runs: a mix of captures of both streams, exit codes, a
// program that cannot start and a child that kills itself, and now and
// then input echoed back by a copy of `echoer`, whose input every thread's
// copy shares.
std::string RunMix(int thread, const KOVAUtils::ProcessRunner& echoer, const std::string& input) {
    // Sizes differ by thread, so captures swapped between threads have the wrong length: thread 0
    // expects 70000 and 3000 bytes, thread 15 expects 85195 and 3255.
    const size_t outBytes = 70000 + static_cast<size_t>(thread) * 1013;
    const size_t errBytes = 3000 + static_cast<size_t>(thread) * 17;
    const std::string out = std::to_string(outBytes);
    const std::string err = std::to_string(errBytes);
    KOVAUtils::ProcessRunner both(KOVA_CHILD_PATH, "kova-child", "mixed", out.c_str(), err.c_str());
    // Codes run from 1 to 16: each thread has its own, and none can be mistaken for the 0 of
    // success.
    const std::string code = std::to_string(thread + 1);
    KOVAUtils::ProcessRunner exits(KOVA_CHILD_PATH, "kova-child", "exit", code.c_str());
    KOVAUtils::ProcessRunner missing("/nonexistent/kova-program", "x");
    KOVAUtils::ProcessRunner killed(KOVA_CHILD_PATH, "kova-child", "kill", "9");
    // Each thread runs its own copy; the shared echoer is only read here.
    KOVAUtils::ProcessRunner echo(echoer);
    for (int run = 0; run < kRunsPerThread; ++run) {
        const std::string at =
            " (thread " + std::to_string(thread) + ", run " + std::to_string(run) + ")";
        if (run % 8 == 0) {
            if (echo.run(true, true, true) != 0 || echo.getCapturedOutput() != input ||
                echo.getCapturedOutputErr() != input) {
                return "input not echoed exactly" + at;
            }
        }
        // Rounds 4, 12, 20 and so on also reach case 0 below, so the same object goes straight
        // from an asynchronous run to a synchronous one.
        if (run % 8 == 4) {
            const std::string failure = RunAsynchronously(both, outBytes, errBytes);
            if (!failure.empty()) {
                return failure + at;
            }
        }
        switch (run % 4) {
        case 0: {
            const int result = both.run(true, true, true);
            if (result != 0) {
                return "capturing run returned " + std::to_string(result) + at;
            }
            std::string failure = ComparePattern(both.getCapturedOutput(), outBytes, 1);
            if (failure.empty()) {
                failure = ComparePattern(both.getCapturedOutputErr(), errBytes, 2);
            }
            if (!failure.empty()) {
                return failure + at;
            }
            break;
        }
        case 1:
            if (exits.run(true, false) != thread + 1) {
                return "exit code lost" + at;
            }
            break;
        case 2:
            // A program that cannot be executed gives 255, which a child could also return by
            // itself; execError tells the two apart.
            if (missing.run(true, true) != 255 || missing.execError() != ENOENT) {
                return "failed start not reported" + at;
            }
            break;
        default:
            // Death by a signal gives -1, the same as a run that failed; termSignal shows which it
            // was.
            if (killed.run(true, false) != -1 || killed.termSignal() != SIGKILL) {
                return "signal not reported" + at;
            }
            break;
        }
    }
    return std::string();
}

// Returns the first failure recorded, or an empty string. The input is 1052669 bytes long, three
// short of 257 pages of 4096, so its last page is only partly filled.
std::string RunFromThreads() {
    // Large enough to be handed to the pipes as pages.
    const std::string input = kova_test::Pattern((size_t{1} << 20) + 4093, 3);
    KOVAUtils::ProcessRunner echoer(KOVA_CHILD_PATH, "kova-child", "echo");
    echoer.setInput(input);
    std::mutex lock;
    std::string failure;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while threads start. The references stay valid
        // because all threads are joined before this function returns.
        threads.emplace_back([t, &echoer, &input, &lock, &failure] {
            const std::string mine = RunMix(t, echoer, input);
            std::lock_guard<std::mutex> guard(lock);
            // Later failures are dropped, and the other threads still finish their rounds.
            if (failure.empty()) {
                failure = mine;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return failure;
}

enum class Host { kDefault, kNoChildWait, kIgnored, kHandlerThatDoesNotReap, kReaperThread };

// With `byProcessId`, the kernel's exit information is refused, as on
// kernels before 6.15: the runs wait by process id.
std::string RunInHost(Host host, bool byProcessId) {
    // RunMix demands exact exit codes. In these two hosts a child may be gone before its runner
    // waits for it, so the test needs a kernel that keeps the exit status.
    const bool reapedElsewhere = host == Host::kIgnored || host == Host::kReaperThread;
    if (reapedElsewhere && (byProcessId || !kova_test::KernelKeepsExitOfReapedChild())) {
        return "skip";
    }
    // Installed after the kernel check above, which byProcessId skips. A seccomp filter cannot be
    // removed again, so it has to stay confined to the process that RunInChild provides.
    if (byProcessId && !kova_test::RefuseSystemCalls(kova_test::kRefusePidfdInfo)) {
        return "skip";
    }
    struct sigaction action = {};
    action.sa_handler = host == Host::kIgnored                  ? SIG_IGN
                        : host == Host::kHandlerThatDoesNotReap ? IgnoreSignal
                                                                : SIG_DFL;
    action.sa_flags = host == Host::kNoChildWait ? SA_NOCLDWAIT : 0;  // no SA_RESTART
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
    // Taken once the host is set up and before any run, so the comparison below covers just what
    // the runs and the reaper leave.
    const std::vector<int> before = kova_test::OpenDescriptors();
    std::string failure;
    {
        // The inner block destroys the reaper, and so joins its thread, before the descriptors and
        // children are checked.
        std::unique_ptr<ReaperThread> reaper;
        if (host == Host::kReaperThread) {
            reaper.reset(new ReaperThread);
        }
        failure = RunFromThreads();
    }
    if (!failure.empty()) {
        return failure;
    }
    struct sigaction after;
    sigaction(SIGCHLD, nullptr, &after);
    // Just these flags are compared, as the system may report further bits that the host did not
    // set.
    const int hostFlags = SA_NOCLDWAIT | SA_NOCLDSTOP | SA_RESTART | SA_SIGINFO;
    // The runs must leave the host's SIGCHLD handler and flags as they found them, even with many
    // threads running at once.
    if (after.sa_handler != action.sa_handler ||
        (after.sa_flags & hostFlags) != (action.sa_flags & hostFlags)) {
        return std::string("the SIGCHLD action changed");
    }
    if (kova_test::OpenDescriptors() != before) {
        return std::string("descriptors leaked");
    }
    if (!kova_test::HasNoChild()) {
        return std::string("a child was left, running or unreaped");
    }
    return std::string();
}

class RunThreads : public ::testing::TestWithParam<Host> {};

TEST_P(RunThreads, EveryRunKeepsItsOwnResults) {
    const kova_fault::ChildOutcome outcome = RunInChild([] {
        return RunInHost(GetParam(), false);
    });
    if (outcome.skipped) {
        GTEST_SKIP() << "this kernel keeps no exit status of a child reaped by another";
    }
    EXPECT_EQ(outcome.failure, "");
}

TEST_P(RunThreads, EveryRunKeepsItsOwnResultsWaitingByProcessId) {
    const kova_fault::ChildOutcome outcome = RunInChild([] {
        return RunInHost(GetParam(), true);
    });
    if (outcome.skipped) {
        GTEST_SKIP() << "a host that reaps children itself gets -1 by process id; or no seccomp";
    }
    EXPECT_EQ(outcome.failure, "");
}

std::string HostName(const ::testing::TestParamInfo<Host>& info) {
    // Indexed by the value of Host, so the order must match the enumeration. The test framework
    // needs unique names made of letters, digits and underscores.
    static const char* const kNames[] = {"DefaultAction", "NoChildWait", "Ignored",
                                         "HandlerThatDoesNotReap", "ReaperThread"};
    return kNames[static_cast<int>(info.param)];
}

// Both tests run once for each of the five hosts, ten cases in all; a new Host value needs an
// entry here and in kNames.
INSTANTIATE_TEST_SUITE_P(Hosts, RunThreads,
                         ::testing::Values(Host::kDefault, Host::kNoChildWait, Host::kIgnored,
                                           Host::kHandlerThatDoesNotReap, Host::kReaperThread),
                         HostName);

}  // namespace
