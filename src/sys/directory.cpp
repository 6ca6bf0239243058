// SPDX-License-Identifier: Apache-2.0
#include "directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io.h"
#include "resolve.h"
#include "retry.h"

namespace KOVAUtils {
namespace sys {

FileDescriptor OpenDirectory(int at, const char* path) {
    return FileDescriptor(RetryOnInterrupt([&] {
        return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    }));
}

bool ListDirectory(int directory, std::vector<DirectoryEntry>& entries) {
    // fdopendir takes the descriptor it is given: it gets its own.
    const int listed = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    // The stream owns the duplicate and closedir closes it, so the caller's descriptor stays open.
    // When fdopendir fails it has taken nothing, and the duplicate is closed below, with errno
    // saved around the close.
    DIR* const stream = listed >= 0 ? fdopendir(listed) : nullptr;
    if (stream == nullptr) {
        const int failure = errno;
        if (listed >= 0) {
            close(listed);
        }
        errno = failure;
        return false;
    }
    // From the start, wherever an earlier listing left the shared offset.
    rewinddir(stream);
    // Names are gathered apart from the caller's list, so an error halfway leaves entries
    // untouched.
    std::vector<DirectoryEntry> found;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call, since the loop's own work may set it.
    errno = 0;
    while (const struct dirent* entry = readdir(stream)) {
        const char* const name = entry->d_name;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            // A file system that reports no type gives DT_UNKNOWN, so false does not mean "not a
            // regular file"; OpenRegularAt then finds out by looking.
            found.push_back(DirectoryEntry{name, entry->d_type == DT_REG});
        }
        errno = 0;
    }
    const int failure = errno;
    closedir(stream);
    if (failure != 0) {
        errno = failure;
        return false;
    }
    // Only the new names are sorted; entries already in the caller's list stay in front of them.
    std::sort(found.begin(), found.end());
    entries.insert(entries.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
    return true;
}

namespace {

bool IsNullDevice(const struct stat& info) {
    return S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3);
}

}  // namespace

bool LookAt(int directory, const char* name, EntryKind& kind, bool& regular) {
    struct stat info;
    regular = false;
    if (fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            kind = EntryKind::kMissing;
            return true;
        }
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        static const char kNull[] = "/dev/null";
        // The buffer has room beyond the 9 characters compared, because readlinkat cuts a long
        // target silently and adds no NUL. "/dev/null2" gives length 10 and does not match.
        char text[sizeof kNull + 1];
        const ssize_t length = readlinkat(directory, name, text, sizeof text);
        if (length == static_cast<ssize_t>(sizeof kNull - 1) &&
            memcmp(text, kNull, sizeof kNull - 1) == 0) {
            kind = EntryKind::kNullDevice;
            return true;
        }
        if (fstatat(directory, name, &info, 0) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                kind = EntryKind::kMissing;
                return true;
            }
            return false;
        }
    } else {
        // Set only for the name itself: a link to a regular file ends as kRegular or kEmptyFile
        // with regular still false.
        regular = S_ISREG(info.st_mode);
    }
    if (IsNullDevice(info)) {
        kind = EntryKind::kNullDevice;
    } else if (!S_ISREG(info.st_mode)) {
        kind = EntryKind::kOther;
    } else {
        kind = info.st_size == 0 ? EntryKind::kEmptyFile : EntryKind::kRegular;
    }
    return true;
}

RegularOpen OpenRegularAt(int directory, const char* name, bool regular, FileDescriptor& file,
                          struct stat& info) {
    if (regular) {
        file = OpenForReadingAt(directory, name, O_NOFOLLOW, &info);
        if (file.valid() && S_ISREG(info.st_mode)) {
            return RegularOpen::kOpened;
        }
        if (file.valid() || errno == ENXIO) {
            // A FIFO without a writer fails the open at once (ENXIO).
            file.reset();
            return RegularOpen::kNotRegular;
        }
        // ELOOP means the name has become a link since it was looked at; it goes on to the O_PATH
        // route below. Other errors end here, errno kept.
        if (errno != ELOOP) {
            return RegularOpen::kFailed;
        }
    }
    // O_PATH opens no device and waits for no FIFO's writer.
    const FileDescriptor looked(RetryOnInterrupt([&] {
        return ::openat(directory, name, O_PATH | O_CLOEXEC);
    }));
    if (!looked.valid() || fstat(looked.get(), &info) != 0) {
        return RegularOpen::kFailed;
    }
    if (!S_ISREG(info.st_mode)) {
        return RegularOpen::kNotRegular;
    }
    // The file looked at, whatever the name holds now.
    const std::string self = "/proc/self/fd/" + std::to_string(looked.get());
    struct stat opened;
    file = OpenForReadingAt(AT_FDCWD, self.c_str(), 0, &opened);
    if (!file.valid() && errno == ENOENT) {
        // No /proc: the name once more, which must still be that file.
        file = OpenForReadingAt(directory, name, 0, &opened);
    }
    if (!file.valid()) {
        return RegularOpen::kFailed;
    }
    // Matters most for the second open by name, where the name may have been swapped. errno is set
    // after the reset, since closing a descriptor can change it.
    if (!SameFile(opened, info)) {
        file.reset();
        errno = ESTALE;
        return RegularOpen::kFailed;
    }
    return RegularOpen::kOpened;
}

}  // namespace sys
}  // namespace KOVAUtils
