// SPDX-License-Identifier: Apache-2.0
#include "sigpipe.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "retry.h"

namespace KOVAUtils {
namespace sys {
namespace {

// Blocking keeps a signal raised by a failed write pending, so it can be consumed before the old
// mask returns. The constructor records what was pending and then blocks, failed() notes which
// error occurred, and the destructor combines the two. All of this works on the calling thread's
// mask, so one object belongs to one thread.
sigset_t WriteSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGXFSZ);
    return signals;
}

// Takes back a pending `signal` of this thread (none is pending when the
// signal is ignored); never waits for one.
void TakeBack(int signal) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    const struct timespec noWait = {0, 0};
    RetryOnInterrupt([&] {
        return sigtimedwait(&one, nullptr, &noWait);
    });
}

}  // namespace

WriteSignalSuppression::WriteSignalSuppression() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0) {
        pipePendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
        sizePendingBefore_ = sigismember(&pending, SIGXFSZ) == 1;
    }
    const sigset_t signals = WriteSignals();
    pthread_sigmask(SIG_BLOCK, &signals, &savedMask_);
}

void WriteSignalSuppression::failed(int error) {
    if (error == EPIPE) {
        brokenPipe_ = true;
    } else if (error == EFBIG) {
        tooLarge_ = true;
    }
}

WriteSignalSuppression::~WriteSignalSuppression() {
    // A standard signal is pending at most once, so an earlier one cannot be told from a new one.
    if (brokenPipe_ && !pipePendingBefore_) {
        TakeBack(SIGPIPE);
    }
    if (tooLarge_ && !sizePendingBefore_) {
        TakeBack(SIGXFSZ);
    }
    // Comes last, since unblocking delivers whatever is still pending.
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
}

}  // namespace sys
}  // namespace KOVAUtils
