// SPDX-License-Identifier: Apache-2.0
#include "edit.h"

#include <fcntl.h>

#include <cerrno>

#include "io.h"

namespace KOVAUtils {
namespace sys {

LockResult FileEdit::begin(const char* path, bool lock, double waitSeconds) {
    lock_.release();
    file_.reset();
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

}  // namespace sys
}  // namespace KOVAUtils
