// SPDX-License-Identifier: Apache-2.0
// Writes into a pipe whose reader may be gone, without SIGPIPE reaching
// the process: for its lifetime the calling thread blocks SIGPIPE, and a
// SIGPIPE that those writes raised is taken back before the mask is
// restored. A SIGPIPE that was pending before stays pending.
#ifndef KOVAUTILS_SRC_SYS_SIGPIPE_H
#define KOVAUTILS_SRC_SYS_SIGPIPE_H

#include <signal.h>

namespace KOVAUtils {
namespace sys {

class SigpipeSuppression {
public:
    SigpipeSuppression();
    SigpipeSuppression(const SigpipeSuppression&) = delete;
    SigpipeSuppression& operator=(const SigpipeSuppression&) = delete;
    ~SigpipeSuppression();

    // Tells that a write failed with EPIPE, so a SIGPIPE may be pending.
    void brokenPipe() { broken_ = true; }

private:
    sigset_t savedMask_;
    bool pendingBefore_ = false;
    bool broken_ = false;
};

}  // namespace sys
}  // namespace KOVAUtils

#endif
