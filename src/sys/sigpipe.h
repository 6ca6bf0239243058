// SPDX-License-Identifier: Apache-2.0
// Writes that may raise a signal whose default action ends the process,
// without it reaching the process: SIGPIPE, when a pipe's reader is gone,
// and SIGXFSZ, when a write or fallocate goes past the file-size limit
// (RLIMIT_FSIZE). For its lifetime the calling thread blocks both, so the
// call fails with EPIPE or EFBIG instead; a signal that those calls raised
// is taken back before the mask is restored. A signal that was pending
// before stays pending.
#ifndef KOVAUTILS_SRC_SYS_SIGPIPE_H
#define KOVAUTILS_SRC_SYS_SIGPIPE_H

#include <signal.h>

namespace KOVAUtils {
namespace sys {

class WriteSignalSuppression {
public:
    WriteSignalSuppression();
    WriteSignalSuppression(const WriteSignalSuppression&) = delete;
    WriteSignalSuppression& operator=(const WriteSignalSuppression&) = delete;
    ~WriteSignalSuppression();

    // Tells that a write failed with `error`: after EPIPE a SIGPIPE, after
    // EFBIG a SIGXFSZ may be pending. Other errors raise no signal.
    void failed(int error);

private:
    sigset_t savedMask_;
    bool pipePendingBefore_ = false;
    bool sizePendingBefore_ = false;
    bool brokenPipe_ = false;
    bool tooLarge_ = false;
};

}  // namespace sys
}  // namespace KOVAUtils

#endif
