// SPDX-License-Identifier: Apache-2.0
#include "sigpipe.h"

#include <pthread.h>
#include <time.h>

#include "retry.h"

namespace KOVAUtils {
namespace sys {

SigpipeSuppression::SigpipeSuppression() {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0) {
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    }
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &savedMask_);
}

SigpipeSuppression::~SigpipeSuppression() {
    if (broken_ && !pendingBefore_) {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        const struct timespec noWait = {0, 0};
        // The signal a failed write raised is pending for this thread
        // (none is when SIGPIPE is ignored); take it, never wait for one.
        RetryOnInterrupt([&] {
            return sigtimedwait(&pipeSignal, nullptr, &noWait);
        });
    }
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
}

}  // namespace sys
}  // namespace KOVAUtils
