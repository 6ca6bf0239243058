// SPDX-License-Identifier: Apache-2.0
#include "pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include "retry.h"

namespace KOVAUtils {
namespace sys {

namespace {

// A caller that closed 0, 1 or 2 gets new descriptors with those numbers.
bool MoveAboveStandardStreams(FileDescriptor& fd) {
    if (fd.get() > 2) {
        return true;
    }
    // The lowest free number from 3 up. A plain duplicate would lose close-on-exec, so the flag is
    // asked for in the same call.
    const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        return false;
    }
    fd.reset(moved);
    return true;
}

// Closes both ends without letting close() change errno.
void ClosePair(PipePair& pipe) {
    const int error = errno;
    pipe.readEnd.reset();
    pipe.writeEnd.reset();
    errno = error;
}

}  // namespace

bool OpenPipe(PipePair& pipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    // Both ends are owned before either is moved, so a failed move can close the two together.
    pipe.readEnd.reset(fds[0]);
    pipe.writeEnd.reset(fds[1]);
    // With 0 and 1 closed in the caller, pipe2 may return just those, so each end is checked by
    // itself.
    if (!MoveAboveStandardStreams(pipe.readEnd) || !MoveAboveStandardStreams(pipe.writeEnd)) {
        ClosePair(pipe);
        return false;
    }
    return true;
}

bool OpenNullDevice(FileDescriptor& device) {
    device.reset(RetryOnInterrupt([] {
        return ::open("/dev/null", O_RDWR | O_CLOEXEC);
    }));
    if (!device.valid()) {
        return false;
    }
    if (!MoveAboveStandardStreams(device)) {
        // Keeps the errno of the failed duplication for the caller, since closing the descriptor
        // could overwrite it.
        const int error = errno;
        device.reset();
        errno = error;
        return false;
    }
    return true;
}

void EnlargePipe(int fd, int bytes) {
    fcntl(fd, F_SETPIPE_SZ, bytes);
}

}  // namespace sys
}  // namespace KOVAUtils
