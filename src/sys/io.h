// SPDX-License-Identifier: Apache-2.0
// Whole transfers on a descriptor, retried where the system shortens or
// interrupts them.
#ifndef KOVAUTILS_SRC_SYS_IO_H
#define KOVAUTILS_SRC_SYS_IO_H

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>

#include "fd.h"

namespace KOVAUtils {
namespace sys {

// Writes all `size` bytes. False on the first failed write (errno says
// why; a write that takes nothing counts as ENOSPC).
bool WriteAll(int fd, const char* data, size_t size);

// Writes the `count` buffers of `parts` one after the other, as few calls
// as the system allows (writev). `parts` is used up as it goes. False on the
// first failed write, as WriteAll.
bool WriteAllParts(int fd, struct iovec* parts, size_t count);

// One read, retried on EINTR: the byte count, 0 at the end, -1 on failure.
ssize_t ReadSome(int fd, char* buffer, size_t size);

// Reads from the descriptor to its end, appending to `text`. False on a
// failed read (errno set); `text` then holds what was read. A regular file
// larger than the machine's memory is not read, and running out of memory
// is a failure too: EFBIG (never an exception), `text` as it was.
bool ReadAll(int fd, std::string& text);

// Opens an existing file for reading (close-on-exec), retried on EINTR, and
// tells the kernel it will be read from start to end. Never waits for a
// FIFO's writer: a FIFO with no writer and no data fails at once (ENXIO);
// one with a writer is read as a pipe. The descriptor blocks on reads.
// Invalid on failure, with errno set; a null path fails with EFAULT. With
// `info`, the opened file's status is stored there (no caller need fstat
// it again).
// A terminal is never made the controlling terminal (O_NOCTTY).
FileDescriptor OpenForReading(const char* path, struct stat* info = nullptr);

// The same for `name` in the directory open as `directory`, with `flags`
// added to the open (O_NOFOLLOW, say).
FileDescriptor OpenForReadingAt(int directory, const char* name, int flags, struct stat* info);

// Sets or clears O_NONBLOCK on this open file (the other end of a pipe is
// another open file and keeps its mode). False with errno set.
bool SetNonBlocking(int fd, bool nonBlocking);

// fsync, retried on EINTR.
bool Sync(int fd);

}  // namespace sys
}  // namespace KOVAUtils

#endif
