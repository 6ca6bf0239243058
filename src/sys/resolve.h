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
// O_PATH) and the file's name in it, which is never a symbolic link.
struct WriteTarget {
    FileDescriptor directory;
    std::string name;
    bool exists = false;
    struct stat info = {};  // the file's, when it exists
};

// Walks `path` one name at a time, following symbolic links as an open by
// that path would, with two rules of the kernel's applied whatever the
// system's settings: a link in a sticky, world-writable directory is
// followed only when it belongs to the caller (effective uid) or to the
// directory's owner; and at most 40 links are followed (a loop fails). A
// missing last name (a dangling link included) is a target that does not
// exist yet. A link of /proc (such as /proc/PID/root) is followed as the
// kernel follows it, not by its text; one that ends the path fails with
// EXDEV, since what it leads to may have no name in a directory (a deleted
// file, a pipe) and is never written by a name its text makes up.
// False, with errno set, for a null or empty path, a link the rules refuse
// (EACCES), a loop (ELOOP), or a missing or unsearchable directory on the
// way. A path that ends in "/" names a directory: its target is "." in it.
// Never creates, opens for reading or writing, or changes anything.
bool ResolveForWriting(const char* path, WriteTarget& target);

}  // namespace sys
}  // namespace KOVAUtils

#endif
