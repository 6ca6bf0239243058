// SPDX-License-Identifier: Apache-2.0
// ProcessRunner::run: prepares the child's streams and exec image, starts
// the child, serves its streams and reaps it.
#include "kovautils/process.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>

#include "child.h"
#include "child_exit.h"
#include "child_wait_flag.h"
#include "drain.h"
#include "exec_image.h"
#include "runner_data.h"
#include "sys/deadline.h"
#include "sys/fd.h"
#include "sys/io.h"
#include "sys/pipe.h"

extern char** environ;

namespace KOVAUtils {

namespace {

// The size asked for each pipe of a run: a fast child writes on while the
// parent is busy copying, and one read takes more than the default 64 KiB.
constexpr int kPipeSize = 1024 * 1024;

bool OpenRunPipe(sys::PipePair& pipe) {
    if (!sys::OpenPipe(pipe)) {
        syslog(LOG_ERR, "Failed to create pipe %d", errno);
        return false;
    }
    sys::EnlargePipe(pipe.readEnd.get(), kPipeSize);
    return true;
}

// The child of a waiting run, reaped however the run ends. A run that
// returns early has closed its pipes first, so a child still writing ends
// on a broken pipe.
class WaitedChild {
public:
    WaitedChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    WaitedChild(const WaitedChild&) = delete;
    WaitedChild& operator=(const WaitedChild&) = delete;
    ~WaitedChild() {
        if (!reaped_) {
            reap(sys::Deadline());
        }
    }

    int pidfd() const { return pidfd_.get(); }

    void kill() {
        if (pidfd_.valid()) {
            KillByPidfd(pidfd_.get());
        } else {
            ::kill(pid_, SIGKILL);
        }
    }

    // False when the deadline passed first (the child is still unreaped).
    bool reap(const sys::Deadline& deadline) {
        if (pidfd_.valid()) {
            end_ = ReapByPidfd(pidfd_.get());
        } else {
            bool expired = false;
            end_ = ReapByPid(pid_, deadline, expired);
            if (expired) {
                return false;
            }
        }
        reaped_ = true;
        return true;
    }

    const ChildEnd& end() const { return end_; }

private:
    pid_t pid_;
    sys::FileDescriptor pidfd_;
    bool reaped_ = false;
    ChildEnd end_;
};

}  // namespace

int ProcessRunner::run(bool waitForChild, bool captureOutput, bool captureOutputErr) {
    ProcessRunnerData& data = *data_;
    data.outcome = RunOutcome();

    // A run that does not wait reads and writes nothing: the null device
    // takes every stream, and no pipe outlives the call.
    captureOutput = captureOutput && waitForChild;
    captureOutputErr = captureOutputErr && waitForChild;
    const bool feedInput = waitForChild && data.input != nullptr;
    sys::PipePair output;
    sys::PipePair error;
    sys::PipePair input;
    sys::FileDescriptor nullDevice;
    ExecImage image;
    if ((captureOutput && !OpenRunPipe(output)) || (captureOutputErr && !OpenRunPipe(error)) ||
        (feedInput && !OpenRunPipe(input))) {
        return -1;
    }
    if (feedInput && !sys::SetNonBlocking(input.writeEnd.get(), true)) {
        return -1;
    }
    if (!sys::OpenNullDevice(nullDevice) ||
        !image.build(data.arguments, data.environment, environ)) {
        return -1;
    }

    const bool byPidfd = waitForChild && PidfdReportsExit();
    // Only where a waiting run has no process descriptor does it depend on
    // the flag; a run that does not wait leaves it as the host set it, so
    // that the system reaps its child.
    ChildWaitFlagHold flagHold(waitForChild && !byPidfd);
    const int nullFd = nullDevice.get();
    ChildPlan plan = {data.programPath.c_str(),
                      image.argv(),
                      image.envp(),
                      data.workingDirectory.empty() ? nullptr : data.workingDirectory.c_str(),
                      feedInput ? input.readEnd.get() : nullFd,
                      captureOutput ? output.writeEnd.get() : nullFd,
                      captureOutputErr ? error.writeEnd.get() : nullFd,
                      {},
                      0};
    int pidfd = -1;
    const pid_t pid = StartChild(plan, byPidfd ? &pidfd : nullptr);
    // The child's ends: only the child holds them from here on.
    output.writeEnd.reset();
    error.writeEnd.reset();
    input.readEnd.reset();
    nullDevice.reset();
    if (pid < 0) {
        return -1;
    }
    data.outcome.pid = pid;
    data.outcome.execError = plan.failure;
    if (!waitForChild) {
        return 0;
    }
    WaitedChild child(pid, pidfd);

    const sys::Deadline deadline = sys::Deadline::after(data.timeoutMs);
    DrainStream streams[3];
    size_t count = 0;
    if (captureOutput) {
        streams[count++] = {&output.readEnd, &data.capturedOutput, nullptr};
    }
    if (captureOutputErr) {
        streams[count++] = {&error.readEnd, &data.capturedOutputErr, nullptr};
    }
    if (feedInput) {
        streams[count++] = {&input.writeEnd, nullptr, data.input.get()};
    }
    // With nothing to serve and no deadline, the reap alone waits.
    const DrainEnd drained = count == 0 && !deadline.limited()
                                 ? DrainEnd::kDone
                                 : Drain(streams, count, child.pidfd(), deadline);
    output.readEnd.reset();
    error.readEnd.reset();
    input.writeEnd.reset();
    // A capture that memory cannot hold, or that was cut short, is no
    // result to hand out: -1 (the child is reaped on the way out).
    if (drained == DrainEnd::kFailed) {
        return -1;
    }
    bool timedOut = drained == DrainEnd::kTimedOut;
    if (!timedOut && !child.reap(deadline)) {
        timedOut = true;
    }
    if (timedOut) {
        child.kill();
        child.reap(sys::Deadline());
    }
    const ChildEnd& end = child.end();
    data.outcome.timedOut = timedOut;
    if (end.known && !end.exited) {
        data.outcome.termSignal = end.code;
    }
    return timedOut || !end.known || !end.exited ? -1 : end.code;
}

int ProcessRunner::run(bool waitForChild, bool captureOutput) {
    return run(waitForChild, captureOutput, false);
}

}  // namespace KOVAUtils
