// SPDX-License-Identifier: Apache-2.0
// Holding an exclusive lock on a file that is edited by replacing it.
#ifndef KOVAUTILS_SRC_SYS_LOCK_H
#define KOVAUTILS_SRC_SYS_LOCK_H

#include <sys/stat.h>

#include "fd.h"

namespace KOVAUtils {
namespace sys {

enum class LockResult {
    kLocked,    // `file` is open and, if regular, exclusively locked
    kMissing,   // no such file (or a dangling link), and none was made
    kTimedOut,  // another holder kept the lock for the whole wait
    kFailed,    // errno says why
};

// A file opened for editing.
struct LockedFile {
    FileDescriptor fd;
    struct stat info = {};  // the open file's status
    bool created = false;   // this call made it (empty)
};

// Opens the file `path` names as OpenForReading does and takes an
// exclusive flock(2) on it, waiting at most `waitSeconds` (0: one try).
// Editors that replace a file by rename leave a waiter holding the old
// file, so after the lock is taken the path is checked to still name the
// locked file (device and inode) and the whole step is tried again if it
// does not. With `create`, a missing file is made empty with O_EXCL first,
// so that of two creators one makes it and both lock the same file; a
// dangling symbolic link is not followed to make one (kMissing). Only a
// regular file is locked: nothing replaces a FIFO or a device. The lock is
// the kernel's, on the open file: it ends when the descriptor is closed and
// leaves nothing behind. It binds only those that take it too.
LockResult LockForEditing(const char* path, double waitSeconds, bool create, LockedFile& file);

}  // namespace sys
}  // namespace KOVAUtils

#endif
