// SPDX-License-Identifier: Apache-2.0
// Crash-safe replacement of a file's content. Knows nothing of what the
// text means: it is handed something that writes the text and can tell its
// size.
#ifndef KOVAUTILS_SRC_SYS_REPLACE_H
#define KOVAUTILS_SRC_SYS_REPLACE_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "resolve.h"

namespace KOVAUtils {
namespace sys {

// The new content of a file.
class FileText {
public:
    // The exact number of bytes writeTo writes. False when the text cannot
    // be produced (the writer refuses it); nothing has been written then.
    virtual bool size(off_t& bytes) = 0;
    // Writes the whole text to the descriptor. False on a failed write
    // (errno set) or a refusal.
    virtual bool writeTo(int fd) = 0;

protected:
    ~FileText() = default;
};

// A text that is already in memory.
class BytesText final : public FileText {
public:
    explicit BytesText(std::string_view bytes) : bytes_(bytes) {}
    bool size(off_t& bytes) override;
    bool writeTo(int fd) override;

private:
    std::string_view bytes_;
};

// Replaces the file at `path` with `text`: a temporary file beside it (with
// no name until it is complete, where the file system allows O_TMPFILE;
// else a hidden name) is given the old file's owner and group (where
// permitted), mode and every extended attribute the process can read (its
// POSIX ACL, security label, user attributes), then written, fsynced and
// renamed over it, and the directory is fsynced: readers and a crash see
// the old file or the new one, and once this returns true the new text and
// its name are on stable storage. The path is walked as ResolveForWriting
// walks it, and the temporary file is made and renamed in the directory
// found there, so symbolic links are followed only where the kernel's rule
// for shared directories allows it, and stay links; a hard link is
// replaced by a new file (the other names keep the old text). A new file
// gets 0666 & ~umask. A character device or FIFO is written in place, a
// FIFO only when it has a reader. When the directory takes no new file, a
// writable regular file is rewritten in place (and fsynced) after room for
// the whole text was reserved. In-place writes open the checked file by its
// name, without following links, and go ahead only when the opened file is
// that file. SIGPIPE and SIGXFSZ raised by the writes never reach the
// caller: the save fails (EPIPE, EFBIG).
// False on a null or empty path, a link loop or a refused link, a block
// device, socket or directory, a FIFO without a reader, an existing file
// the process may not write, an attribute that cannot be carried over, or
// any failed step; the old file is then unchanged (unless only the final
// sync of the directory failed), no temporary file remains, and a refused
// target is never opened for writing.
bool ReplaceFile(const char* path, FileText& text);

// The same for a target resolved before (by ResolveForWriting), replacing
// exactly the file found then: right before the new file takes the name,
// the name is checked (without following it) to be that file still, or for
// a target that did not exist, to be free still; else false with ESTALE and
// nothing is replaced. A file without a name is never re-created by a name.
// When the rename is refused (EPERM: another user's file in a sticky
// directory) a writable file is rewritten in place instead. When an
// extended attribute could not be carried over, `failedAttribute` (if
// given) names it.
bool ReplaceResolved(const WriteTarget& target, FileText& text,
                     std::string* failedAttribute = nullptr);

}  // namespace sys
}  // namespace KOVAUtils

#endif
