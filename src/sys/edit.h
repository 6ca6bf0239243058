// SPDX-License-Identifier: Apache-2.0
// One edit of one file: its path resolved once, the file read through that
// resolution, and the same file replaced, with the edit lock held between.
// Knows nothing of what the text means.
//
//   FileEdit edit;
//   if (edit.begin(path, true, waitSeconds) != LockResult::kLocked) fail;
//   std::string text;
//   if (!edit.read(text, false)) fail;  // the file read
//   ... make the new text from `text` ...
//   if (!edit.replace(newText)) fail;  // ESTALE: another program replaced
//                                      // the file meanwhile; begin again
//
// The lock (see EditLock) makes edits that take it wait for each other, so
// none loses another's change; replace() makes sure that a program that
// does not take it (an editor) is never overwritten unseen.
#ifndef KOVAUTILS_SRC_SYS_EDIT_H
#define KOVAUTILS_SRC_SYS_EDIT_H

#include <sys/stat.h>

#include <string>

#include "fd.h"
#include "lock.h"
#include "replace.h"
#include "resolve.h"

namespace KOVAUtils {
namespace sys {

class FileEdit {
public:
    FileEdit() = default;
    FileEdit(const FileEdit&) = delete;
    FileEdit& operator=(const FileEdit&) = delete;

    // Resolves `path` as ResolveForWriting does and takes the edit lock
    // when `lock` is set (waiting at most `waitSeconds`). kFailed with errno
    // for what ResolveForWriting or the lock refuses, kTimedOut when the
    // lock stayed held, kRefused (lockRefusal() says why) for a lock file
    // that is not one to use. Never creates the target.
    LockResult begin(const char* path, bool lock, double waitSeconds);
    const LockRefusal& lockRefusal() const { return lock_.refusal(); }

    // Opens the file the name holds now (under the lock) by OpenTarget and
    // appends its text to `text`: a regular file's and, with `streams`, a
    // FIFO's or socket's, read to its end. No other file is read (a device
    // may never end, a FIFO may hold another reader's data), and none that
    // the walk found to be of another type is opened. A missing file is no
    // failure: exists() tells. From here on exists(), info() and replace()
    // are about the file the name held. False with errno when it cannot be
    // opened or read (EFBIG: larger than memory).
    bool read(std::string& text, bool streams);

    bool exists() const { return target_.exists; }
    // The status of the file read (when it exists).
    const struct stat& info() const { return target_.info; }

    // Replaces the file read (or makes the missing one) by ReplaceResolved:
    // false with ESTALE, and nothing written, when its name no longer holds
    // that file (or a missing one has been made meanwhile), or when the
    // lock taken has lost its name (EditLock::holds()).
    bool replace(FileText& text, std::string* failedAttribute = nullptr);

    // Lets go of the lock and the file (also done by the destructor).
    void end();

private:
    WriteTarget target_;  // target_.file: the file read
    EditLock lock_;
    bool locked_ = false;  // begin() took the lock
};

}  // namespace sys
}  // namespace KOVAUtils

#endif
