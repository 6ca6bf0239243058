// SPDX-License-Identifier: Apache-2.0
// Finding the file that a write through a path would reach, the way the
// kernel walks the path, but from descriptors: each directory is opened
// before the next name is looked up in it, so the file that is finally
// written or replaced is the one the checks were made on.
#ifndef KOVAUTILS_SRC_SYS_RESOLVE_H
#define KOVAUTILS_SRC_SYS_RESOLVE_H

#include <sys/stat.h>

#include <string>

#include "fd.h"

namespace KOVAUtils {
namespace sys {

// The end of a walk: the directory that holds the file (opened with
// O_PATH) and the file's name in it, which is never a symbolic link but
// for one case: a link of /proc that leads to a device or a pipe, which is
// opened through that link (`throughLink`) and is never replaced.
struct WriteTarget {
    FileDescriptor directory;
    std::string name;
    bool exists = false;
    bool throughLink = false;
    struct stat info = {};  // the file's, when it exists
    // The file itself, once a caller has opened it (FileEdit, to read it):
    // a replacement reads the extended attributes through it.
    FileDescriptor file;
};

// Walks `path` one name at a time, following symbolic links as an open by
// that path would, with two rules of the kernel's applied whatever the
// system's settings: a link in a sticky, world-writable directory is
// followed only when it belongs to the caller (effective uid) or to the
// directory's owner; and at most 40 links are followed (a loop fails). A
// missing last name (a dangling link included) is a target that does not
// exist yet. A link of /proc (such as /proc/PID/root) is followed as the
// kernel follows it, not by its text. One that ends the path and leads to
// a character device, FIFO or socket is a target written in place through
// the link (standard output, say); one that leads to any other file fails
// with EXDEV, since that file may have no name in a directory (a deleted
// file) and is never written by a name the link's text makes up.
// False, with errno set, for a null path (EFAULT, as for every path the
// library takes) or an empty one (ENOENT), a link the rules refuse
// (EACCES), a loop (ELOOP), or a missing or unsearchable directory on the
// way. A path that ends in "/" names a directory: its target is "." in it.
// Never creates, opens for reading or writing, or changes anything.
bool ResolveForWriting(const char* path, WriteTarget& target);

// Opens the file of `target` again, by its name in its directory: a
// symbolic link put there since the walk is not followed (ELOOP), but the
// /proc link the walk ended on is, as the kernel follows it; since what
// such a link leads to can change, the file reached through it must be the
// one the walk found (else ESTALE). `access` O_RDONLY opens as
// OpenForReadingAt does; O_WRONLY never waits for a FIFO's reader (ENXIO
// at once without one) and gives a descriptor that blocks; O_PATH only
// looks. Never as the controlling terminal; close-on-exec. `opened` gets
// the status of the file opened, which by a name may be another file than
// the walk found. Invalid on failure, with errno set.
FileDescriptor OpenTarget(const WriteTarget& target, int access, struct stat& opened);

// Whether the caller may write the file of `target` (a missing one: make
// it in its directory), judged with the effective IDs as open judges it,
// the name not followed. A look only: the open that follows decides.
bool MayWrite(const WriteTarget& target);

// Whether two statuses are of the same file.
inline bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in `directory`, not followed, still names the file of
// status `file`.
bool StillNamed(int directory, const std::string& name, const struct stat& file);

}  // namespace sys
}  // namespace KOVAUtils

#endif
