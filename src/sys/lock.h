// SPDX-License-Identifier: Apache-2.0
// The lock that edits of one file take to exclude each other.
#ifndef KOVAUTILS_SRC_SYS_LOCK_H
#define KOVAUTILS_SRC_SYS_LOCK_H

#include <sys/stat.h>

#include <string>

#include "fd.h"
#include "resolve.h"

namespace KOVAUtils {
namespace sys {

enum class LockResult {
    kLocked,    // held (or nothing to lock: a FIFO or device is not replaced)
    kTimedOut,  // another holder kept the lock for the whole wait
    kFailed,    // errno says why
};

// An exclusive flock(2) on a lock file beside a resolved target: the file
// ".NAME.lock" in the target's directory, opened by that directory's
// descriptor (never through a link) and for writing, so that only those
// who may write the target can take it. It is created with the target's
// writers as its only users: read and write for the owner, the group and
// others as each may write the target (a missing target: as each may
// write the directory), owner and group the target's where permitted. A
// lock file found there is used only when it is a plain file with one name
// that grants no more than that (the caller's own is set right) and, in a
// sticky directory, is owned by the caller or by the target's owner; any
// other fails the lock (EPERM), as does one the caller may not open. So a
// user who can only read the target can neither take the lock nor delay
// the edit. The holder removes the file before it lets go,
// while still holding it and only while the name is still that file;
// whoever was waiting on it sees that and takes the new one, so one edit
// at a time holds the lock and nothing stays behind. A waiter that gives
// up removes nothing. Where no lock file can be made (a directory that
// takes no new file: read-only, or not writable, the case where a file is
// rewritten in place), the flock is taken on the target itself.
class EditLock {
public:
    EditLock() = default;
    ~EditLock() { release(); }
    EditLock(const EditLock&) = delete;
    EditLock& operator=(const EditLock&) = delete;

    // Takes the lock of `target`, waiting at most `waitSeconds` (0 or less:
    // one try; any finite number is a wait that ends).
    LockResult take(const WriteTarget& target, double waitSeconds);

    // Lets go (the lock file is removed first). Done by the destructor.
    void release();

private:
    int directory_ = -1;  // the target's, held by the caller's WriteTarget
    std::string name_;    // the lock file's name; empty for a flock on the target
    FileDescriptor fd_;
    struct stat info_ = {};
};

}  // namespace sys
}  // namespace KOVAUtils

#endif
