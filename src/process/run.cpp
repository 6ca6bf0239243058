// SPDX-License-Identifier: Apache-2.0
// ProcessRunner::run and the asynchronous runs: a run session started,
// served (to its end at once, or by the host's loop) and finished; what it
// produced then becomes the runner's results.
#include "kovautils/process.h"

#include "run_session.h"
#include "sys/deadline.h"

namespace KOVAUtils {

void process::AsyncRun::reset() {
    delete session_;
    session_ = nullptr;
}

const process::RunResults& process::ShownResults(const ProcessRunnerData& data) {
    const RunSession* session = data.async.get();
    return session != nullptr ? session->results() : data.results;
}

int ProcessRunner::run(bool waitForChild, bool captureOutput, bool captureOutputErr) {
    ProcessRunnerData& data = process::OwnData(data_);
    data.async.reset();
    // A run that does not wait reads and writes nothing: the null device
    // takes every stream, and no pipe outlives the call.
    const process::RunRequest request = {waitForChild, captureOutput && waitForChild,
                                         captureOutputErr && waitForChild, false};
    process::RunSession session;
    const int started = session.start(data.settings, data.childStack, request);
    if (started != 0 || !waitForChild) {
        session.handOver(data.results);
        return started;
    }
    session.serve(sys::Deadline());
    const int result = session.finish();
    session.handOver(data.results);
    return result;
}

int ProcessRunner::run(bool waitForChild, bool captureOutput) {
    return run(waitForChild, captureOutput, false);
}

int ProcessRunner::start(bool captureOutput, bool captureOutputErr) {
    ProcessRunnerData& data = process::OwnData(data_);
    data.async.reset();
    process::RunSession* session = new process::RunSession;
    if (session->start(data.settings, data.childStack,
                       {true, captureOutput, captureOutputErr, true}) != 0) {
        session->handOver(data.results);
        delete session;
        return -1;
    }
    data.async.adopt(session);
    return 0;
}

bool ProcessRunner::serve(int timeoutMilliseconds) {
    process::RunSession* session = data_ != nullptr ? data_->async.get() : nullptr;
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
    session->finish();
    session->handOver(data_->results);
    data_->async.reset();
    return true;
}

int ProcessRunner::eventDescriptor() const {
    const process::RunSession* session = data_ != nullptr ? data_->async.get() : nullptr;
    return session != nullptr ? session->eventDescriptor() : -1;
}

bool ProcessRunner::sendSignal(int signal) {
    process::RunSession* session = data_ != nullptr ? data_->async.get() : nullptr;
    return session != nullptr && session->signal(signal);
}

}  // namespace KOVAUtils
