// SPDX-License-Identifier: Apache-2.0
#include "run_session.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>

#include <string>
#include <utility>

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

// How often a run in its grace looks whether the group its reaped leader
// left is gone.
constexpr unsigned int kGroupCheckMs = 10;

bool OpenRunPipe(sys::PipePair& pipe) {
    if (!sys::OpenPipe(pipe)) {
        const int error = errno;
        syslog(LOG_ERR, "Failed to create pipe %d", error);
        errno = error;
        return false;
    }
    sys::EnlargePipe(pipe.readEnd.get(), kPipeSize);
    return true;
}

// A path or argument that a NUL byte would cut is not what the caller
// meant to run.
bool CommandIsWhole(const RunSettings& settings) {
    if (HoldsNul(settings.programPath)) {
        return false;
    }
    for (const std::string& argument : settings.arguments) {
        if (HoldsNul(argument)) {
            return false;
        }
    }
    return true;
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

// What the child does besides its streams and its exec image.
void PlanChild(const RunSettings& settings, ChildPlan& plan) {
    plan.workingDirectory =
        settings.workingDirectory.empty() ? nullptr : settings.workingDirectory.c_str();
    plan.newProcessGroup = settings.newProcessGroup;
    plan.setIdentity = settings.credentials.set;
    plan.uid = settings.credentials.uid;
    plan.gid = settings.credentials.gid;
    plan.groups = settings.credentials.groups.data();
    plan.groupCount = settings.credentials.groups.size();
}

// Whether any process of group `pgid` is there to be signalled.
bool GroupExists(pid_t pgid) {
    return ::kill(-pgid, 0) == 0;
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

    // Opens them and names the child's ends in `plan`; false with errno
    // (after the pipe message, for a pipe) when a descriptor cannot be had.
    bool open(const RunSettings& settings, ChildPlan& plan) {
        if ((captureOutput && !OpenRunPipe(output)) || (captureError && !OpenRunPipe(error)) ||
            (feedInput && !OpenRunPipe(input))) {
            return false;
        }
        if ((feedInput && !sys::SetNonBlocking(input.writeEnd.get(), true)) ||
            !sys::OpenNullDevice(nullDevice)) {
            return false;
        }
        const bool merge = settings.mergeErrorIntoOutput;
        plan.inputReadEnd = feedInput ? input.readEnd.get() : nullDevice.get();
        plan.outputWriteEnd = output.writeEnd.get();
        plan.errorWriteEnd = error.writeEnd.get();
        if ((!captureOutput &&
             !StreamSource(settings.outputFd, nullDevice.get(), outputCopy, plan.outputWriteEnd)) ||
            (!captureError && !merge &&
             !StreamSource(settings.errorFd, nullDevice.get(), errorCopy, plan.errorWriteEnd))) {
            return false;
        }
        if (merge) {
            plan.errorWriteEnd = plan.outputWriteEnd;
        }
        return true;
    }
};

RunSession::~RunSession() {
    if (!ended_) {
        signal(SIGKILL);
    }
}

int RunSession::start(const RunSettings& settings, ChildStack& stack, const RunRequest& request) {
    const int failure = launch(settings, stack, request);
    if (failure != 0) {
        results_.outcome = RunOutcome();
        results_.outcome.execError = failure;
        return -1;
    }
    return 0;
}

// The start; 0, or the errno of what kept the child from being created.
int RunSession::launch(const RunSettings& settings, ChildStack& stack, const RunRequest& request) {
    if (!CommandIsWhole(settings)) {
        return EINVAL;
    }
    ChildStreams streams;
    streams.captureOutput = request.captureOutput;
    streams.captureError = request.captureOutputErr && !settings.mergeErrorIntoOutput;
    streams.feedInput = request.wait && settings.input != nullptr;
    ChildPlan plan;
    ExecImage image;
    ProgramCandidates programs;
    if (!streams.open(settings, plan) || (request.events && !events_.open()) ||
        !image.build(settings.arguments, settings.environment,
                     settings.inheritEnvironment ? environ : nullptr,
                     settings.removedEnvironment) ||
        !programs.build(settings.programPath, settings.searchPath, image.envp())) {
        return errno;
    }
    plan.programs = programs.list();
    plan.argv = image.argv();
    plan.envp = image.envp();
    PlanChild(settings, plan);

    const bool byPidfd = request.wait && PidfdReportsExit();
    // Only where a waiting run has no process descriptor to reap through
    // does it depend on the flag; a run that does not wait leaves it as the
    // host set it, so that the system reaps its child.
    if (request.wait && !byPidfd) {
        hold_.take();
    }
    int pidfd = -1;
    const pid_t pid = StartChild(plan, stack, request.wait ? &pidfd : nullptr);
    if (pid < 0) {
        return errno;
    }
    results_.outcome.pid = pid;
    results_.outcome.execError = plan.failure;
    if (request.wait) {
        child_.adopt(pid, pidfd, byPidfd);
        processGroup_ = settings.newProcessGroup;
        deadline_ = sys::Deadline::after(settings.timeoutMs);
        graceMs_ = settings.graceMs;
        capturesOutput_ = request.captureOutput;
        capturesError_ = request.captureOutputErr;
        serveStreams(settings, streams);
    }
    return 0;
}

// The parent's ends of the streams go to the server (the child's go with
// `streams`: only the child holds them now), and the host's event set
// watches them.
void RunSession::serveStreams(const RunSettings& settings, ChildStreams& streams) {
    handler_ = settings.outputHandler;
    streams_.setCaptureRules(settings.captureLimit, handler_ ? &handler_ : nullptr,
                             settings.handlerTakesLines);
    if (streams.captureOutput) {
        streams_.addCapture(std::move(streams.output.readEnd), results_.capturedOutput, 1);
    }
    if (streams.captureError) {
        streams_.addCapture(std::move(streams.error.readEnd), results_.capturedOutputErr, 2);
    }
    if (streams.feedInput) {
        input_ = settings.input;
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
    // would be woken for nothing while the streams, or the group it left in
    // its grace, are still to be waited for.
    if (!ended && childEventWatched_ &&
        ((streams_.childSeenEnded() && !streams_.done()) || !child_.active())) {
        events_.unwatch(child_.endDescriptor());
        childEventWatched_ = false;
    }
    return ended;
}

bool RunSession::serveOnce(const sys::Deadline& until) {
    for (;;) {
        const sys::Deadline limit = sys::Deadline::earlier(until, deadline_);
        if (child_.active()) {
            const DrainEnd drained = streams_.serve(limit);
            if (drained == DrainEnd::kFailed) {
                failed_ = true;
                return end();
            }
            if (drained == DrainEnd::kDone && child_.reap(limit) && !groupRemains()) {
                return end();
            }
        } else if (!waitForGroup(limit)) {
            return end();
        }
        if (!deadline_.passed()) {
            if (until.passed()) {
                return false;
            }
            continue;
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

// In the grace of a process group, the run ends once the whole group has
// gone, or at the grace's end with SIGKILL to what is left of it: a member
// that ignores SIGTERM and holds none of the streams outlives its leader,
// and the run's end must not be its escape.
bool RunSession::groupRemains() const {
    return processGroup_ && timedOut_ && GroupExists(child_.pid());
}

// One pause of the wait for the group, at most until `limit`, with the
// host's loop woken for the next look; false once the group is gone.
bool RunSession::waitForGroup(const sys::Deadline& limit) {
    const sys::Deadline look = sys::Deadline::earlier(limit, sys::Deadline::after(kGroupCheckMs));
    if (events_.isOpen()) {
        events_.wakeAt(sys::Deadline::earlier(deadline_, sys::Deadline::after(kGroupCheckMs)));
    }
    sys::PauseBefore(look, kGroupCheckMs * 1000);
    return groupRemains();
}

// The group is signalled through its id, which is the leader's process id.
// While the leader is unreaped that id cannot pass to anyone else. Once it
// is reaped, the id stays the group's while any member lives: the kernel
// hands a number out again only when no process uses it any more, as its
// own id or as its group's or session's, so no new process can have it,
// nor lead a group of that id, meanwhile. The group is therefore looked at
// right before it is signalled (and, while the run waits for it, every
// kGroupCheckMs): what remains is the instant between the look and the
// signal, in which its last member would have to end and the process ids
// wrap round to this very number for a new group leader.
bool RunSession::signal(int signal) {
    if (processGroup_ && child_.active()) {
        return ::kill(-child_.pid(), signal) == 0;
    }
    if (processGroup_ && timedOut_ && child_.pid() > 0) {
        return GroupExists(child_.pid()) && ::kill(-child_.pid(), signal) == 0;
    }
    return child_.signal(signal);
}

// A run cut short (its deadline, or a capture memory could not hold) kills
// its child (its group); every run closes its streams and reaps its child.
bool RunSession::end() {
    streams_.closeAll(true);
    if (timedOut_ || failed_) {
        signal(SIGKILL);
    }
    child_.reap(sys::Deadline());
    ended_ = true;
    return true;
}

int RunSession::finish() {
    const ChildEnd& end = child_.end();
    RunOutcome& outcome = results_.outcome;
    outcome.timedOut = timedOut_;
    outcome.truncated = streams_.truncated();
    outcome.termSignal = end.known && !end.exited ? end.code : 0;
    outcome.exitStatus = end.known && end.exited ? end.code : -1;
    outcome.exitCode = timedOut_ || failed_ ? -1 : outcome.exitStatus;
    return outcome.exitCode;
}

void RunSession::handOver(RunResults& to) {
    to.outcome = results_.outcome;
    if (capturesOutput_) {
        to.capturedOutput.swap(results_.capturedOutput);
    }
    if (capturesError_) {
        to.capturedOutputErr.swap(results_.capturedOutputErr);
    }
}

}  // namespace process
}  // namespace KOVAUtils
