// SPDX-License-Identifier: Apache-2.0
#include "edit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "io.h"
#include "retry.h"

namespace KOVAUtils {
namespace sys {

namespace {

// Whether read() reads a file of this type.
bool HasText(mode_t mode, bool streams) {
    return S_ISREG(mode) || (streams && (S_ISFIFO(mode) || S_ISSOCK(mode)));
}

}  // namespace

LockResult FileEdit::begin(const char* path, bool lock, double waitSeconds) {
    end();
    target_ = WriteTarget();
    if (!ResolveForWriting(path, target_)) {
        return LockResult::kFailed;
    }
    locked_ = lock;
    return lock ? lock_.take(target_, waitSeconds) : LockResult::kLocked;
}

bool FileEdit::read(std::string& text, bool streams) {
    if (target_.exists && !HasText(target_.info.st_mode, streams)) {
        return true;
    }
    // What the name holds now, under the lock, is what is read and later
    // replaced; a link put there since the walk is not followed (ELOOP).
    struct stat opened;
    FileDescriptor file = OpenTarget(target_, O_RDONLY, opened);
    target_.exists = file.valid();
    if (!file.valid()) {
        return errno == ENOENT;
    }
    target_.info = opened;
    if (!HasText(opened.st_mode, streams)) {
        return true;  // become a file of another type since the walk
    }
    target_.file = std::move(file);
    return ReadAll(target_.file.get(), text);
}

bool FileEdit::replace(FileText& text, std::string* failedAttribute) {
    return ReplaceResolved(target_, text, failedAttribute, locked_ ? &lock_ : nullptr);
}

void FileEdit::end() {
    locked_ = false;
    lock_.release();
    target_.file.reset();
}

}  // namespace sys
}  // namespace KOVAUtils
