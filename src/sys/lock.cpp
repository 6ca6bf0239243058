// SPDX-License-Identifier: Apache-2.0
#include "lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "deadline.h"
#include "retry.h"

namespace KOVAUtils {
namespace sys {
namespace {

// The wait of a lock: none for 0 or less, else at least a millisecond; one
// longer than a deadline can count is no limit.
Deadline WaitLimit(double seconds) {
    if (!(seconds > 0)) {
        return Deadline::expired();
    }
    const double ms = seconds * 1000 + 1;
    return ms < 4e9 ? Deadline::after(static_cast<unsigned int>(ms)) : Deadline();
}

// Read and write for each class of user that may write a file of `mode`.
mode_t WritersOf(mode_t mode) {
    mode_t bits = 0;
    if ((mode & S_IWUSR) != 0) bits |= 0600;
    if ((mode & S_IWGRP) != 0) bits |= 0060;
    if ((mode & S_IWOTH) != 0) bits |= 0006;
    return bits != 0 ? bits : 0600;
}

// Makes an existing lock file fit for use, or says it is not (EPERM). In a
// sticky directory, where anyone may make a name but not replace another
// user's file, one made by a third user is not trusted; elsewhere whoever
// could make it could replace the target too.
bool Trusted(int fd, const struct stat& info, const struct stat& owner, mode_t bits, bool sticky) {
    if (!S_ISREG(info.st_mode) || info.st_nlink > 1 ||
        (sticky && info.st_uid != geteuid() && info.st_uid != owner.st_uid)) {
        errno = EPERM;
        return false;
    }
    // The umask may have cut writers out of a new one: they get it back.
    if (info.st_uid == geteuid() || geteuid() == 0) {
        // Its owner (or root) sets it as it should be: owner and group as
        // the target's where permitted, else the target's group alone.
        if (fchown(fd, owner.st_uid, owner.st_gid) != 0 &&
            fchown(fd, static_cast<uid_t>(-1), owner.st_gid) != 0) {
        }
        return fchmod(fd, bits) == 0;
    }
    if ((info.st_mode & 07777 & ~bits) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Waits for the flock of `fd`. Short pauses at first (milliseconds), since
// most holders are quick; longer ones later, so that many waiters do not
// keep the machine busy.
LockResult Flock(int fd, const Deadline& deadline) {
    int pause = 1;
    for (;;) {
        if (RetryOnInterrupt([&] {
                return flock(fd, LOCK_EX | LOCK_NB);
            }) == 0) {
            return LockResult::kLocked;
        }
        if (errno != EWOULDBLOCK) {
            return LockResult::kFailed;
        }
        if (deadline.passed()) {
            return LockResult::kTimedOut;
        }
        PauseBefore(deadline, static_cast<unsigned>(pause) * 1000);
        pause = pause * 2 < 20 ? pause * 2 : 20;
    }
}

}  // namespace

LockResult EditLock::take(const WriteTarget& target, double waitSeconds) {
    release();
    if (target.exists && !S_ISREG(target.info.st_mode)) {
        return LockResult::kLocked;
    }
    const Deadline deadline = WaitLimit(waitSeconds);
    directory_ = target.directory.get();
    struct stat directoryInfo;
    if (fstat(directory_, &directoryInfo) != 0) {
        return LockResult::kFailed;
    }
    // A missing target is written as its directory is.
    const struct stat& owner = target.exists ? target.info : directoryInfo;
    const mode_t bits = WritersOf(owner.st_mode);
    const bool sticky = (directoryInfo.st_mode & S_ISVTX) != 0;
    const std::string name = "." + target.name.substr(0, 200) + ".lock";
    for (;;) {
        fd_.reset(RetryOnInterrupt([&] {
            return ::openat(directory_, name.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                            bits);
        }));
        if (!fd_.valid()) {
            break;
        }
        if (fstat(fd_.get(), &info_) != 0 || !Trusted(fd_.get(), info_, owner, bits, sticky)) {
            fd_.reset();
            return LockResult::kFailed;
        }
        if (info_.st_nlink == 0) {
            continue;  // removed by its holder just now
        }
        const LockResult locked = Flock(fd_.get(), deadline);
        if (locked != LockResult::kLocked) {
            fd_.reset();
            return locked;
        }
        if (StillNamed(directory_, name, info_)) {
            name_ = name;
            return LockResult::kLocked;
        }
        // Its holder removed it as it let go: take the one there now.
    }
    // A lock file that is there but not for this caller fails the lock; only
    // where none can be made is the target locked itself.
    struct stat existing;
    if ((errno != EACCES && errno != EROFS && errno != EPERM) ||
        fstatat(directory_, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        return LockResult::kFailed;
    }
    // No lock file can be had here: the target itself is locked.
    if (!target.exists) {
        return LockResult::kLocked;
    }
    fd_ = OpenTarget(target, O_RDONLY, info_);
    if (!fd_.valid()) {
        return LockResult::kFailed;
    }
    const LockResult locked = Flock(fd_.get(), deadline);
    if (locked != LockResult::kLocked) {
        fd_.reset();
    }
    return locked;
}

void EditLock::release() {
    if (!name_.empty() && fd_.valid() && StillNamed(directory_, name_, info_)) {
        unlinkat(directory_, name_.c_str(), 0);
    }
    name_.clear();
    fd_.reset();
}

}  // namespace sys
}  // namespace KOVAUtils
