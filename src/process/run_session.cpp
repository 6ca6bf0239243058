// SPDX-License-Identifier: Apache-2.0
#include "run_session.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>

#include <cstring>
#include <string>

#include "child.h"
#include "exec_image.h"
#include "path_search.h"
#include "sys/io.h"
#include "sys/pipe.h"

extern char** environ;

namespace KOVAUtils {
namespace process {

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

// The PATH the child will see: the first in its environment, as its
// getenv would find it.
const char* ChildSearchPath(char* const* envp) {
    constexpr size_t kPrefix = sizeof("PATH=") - 1;
    for (; *envp != nullptr; ++envp) {
        if (std::strncmp(*envp, "PATH=", kPrefix) == 0) {
            return *envp + kPrefix;
        }
    }
    return kDefaultSearchPath;
}

// A duplicate of the caller's `fd` above 2 for the child's stream, or the
// null device's when the caller gave none. False when no descriptor is left.
bool StreamSource(int fd, int nullFd, sys::FileDescriptor& copy, int& source) {
    if (fd < 0) {
        source = nullFd;
        return true;
    }
    copy.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    source = copy.get();
    return copy.valid();
}

// The program the child executes: the path as given, or what the search of
// the child's PATH (in plan.envp) found (a search that found nothing fails
// the start).
void PlanProgram(const ProcessRunnerData& data, std::string& found, ChildPlan& plan) {
    plan.programPath = data.programPath.c_str();
    if (data.searchPath && !data.programPath.empty() &&
        data.programPath.find('/') == std::string::npos) {
        plan.knownFailure = SearchPath(data.programPath, ChildSearchPath(plan.envp), found);
        plan.programPath = found.c_str();
    }
    plan.workingDirectory = data.workingDirectory.empty() ? nullptr : data.workingDirectory.c_str();
    plan.newProcessGroup = data.newProcessGroup;
    plan.setIdentity = data.credentials.set;
    plan.uid = data.credentials.uid;
    plan.gid = data.credentials.gid;
    plan.groups = data.credentials.groups.data();
    plan.groupCount = data.credentials.groups.size();
}

}  // namespace

// What the child's standard streams are, made in the parent: pipes for the
// captures and the input, the null device, and copies of the caller's
// stream descriptors.
struct RunSession::ChildStreams {
    bool captureOutput = false;
    bool captureError = false;
    bool feedInput = false;
    sys::PipePair output;
    sys::PipePair error;
    sys::PipePair input;
    sys::FileDescriptor nullDevice;
    sys::FileDescriptor outputCopy;
    sys::FileDescriptor errorCopy;

    // Opens them and names the child's ends in `plan`; false (after the
    // pipe message, for a pipe) when a descriptor cannot be had.
    bool open(const ProcessRunnerData& data, ChildPlan& plan) {
        if ((captureOutput && !OpenRunPipe(output)) || (captureError && !OpenRunPipe(error)) ||
            (feedInput && !OpenRunPipe(input))) {
            return false;
        }
        if ((feedInput && !sys::SetNonBlocking(input.writeEnd.get(), true)) ||
            !sys::OpenNullDevice(nullDevice)) {
            return false;
        }
        const bool merge = data.mergeErrorIntoOutput;
        plan.inputReadEnd = feedInput ? input.readEnd.get() : nullDevice.get();
        plan.outputWriteEnd = output.writeEnd.get();
        plan.errorWriteEnd = error.writeEnd.get();
        if ((!captureOutput &&
             !StreamSource(data.outputFd, nullDevice.get(), outputCopy, plan.outputWriteEnd)) ||
            (!captureError && !merge &&
             !StreamSource(data.errorFd, nullDevice.get(), errorCopy, plan.errorWriteEnd))) {
            return false;
        }
        if (merge) {
            plan.errorWriteEnd = plan.outputWriteEnd;
        }
        return true;
    }
};

RunSession::~RunSession() {
    if (child_.active()) {
        signal(SIGKILL);
    }
}

int RunSession::start(ProcessRunnerData& data, const RunRequest& request) {
    data.outcome = RunOutcome();
    if (!CommandIsWhole(data)) {
        data.outcome.execError = EINVAL;
        return -1;
    }
    ChildStreams streams;
    streams.captureOutput = request.captureOutput;
    streams.captureError = request.captureOutputErr && !data.mergeErrorIntoOutput;
    streams.feedInput = request.wait && data.input != nullptr;
    ChildPlan plan;
    ExecImage image;
    std::string found;
    if (!streams.open(data, plan) || (request.events && !events_.open()) ||
        !image.build(data.arguments, data.environment, data.inheritEnvironment ? environ : nullptr,
                     data.removedEnvironment)) {
        return -1;
    }
    plan.argv = image.argv();
    plan.envp = image.envp();
    PlanProgram(data, found, plan);

    const bool byPidfd = request.wait && PidfdReportsExit();
    // Only where a waiting run has no process descriptor to reap through
    // does it depend on the flag; a run that does not wait leaves it as the
    // host set it, so that the system reaps its child.
    if (request.wait && !byPidfd) {
        hold_.take();
    }
    int pidfd = -1;
    const pid_t pid = StartChild(plan, data.childStack, request.wait ? &pidfd : nullptr);
    if (pid < 0) {
        return -1;
    }
    data.outcome.pid = pid;
    data.outcome.execError = plan.failure;
    if (request.wait) {
        child_.adopt(pid, pidfd, byPidfd);
        processGroup_ = data.newProcessGroup;
        deadline_ = sys::Deadline::after(data.timeoutMs);
        graceMs_ = data.graceMs;
        if (request.captureOutputErr) {
            data.capturedOutputErr.clear();
        }
        serveStreams(data, streams);
    }
    return 0;
}

// The parent's ends of the streams go to the server (the child's go with
// `streams`: only the child holds them now), and the host's event set
// watches them.
void RunSession::serveStreams(ProcessRunnerData& data, ChildStreams& streams) {
    streams_.setCaptureRules(data.captureLimit, data.outputHandler ? &data.outputHandler : nullptr);
    if (streams.captureOutput) {
        streams_.addCapture(std::move(streams.output.readEnd), data.capturedOutput, 1);
    }
    if (streams.captureError) {
        streams_.addCapture(std::move(streams.error.readEnd), data.capturedOutputErr, 2);
    }
    if (streams.feedInput) {
        input_ = data.input;
        streams_.addInput(std::move(streams.input.writeEnd), *input_);
    }
    // With nothing to serve, the reap alone waits.
    if (streams.captureOutput || streams.captureError || streams.feedInput) {
        streams_.watchChild(child_.endDescriptor());
    }
    if (events_.isOpen()) {
        watchEvents();
    }
}

// The streams, the child's end and the next deadline, in the host's set.
void RunSession::watchEvents() {
    streams_.watchIn(events_);
    if (child_.endDescriptor() >= 0) {
        events_.watch(child_.endDescriptor(), false);
        childEventWatched_ = true;
    }
    events_.wakeAt(deadline_);
}

bool RunSession::serve(const sys::Deadline& until) {
    if (ended_) {
        return true;
    }
    const bool ended = serveOnce(until);
    // A child seen to have ended keeps its descriptor readable: the host
    // would be woken for nothing until the streams are done.
    if (!ended && childEventWatched_ && streams_.childSeenEnded() && !streams_.done()) {
        events_.unwatch(child_.endDescriptor());
        childEventWatched_ = false;
    }
    return ended;
}

bool RunSession::serveOnce(const sys::Deadline& until) {
    for (;;) {
        const sys::Deadline limit = sys::Deadline::earlier(until, deadline_);
        const DrainEnd drained = streams_.serve(limit);
        if (drained == DrainEnd::kFailed) {
            failed_ = true;
            return end();
        }
        if (drained == DrainEnd::kDone && child_.reap(limit)) {
            return end();
        }
        if (!deadline_.passed()) {
            return false;
        }
        timedOut_ = true;
        if (graceMs_ == 0) {
            return end();
        }
        // SIGTERM first; SIGKILL once the grace is over.
        signal(SIGTERM);
        deadline_ = sys::Deadline::after(graceMs_);
        graceMs_ = 0;
        if (events_.isOpen()) {
            events_.wakeAt(deadline_);
        }
    }
}

bool RunSession::signal(int signal) {
    if (!child_.active()) {
        return false;
    }
    // The group is signalled while its leader is unreaped, so that its id
    // cannot have passed to another group.
    if (processGroup_) {
        return ::kill(-child_.pid(), signal) == 0;
    }
    return child_.signal(signal);
}

// A run cut short (its deadline, or a capture memory could not hold) kills
// its child (its group); every run closes its streams and reaps its child.
bool RunSession::end() {
    streams_.closeAll();
    if (timedOut_ || failed_) {
        signal(SIGKILL);
    }
    child_.reap(sys::Deadline());
    ended_ = true;
    return true;
}

int RunSession::finish(RunOutcome& outcome) const {
    const ChildEnd& end = child_.end();
    outcome.timedOut = timedOut_;
    outcome.truncated = streams_.truncated();
    if (end.known && !end.exited) {
        outcome.termSignal = end.code;
    }
    outcome.exitCode = timedOut_ || failed_ || !end.known || !end.exited ? -1 : end.code;
    return outcome.exitCode;
}

}  // namespace process
}  // namespace KOVAUtils
