// SPDX-License-Identifier: Apache-2.0
// Finding the file that a write through a path would reach, the way the
// kernel walks the path, but from descriptors: each directory is opened
// before the next name is looked up in it, so the file that is finally
// written or replaced is the one the checks were made on.
#ifndef KOVAUTILS_SRC_SYS_RESOLVE_H
#define KOVAUTILS_SRC_SYS_RESOLVE_H

#include <fcntl.h>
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
};

// The open(2) flag that opens `target`'s name as the walk found it: the
// name itself, or for a /proc link, what the kernel follows it to.
inline int TargetOpenFlag(const WriteTarget& target) {
    return target.throughLink ? 0 : O_NOFOLLOW;
}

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

}  // namespace sys
}  // namespace KOVAUtils

#endif
