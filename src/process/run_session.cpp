// SPDX-License-Identifier: Apache-2.0
#include "run_session.h"

#include <errno.h>
#include <signal.h>
#include <syslog.h>

#include <cstring>
#include <string>

#include "child.h"
#include "exec_image.h"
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

bool HoldsNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// A path or argument that a NUL byte would cut is not what the caller
// meant to run.
bool CommandIsWhole(const ProcessRunnerData& data) {
    if (HoldsNul(data.programPath)) {
        return false;
    }
    for (const std::string& argument : data.arguments) {
        if (HoldsNul(argument)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int RunSession::start(ProcessRunnerData& data, const RunRequest& request) {
    data.outcome = RunOutcome();
    if (!CommandIsWhole(data)) {
        data.outcome.execError = EINVAL;
        return -1;
    }
    const bool feedInput = request.wait && data.input != nullptr;
    sys::PipePair output;
    sys::PipePair error;
    sys::PipePair input;
    sys::FileDescriptor nullDevice;
    ExecImage image;
    if ((request.captureOutput && !OpenRunPipe(output)) ||
        (request.captureOutputErr && !OpenRunPipe(error)) || (feedInput && !OpenRunPipe(input))) {
        return -1;
    }
    if ((feedInput && !sys::SetNonBlocking(input.writeEnd.get(), true)) ||
        !sys::OpenNullDevice(nullDevice) ||
        !image.build(data.arguments, data.environment, environ)) {
        return -1;
    }

    const bool byPidfd = request.wait && PidfdReportsExit();
    // Only where a waiting run has no process descriptor to reap through
    // does it depend on the flag; a run that does not wait leaves it as the
    // host set it, so that the system reaps its child.
    if (request.wait && !byPidfd) {
        hold_.take();
    }
    const int nullFd = nullDevice.get();
    ChildPlan plan = {data.programPath.c_str(),
                      image.argv(),
                      image.envp(),
                      data.workingDirectory.empty() ? nullptr : data.workingDirectory.c_str(),
                      feedInput ? input.readEnd.get() : nullFd,
                      request.captureOutput ? output.writeEnd.get() : nullFd,
                      request.captureOutputErr ? error.writeEnd.get() : nullFd,
                      0};
    int pidfd = -1;
    const pid_t pid = StartChild(plan, data.childStack, request.wait ? &pidfd : nullptr);
    if (pid < 0) {
        return -1;
    }
    data.outcome.pid = pid;
    data.outcome.execError = plan.failure;
    if (!request.wait) {
        return 0;
    }
    child_.adopt(pid, pidfd, byPidfd);
    deadline_ = sys::Deadline::after(data.timeoutMs);
    // The child's ends go with the locals: only the child holds them now.
    if (request.captureOutput) {
        streams_.addCapture(std::move(output.readEnd), data.capturedOutput);
    }
    if (request.captureOutputErr) {
        streams_.addCapture(std::move(error.readEnd), data.capturedOutputErr);
    }
    if (feedInput) {
        streams_.addInput(std::move(input.writeEnd), *data.input);
    }
    // With nothing to serve, the reap alone waits.
    if (request.captureOutput || request.captureOutputErr || feedInput) {
        streams_.watchChild(child_.endDescriptor());
    }
    return 0;
}

bool RunSession::serve(const sys::Deadline& until) {
    if (ended_) {
        return true;
    }
    const sys::Deadline limit = sys::Deadline::earlier(until, deadline_);
    const DrainEnd drained = streams_.serve(limit);
    if (drained == DrainEnd::kFailed) {
        failed_ = true;
        return end();
    }
    if (drained == DrainEnd::kDone && child_.reap(limit)) {
        return end();
    }
    if (deadline_.passed()) {
        timedOut_ = true;
        return end();
    }
    return false;
}

// A run cut short (its deadline, or a capture memory could not hold) kills
// its child; every run closes its streams and reaps its child.
bool RunSession::end() {
    streams_.closeAll();
    if (timedOut_ || failed_) {
        child_.signal(SIGKILL);
    }
    child_.reap(sys::Deadline());
    ended_ = true;
    return true;
}

int RunSession::finish(RunOutcome& outcome) const {
    const ChildEnd& end = child_.end();
    outcome.timedOut = timedOut_;
    if (end.known && !end.exited) {
        outcome.termSignal = end.code;
    }
    return timedOut_ || failed_ || !end.known || !end.exited ? -1 : end.code;
}

}  // namespace KOVAUtils
