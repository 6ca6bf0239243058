// SPDX-License-Identifier: Apache-2.0
// ProcessRunner::run and the asynchronous runs: a run session started,
// served (to its end at once, or by the host's loop) and finished.
#include "kovautils/process.h"

#include "run_session.h"
#include "sys/deadline.h"

namespace KOVAUtils {

void process::AsyncRun::reset() {
    delete session_;
    session_ = nullptr;
}

int ProcessRunner::run(bool waitForChild, bool captureOutput, bool captureOutputErr) {
    data_->async.reset();
    // A run that does not wait reads and writes nothing: the null device
    // takes every stream, and no pipe outlives the call.
    const process::RunRequest request = {waitForChild, captureOutput && waitForChild,
                                         captureOutputErr && waitForChild, false};
    process::RunSession session;
    const int started = session.start(*data_, request);
    if (started != 0 || !waitForChild) {
        return started;
    }
    session.serve(sys::Deadline());
    return session.finish(data_->outcome);
}

int ProcessRunner::run(bool waitForChild, bool captureOutput) {
    return run(waitForChild, captureOutput, false);
}

int ProcessRunner::start(bool captureOutput, bool captureOutputErr) {
    data_->async.reset();
    process::RunSession* session = new process::RunSession;
    if (session->start(*data_, {true, captureOutput, captureOutputErr, true}) != 0) {
        delete session;
        return -1;
    }
    data_->async.adopt(session);
    return 0;
}

bool ProcessRunner::serve(int timeoutMilliseconds) {
    process::RunSession* session = data_->async.get();
    if (session == nullptr) {
        return true;
    }
    const sys::Deadline until =
        timeoutMilliseconds < 0 ? sys::Deadline()
        : timeoutMilliseconds == 0
            ? sys::Deadline::expired()
            : sys::Deadline::after(static_cast<unsigned>(timeoutMilliseconds));
    if (!session->serve(until)) {
        return false;
    }
    session->finish(data_->outcome);
    data_->async.reset();
    return true;
}

int ProcessRunner::eventDescriptor() const {
    const process::RunSession* session = data_->async.get();
    return session != nullptr ? session->eventDescriptor() : -1;
}

bool ProcessRunner::sendSignal(int signal) {
    process::RunSession* session = data_->async.get();
    return session != nullptr && session->signal(signal);
}

int ProcessRunner::exitCode() const {
    return data_->outcome.exitCode;
}

}  // namespace KOVAUtils
