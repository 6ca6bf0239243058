// SPDX-License-Identifier: Apache-2.0
// The one loop that serves a child's streams: it reads the captured ones
// into their texts and writes the input into the child, taking whichever
// is ready, so that the child never blocks on one pipe while the parent
// waits on another, until every stream is done and the child has ended, or
// until a deadline.
#ifndef KOVAUTILS_SRC_PROCESS_DRAIN_H
#define KOVAUTILS_SRC_PROCESS_DRAIN_H

#include <cstddef>
#include <string>

#include "captured_text.h"
#include "sys/deadline.h"
#include "sys/fd.h"
#include "sys/frozen_bytes.h"

namespace KOVAUtils {

// One stream of a child: read into `text`, or, without a text, `input`
// written into it (the descriptor must be non-blocking then). The loop
// closes each stream when it is done: a read stream at its end of file,
// the input once written whole, or once the child can no longer take it.
struct DrainStream {
    sys::FileDescriptor* fd;
    CapturedText* text;
    const sys::FrozenBytes* input;
};

enum class DrainEnd {
    kDone,      // every stream done, and the child ended when it was watched
    kTimedOut,  // the deadline passed first
    kFailed,    // memory for a text ran out, or poll failed
};

// Serves the streams until they are done. With `childEnd` >= 0 (a process
// descriptor, readable once the child has ended) the loop also watches the
// child and returns kDone only once it has ended; the input is given up
// then. Each text is emptied first and finished (sized to what was read)
// on every outcome. No SIGPIPE of the input's writes reaches the caller.
DrainEnd Drain(DrainStream* streams, size_t count, int childEnd, const sys::Deadline& deadline);

}  // namespace KOVAUtils

#endif
