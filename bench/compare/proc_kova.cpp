// SPDX-License-Identifier: Apache-2.0
// The library's process column: ProcessRunner::run, captured text through
// getCapturedOutput().
//
// Usage: proc_kova MEASURE ARGS... (see proc_driver.h)

#include <kovautils/process.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "proc_driver.h"

namespace {

// Runs child programs through ProcessRunner and hands an exit code, or a success flag with
// captured byte counts, to runProcColumn, which main instantiates with this class. The capture
// methods build a new runner per call, so no output carries over; runTrue reuses the member
// runner. captureMany first starts its children without waiting and then serves them together from
// one epoll loop.
class KovaColumn {
public:
    KOVAUtils::ProcessRunner trueRunner{"/bin/true", "true"};

    int runTrue() { return trueRunner.run(true, false, false); }
    // A nonzero result from run gives false and leaves outSize untouched, so the size counts only
    // after true.
    bool capture(const char* writer, const char* bytes, size_t& outSize) {
        KOVAUtils::ProcessRunner runner(writer, "kova-child", "text", bytes);
        if (runner.run(true, true) != 0) return false;
        outSize = runner.getCapturedOutput().size();
        return true;
    }
    bool captureBoth(const char* writer, const char* bytes, size_t& outSize, size_t& errSize) {
        KOVAUtils::ProcessRunner runner(writer, "kova-child", "text", bytes, bytes);
        if (runner.run(true, true, true) != 0) return false;
        outSize = runner.getCapturedOutput().size();
        errSize = runner.getCapturedOutputErr().size();
        return true;
    }
    bool pipeThrough(const char* program, const std::string& input, size_t& outSize) {
        KOVAUtils::ProcessRunner runner(program, "cat");
        runner.setInput(input);
        if (runner.run(true, true) != 0) return false;
        outSize = runner.getCapturedOutput().size();
        return true;
    }
    // CHILDREN runs at once, served from this thread: a host's epoll loop
    // over their event descriptors.
    bool captureMany(int children, const char* size, size_t& totalSize) {
        // Owns the runners until return; the pointers keep each runner at a fixed address while
        // the vector grows.
        std::vector<std::unique_ptr<KOVAUtils::ProcessRunner>> runners;
        const int loop = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < children; ++i) {
            runners.emplace_back(
                new KOVAUtils::ProcessRunner("/usr/bin/head", "head", "-c", size, "/dev/zero"));
            if (runners.back()->start(true, false) != 0) return false;
            epoll_event event = {};
            event.events = EPOLLIN;
            // The event carries the runner's index, which the loop below uses to find the runner
            // again.
            event.data.u32 = static_cast<uint32_t>(i);
            epoll_ctl(loop, EPOLL_CTL_ADD, runners.back()->eventDescriptor(), &event);
        }
        int left = children;
        bool ok = true;
        epoll_event ready[64];
        while (left > 0) {
            const int count = epoll_wait(loop, ready, 64, -1);
            for (int i = 0; i < count; ++i) {
                KOVAUtils::ProcessRunner& runner = *runners[ready[i].data.u32];
                // An ended run closes its descriptor, which leaves the set.
                if (runner.serve(0)) {
                    // A failed child clears ok but is still counted off, so the loop goes on until
                    // the other children have ended too.
                    ok = ok && runner.exitCode() == 0;
                    // Adds to the caller's total instead of setting it, so the starting value
                    // matters.
                    totalSize += runner.getCapturedOutput().size();
                    --left;
                }
            }
        }
        close(loop);
        return ok;
    }
    // Output that fits within the limit counts as a failure: the child has to write enough to be
    // truncated.
    bool captureCapped(const char* writer, const char* bytes, size_t limit, size_t& outSize) {
        KOVAUtils::ProcessRunner runner(writer, "kova-child", "text", bytes);
        runner.setCaptureLimit(limit);
        if (runner.run(true, true) != 0 || !runner.outputTruncated()) return false;
        outSize = runner.getCapturedOutput().size();
        return true;
    }
    // The variables are added for every run, as a caller that builds a
    // runner per job does.
    int runTrueWithEnv(size_t variables) {
        KOVAUtils::ProcessRunner runner("/bin/true", "true");
        for (size_t i = 0; i < variables; ++i)
            runner.addEnv("KOVA_BENCH_" + std::to_string(i), "value");
        return runner.run(true, false, false);
    }
};

}  // namespace

int main(int argc, char** argv) {
    return runProcColumn<KovaColumn>(argc, argv);
}
