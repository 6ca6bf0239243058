// SPDX-License-Identifier: Apache-2.0
// One edit of one file: its path resolved once, the file read through that
// resolution, and the same file replaced, with the edit lock held between.
// Knows nothing of what the text means.
//
//   FileEdit edit;
//   if (edit.begin(path, true, waitSeconds) != LockResult::kLocked) fail;
//   std::string text;
//   if (edit.exists() && !ReadAll(edit.fd(), text)) fail;  // the file read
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

    // Resolves `path` as ResolveForWriting does, takes the edit lock when
    // `lock` is set (waiting at most `waitSeconds`), then opens the file
    // that name holds, without following a link, for reading as
    // OpenForReadingAt does. A missing file is no failure: exists() tells.
    // kFailed with errno for what ResolveForWriting or the open refuses,
    // kTimedOut when the lock stayed held. Never creates the target.
    LockResult begin(const char* path, bool lock, double waitSeconds);

    bool exists() const { return target_.exists; }
    // The status of the file read (when it exists).
    const struct stat& info() const { return target_.info; }
    // The descriptor it is read through; -1 when it does not exist.
    int fd() const { return file_.get(); }

    // Replaces the file read (or makes the missing one) by ReplaceResolved:
    // false with ESTALE, and nothing written, when its name no longer holds
    // that file (or a missing one has been made meanwhile).
    bool replace(FileText& text, std::string* failedAttribute = nullptr);

    // Makes the missing file, empty (0666 & ~umask, never through a link),
    // as the file this edit read: exists() is then true and replace()
    // replaces it. False with errno when it cannot be made (EEXIST: another
    // program made one meanwhile).
    bool makeEmpty();
    // Removes the file makeEmpty() made, and only while its name still holds
    // it unchanged (empty); call it before end(), under the lock.
    void removeMade();

    // Lets go of the lock and the file (also done by the destructor).
    void end();

private:
    WriteTarget target_;
    EditLock lock_;
    FileDescriptor file_;
    bool made_ = false;
};

}  // namespace sys
}  // namespace KOVAUtils

#endif
