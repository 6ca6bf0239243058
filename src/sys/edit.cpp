// SPDX-License-Identifier: Apache-2.0
#include "edit.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "io.h"
#include "retry.h"

namespace KOVAUtils {
namespace sys {

LockResult FileEdit::begin(const char* path, bool lock, double waitSeconds) {
    end();
    target_ = WriteTarget();
    if (!ResolveForWriting(path, target_)) {
        return LockResult::kFailed;
    }
    if (lock) {
        const LockResult locked = lock_.take(target_, waitSeconds);
        if (locked != LockResult::kLocked) {
            return locked;
        }
    }
    // What the name holds now, under the lock, is what is read and later
    // replaced; a link put there since the walk is not followed (ELOOP).
    const struct stat walked = target_.info;
    file_ = OpenForReadingAt(target_.directory.get(), target_.name.c_str(), TargetOpenFlag(target_),
                             &target_.info);
    target_.exists = file_.valid();
    if (file_.valid() && target_.throughLink &&
        (walked.st_dev != target_.info.st_dev || walked.st_ino != target_.info.st_ino)) {
        // The descriptor behind the /proc link changed since the walk.
        file_.reset();
        errno = ESTALE;
        return LockResult::kFailed;
    }
    if (!file_.valid() && errno != ENOENT) {
        return LockResult::kFailed;
    }
    return LockResult::kLocked;
}

bool FileEdit::replace(FileText& text, std::string* failedAttribute) {
    return ReplaceResolved(target_, text, failedAttribute);
}

bool FileEdit::makeEmpty() {
    FileDescriptor made(RetryOnInterrupt([&] {
        return ::openat(target_.directory.get(), target_.name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    }));
    if (!made.valid()) {
        return false;
    }
    if (fstat(made.get(), &target_.info) != 0) {
        // Made but not known: taken away again at once.
        unlinkat(target_.directory.get(), target_.name.c_str(), 0);
        return false;
    }
    target_.exists = true;
    made_ = true;
    file_ = std::move(made);
    return true;
}

void FileEdit::removeMade() {
    if (!made_) {
        return;
    }
    made_ = false;
    struct stat now;
    if (fstatat(target_.directory.get(), target_.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == target_.info.st_dev && now.st_ino == target_.info.st_ino &&
        now.st_size == 0) {
        unlinkat(target_.directory.get(), target_.name.c_str(), 0);
    }
}

void FileEdit::end() {
    made_ = false;
    lock_.release();
    file_.reset();
}

}  // namespace sys
}  // namespace KOVAUtils
