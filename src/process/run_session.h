// SPDX-License-Identifier: Apache-2.0
// One run of a ProcessRunner's program: its pipes, its child and the
// serving of its streams, from the start to the reaped child. run() is a
// start, a serve to the end and a finish. A session reads the runner's
// settings and keeps what it produces in results of its own, which the
// runner takes over once the run is done.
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

    // Prepares the child's streams, exec image and programs from
    // `settings` and starts the child on `stack`; returns once it has
    // called exec or failed. 0 then, with the pid and execError in
    // results(); -1 when nothing was started (a pipe, /dev/null, the event
    // descriptor or memory could not be had, a NUL byte in the program
    // path or an argument, or no child could be created), with execError
    // the errno of what failed (EINVAL for the NUL byte) and nothing of the
    // run left open.
    int start(const RunSettings& settings, ChildStack& stack, const RunRequest& request);

    // Serves the streams and reaps the child, at most until `until`; true
    // once the run has ended: the child reaped and its streams closed (and,
    // in the grace of a process group, the group gone), or its deadline
    // passed (the child, its group, is killed and reaped then too).
    bool serve(const sys::Deadline& until);

    // For an ended run: records its end in results() and returns what
    // run(true, ...) returns.
    int finish();

    // What the run has produced so far.
    const RunResults& results() const { return results_; }
    // Moves what the run produced into `to`: the outcome, and the texts of
    // the streams it captured (the others keep theirs).
    void handOver(RunResults& to);

    // The descriptor of an unfinished run started with `events`, else -1.
    int eventDescriptor() const { return !ended_ && events_.isOpen() ? events_.descriptor() : -1; }
    // Sends `signal` to the unfinished run's child, or its group.
    bool signal(int signal);

private:
    struct ChildStreams;
    int launch(const RunSettings& settings, ChildStack& stack, const RunRequest& request);
    void serveStreams(const RunSettings& settings, ChildStreams& streams);
    bool serveOnce(const sys::Deadline& until);
    bool groupRemains() const;
    bool waitForGroup(const sys::Deadline& limit);
    bool end();
    void watchEvents();

    RunResults results_;
    bool capturesOutput_ = false;
    bool capturesError_ = false;
    // The handler the run hands its captures to, and its input: the runner
    // may be given others while an asynchronous run still uses these.
    OutputHandler handler_;
    std::shared_ptr<const sys::FrozenBytes> input_;
    // Declared so that the child goes before the hold, after the streams.
    ChildWaitFlagHold hold_;
    ChildHandle child_;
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
