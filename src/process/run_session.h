// SPDX-License-Identifier: Apache-2.0
// One run of a ProcessRunner's program: its pipes, its child and the
// serving of its streams, from the start to the reaped child. run() is a
// start, a serve to the end and a finish.
#ifndef KOVAUTILS_SRC_PROCESS_RUN_SESSION_H
#define KOVAUTILS_SRC_PROCESS_RUN_SESSION_H

#include <memory>

#include "child_exit.h"
#include "child_wait_flag.h"
#include "drain.h"
#include "runner_data.h"
#include "sys/deadline.h"
#include "sys/event_set.h"

namespace KOVAUtils {
namespace process {

// What a run is asked to do. The captures only exist for a run that waits;
// `events` makes the descriptor a host's loop watches (asynchronous runs).
struct RunRequest {
    bool wait;
    bool captureOutput;
    bool captureOutputErr;
    bool events;
};

class RunSession {
public:
    RunSession() = default;
    RunSession(const RunSession&) = delete;
    RunSession& operator=(const RunSession&) = delete;
    // An unfinished run's child (its group) is killed and reaped.
    ~RunSession();

    // Prepares the child's streams and exec image from `data` and starts
    // the child; returns once it has called exec or failed. 0 then, with
    // data.outcome's pid and execError set; -1 when nothing was started
    // (a pipe, /dev/null or memory could not be had, a NUL byte in the
    // program path or an argument (execError EINVAL), or no child could be
    // created), with nothing of the run left open.
    int start(ProcessRunnerData& data, const RunRequest& request);

    // Serves the streams and reaps the child, at most until `until`; true
    // once the run has ended: the child reaped and its streams closed, or
    // its deadline passed (the child is killed and reaped then too).
    bool serve(const sys::Deadline& until);

    // For an ended run: records its end in `outcome` and returns what
    // run(true, ...) returns.
    int finish(RunOutcome& outcome) const;

    // The descriptor of an unfinished run started with `events`, else -1.
    int eventDescriptor() const { return !ended_ && events_.isOpen() ? events_.descriptor() : -1; }
    // Sends `signal` to the unfinished run's child, or its group.
    bool signal(int signal);

private:
    struct ChildStreams;
    void serveStreams(ProcessRunnerData& data, ChildStreams& streams);
    bool serveOnce(const sys::Deadline& until);
    bool end();
    void watchEvents();

    // Declared so that the child goes before the hold, after the streams.
    ChildWaitFlagHold hold_;
    ChildHandle child_;
    // The input the run writes, held here: the runner may be given another
    // while an asynchronous run still writes this one.
    std::shared_ptr<const sys::FrozenBytes> input_;
    StreamServer streams_;
    sys::EventSet events_;
    bool childEventWatched_ = false;
    // The run's deadline; once it has passed with a grace period, the
    // grace's end.
    sys::Deadline deadline_;
    // The grace still to come once the deadline passes; 0 once it has begun.
    unsigned int graceMs_ = 0;
    bool processGroup_ = false;
    bool ended_ = false;
    bool timedOut_ = false;
    bool failed_ = false;
};

}  // namespace process
}  // namespace KOVAUtils

#endif
