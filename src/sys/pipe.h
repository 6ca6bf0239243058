// SPDX-License-Identifier: Apache-2.0
// Pipes and the null device, opened close-on-exec and numbered above the
// standard streams, so that wiring 0, 1 and 2 of a new process from them
// can never overwrite one of them first.
#ifndef KOVAUTILS_SRC_SYS_PIPE_H
#define KOVAUTILS_SRC_SYS_PIPE_H

#include "fd.h"

namespace KOVAUtils {
namespace sys {

struct PipePair {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
};

// Opens a pipe whose ends are close-on-exec and numbered above 2. False
// with errno set when no pipe or no descriptor is left; nothing stays open.
bool OpenPipe(PipePair& pipe);

// Opens /dev/null for reading and writing, close-on-exec and above 2.
// False with errno set; nothing stays open then.
bool OpenNullDevice(FileDescriptor& device);

// Asks for a pipe buffer of `bytes`; a pipe that cannot grow that far keeps
// the size it has, which works as well, only with more wake-ups.
void EnlargePipe(int fd, int bytes);

}  // namespace sys
}  // namespace KOVAUtils

#endif
