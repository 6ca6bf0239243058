// SPDX-License-Identifier: Apache-2.0
// Listing a directory and opening the files in it without ever opening
// what is not a regular file: a device's driver, a FIFO and a socket are
// looked at through an O_PATH descriptor, which opens nothing.
#ifndef KOVAUTILS_SRC_SYS_DIRECTORY_H
#define KOVAUTILS_SRC_SYS_DIRECTORY_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "fd.h"

namespace KOVAUtils {
namespace sys {

// Opens a directory to be listed (close-on-exec; never a terminal, never
// a FIFO's wait: O_DIRECTORY refuses anything else first). Relative paths
// are taken from `at`. Invalid with errno set (ENOENT, ENOTDIR, EACCES).
FileDescriptor OpenDirectory(int at, const char* path);

// One name of a directory, and whether the listing said it is a regular
// file itself (no link).
struct DirectoryEntry {
    std::string name;
    bool regular;
    bool operator<(const DirectoryEntry& other) const { return name < other.name; }
};

// The names in the open directory, without "." and "..", in ascending
// byte order. The descriptor is not moved: the listing reads its own.
// False with errno set when the directory cannot be read; `entries` then
// holds nothing new.
bool ListDirectory(int directory, std::vector<DirectoryEntry>& entries);

// What a name in a directory is, looked at without opening it.
enum class EntryKind {
    kMissing,     // no such name, or a link that leads nowhere
    kNullDevice,  // a link to /dev/null (by its text, or leading there)
    kEmptyFile,   // a regular file of no bytes (links followed)
    kRegular,     // a regular file with content (links followed)
    kOther        // anything else: a directory, a device, a FIFO, a socket
};

// fstatat and readlinkat only. `regular` says whether the name is a
// regular file itself (no link). False with errno set when the name cannot
// be looked at (EACCES on the way, ELOOP); a missing one is kMissing.
bool LookAt(int directory, const char* name, EntryKind& kind, bool& regular);

enum class RegularOpen { kOpened, kNotRegular, kFailed };

// Opens `name` (a relative path) in `directory` for reading, links
// followed, only when it is a regular file. A name that was a regular file
// itself when it was looked at (`regular`, from a listing or LookAt) is
// opened without following a link (O_NOFOLLOW, O_NONBLOCK, O_NOCTTY) and
// checked by fstat before anything is read: one swapped for a link since
// is taken as below, one swapped for a FIFO or device node itself (which
// takes a privileged user, or write access to the directory for a FIFO)
// is closed unread, never waited on. Any other name is first opened with
// O_PATH, which opens nothing, and its status taken from that descriptor;
// only a regular file is then opened for reading, through /proc/self/fd,
// so that the file read is the file looked at even when the name is
// swapped meanwhile (without /proc, the name again, which must still be
// that file). kNotRegular, with `info` set, for anything else; kFailed
// with errno set (ENOENT for a name gone). The descriptor is close-on-exec
// and blocks on reads.
RegularOpen OpenRegularAt(int directory, const char* name, bool regular, FileDescriptor& file,
                          struct stat& info);

}  // namespace sys
}  // namespace KOVAUtils

#endif
