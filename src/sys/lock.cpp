// SPDX-License-Identifier: Apache-2.0
#include "lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "deadline.h"
#include "io.h"
#include "retry.h"

namespace KOVAUtils {
namespace sys {
namespace {

// The wait of a lock: none for 0 or less, else at least a millisecond.
Deadline WaitLimit(double seconds) {
    if (!(seconds > 0)) {
        return Deadline::expired();
    }
    const double ms = seconds * 1000 + 1;
    return Deadline::after(ms < 4e9 ? static_cast<unsigned int>(ms) : 4000000000U);
}

// A missing file made empty; of two creators, one makes it.
FileDescriptor CreateEmpty(const char* path) {
    return FileDescriptor(RetryOnInterrupt([&] {
        return ::open(path, O_RDONLY | O_CLOEXEC | O_CREAT | O_EXCL | O_NOCTTY, 0666);
    }));
}

// The path still names the open file.
bool StillNamed(const char* path, const struct stat& opened) {
    struct stat named;
    return stat(path, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

bool IsDanglingLink(const char* path) {
    struct stat link;
    struct stat target;
    return lstat(path, &link) == 0 && S_ISLNK(link.st_mode) && stat(path, &target) != 0 &&
           errno == ENOENT;
}

}  // namespace

LockResult LockForEditing(const char* path, double waitSeconds, bool create, LockedFile& file) {
    if (path == nullptr) {
        errno = EFAULT;
        return LockResult::kFailed;
    }
    const Deadline deadline = WaitLimit(waitSeconds);
    // Short pauses at first (milliseconds), since most holders are quick;
    // longer ones later, so that many waiters do not keep the machine busy.
    int pause = 1;
    for (;;) {
        file = LockedFile();
        file.fd = OpenForReading(path, &file.info);
        if (!file.fd.valid() && errno == ENOENT && create) {
            if (IsDanglingLink(path)) {
                return LockResult::kMissing;
            }
            file.fd = CreateEmpty(path);
            file.created = file.fd.valid();
            if (!file.fd.valid() && errno == EEXIST) {
                continue;  // another creator was first: lock its file
            }
            if (file.created && fstat(file.fd.get(), &file.info) != 0) {
                return LockResult::kFailed;
            }
        }
        if (!file.fd.valid()) {
            return errno == ENOENT ? LockResult::kMissing : LockResult::kFailed;
        }
        if (!S_ISREG(file.info.st_mode)) {
            return LockResult::kLocked;
        }
        for (;;) {
            if (RetryOnInterrupt([&] {
                    return flock(file.fd.get(), LOCK_EX | LOCK_NB);
                }) == 0) {
                break;
            }
            if (errno != EWOULDBLOCK) {
                return LockResult::kFailed;
            }
            if (deadline.passed()) {
                return LockResult::kTimedOut;
            }
            const int left = deadline.pollTimeout();
            ::poll(nullptr, 0, pause < left ? pause : left);
            pause = pause * 2 < 20 ? pause * 2 : 20;
        }
        if (StillNamed(path, file.info)) {
            return LockResult::kLocked;
        }
        // Replaced (or removed) while we waited: lock what the path names
        // now. A file this call made and someone removed is made again.
    }
}

}  // namespace sys
}  // namespace KOVAUtils
