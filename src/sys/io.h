// Whole transfers on a descriptor, retried where the system shortens or
// interrupts them.
#ifndef KOVAUTILS_SRC_SYS_IO_H
#define KOVAUTILS_SRC_SYS_IO_H

#include <sys/types.h>

#include <cstddef>

namespace KOVAUtils {
namespace sys {

// Writes all `size` bytes. False on the first failed write (errno says
// why; a write that takes nothing counts as ENOSPC).
bool WriteAll(int fd, const char* data, size_t size);

// One read, retried on EINTR: the byte count, 0 at the end, -1 on failure.
ssize_t ReadSome(int fd, char* buffer, size_t size);

// fsync, retried on EINTR.
bool Sync(int fd);

}  // namespace sys
}  // namespace KOVAUtils

#endif
