// SPDX-License-Identifier: Apache-2.0
// ProcessRunner::run: a run session started, served to its end and
// finished.
#include "kovautils/process.h"

#include "run_session.h"
#include "sys/deadline.h"

namespace KOVAUtils {

int ProcessRunner::run(bool waitForChild, bool captureOutput, bool captureOutputErr) {
    // A run that does not wait reads and writes nothing: the null device
    // takes every stream, and no pipe outlives the call.
    const RunRequest request = {waitForChild, captureOutput && waitForChild,
                                captureOutputErr && waitForChild};
    RunSession session;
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

}  // namespace KOVAUtils
