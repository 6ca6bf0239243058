// SPDX-License-Identifier: Apache-2.0
#include "resolve.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "io.h"
#include "retry.h"

namespace KOVAUtils {
namespace sys {
namespace {

// Symbolic links followed before giving up, as the kernel does.
constexpr int kMaxLinkHops = 40;

FileDescriptor OpenPath(int directory, const char* name, int flags) {
    return FileDescriptor(RetryOnInterrupt([&] {
        return ::openat(directory, name, O_PATH | O_CLOEXEC | flags);
    }));
}

// Puts the names of `text` on `pending`, the next one last. A text that
// ends in "/" (or is "/" alone) ends in the directory itself: ".".
void PushNames(const std::string& text, std::vector<std::string>& pending) {
    std::vector<std::string> names;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('/', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            names.emplace_back(text, start, end - start);
        }
        start = end + 1;
    }
    if (text.empty() || text.back() == '/') {
        names.emplace_back(".");
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

// The kernel's rule against links planted in a shared directory such as
// /tmp: there, only a link of the follower or of the directory's owner is
// followed. It is applied here whether or not the system enables it, since
// the caller may be a root service writing where other users plant links.
bool MayFollow(const struct stat& directory, const struct stat& link) {
    if (link.st_uid == geteuid()) {
        return true;
    }
    if ((directory.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) {
        return true;
    }
    return link.st_uid == directory.st_uid;
}

// The text of the link open as `link`, read from that very link.
bool ReadLink(int link, std::string& text) {
    text.assign(PATH_MAX, '\0');
    const ssize_t length = readlinkat(link, "", &text[0], text.size());
    if (length <= 0 || static_cast<size_t>(length) >= text.size()) {
        if (length >= 0) {
            errno = length == 0 ? ENOENT : ENAMETOOLONG;
        }
        return false;
    }
    text.resize(static_cast<size_t>(length));
    return true;
}

bool OnProcFileSystem(int directory) {
    struct statfs info;
    return fstatfs(directory, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// Where a walk is: the directory reached, the names still to look up there
// (the next one last) and the links followed so far.
struct Walk {
    FileDescriptor directory;
    std::vector<std::string> pending;
    int hops = 0;
};

enum class Step { kGoOn, kDone, kFailed };

// The walk ends at `name` in its directory: a file of status `info`, or
// none yet (a null `info`).
Step EndAt(Walk& walk, const std::string& name, const struct stat* info, WriteTarget& target) {
    target.directory = std::move(walk.directory);
    target.name = name;
    target.exists = info != nullptr;
    if (info != nullptr) {
        target.info = *info;
    }
    return Step::kDone;
}

// A link of /proc (a process's root, cwd or descriptor) is not what its
// text says: the kernel's own walk is taken. It can lead to a directory to
// go on in, but a file it leads to may have no name in any directory held
// here: only a device, FIFO or socket that ends the path is a target.
Step FollowProcLink(Walk& walk, const std::string& name, bool last, WriteTarget& target) {
    FileDescriptor followed = OpenPath(walk.directory.get(), name.c_str(), 0);
    struct stat info;
    if (!followed.valid() || fstat(followed.get(), &info) != 0) {
        return Step::kFailed;
    }
    if (last && (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) {
        target.throughLink = true;
        return EndAt(walk, name, &info, target);
    }
    if (last || !S_ISDIR(info.st_mode)) {
        errno = last ? EXDEV : ENOTDIR;
        return Step::kFailed;
    }
    walk.directory = std::move(followed);
    return Step::kGoOn;
}

// The symbolic link open as `link` (status `info`), named `name`: followed
// when the rules allow, its text put on the names still to look up.
Step FollowLink(Walk& walk, int link, const struct stat& info, const std::string& name, bool last,
                WriteTarget& target) {
    struct stat directoryInfo;
    if (++walk.hops > kMaxLinkHops) {
        errno = ELOOP;
        return Step::kFailed;
    }
    if (fstat(walk.directory.get(), &directoryInfo) != 0) {
        return Step::kFailed;
    }
    if (!MayFollow(directoryInfo, info)) {
        errno = EACCES;
        return Step::kFailed;
    }
    if (OnProcFileSystem(walk.directory.get())) {
        return FollowProcLink(walk, name, last, target);
    }
    std::string text;
    if (!ReadLink(link, text)) {
        return Step::kFailed;
    }
    if (text[0] == '/') {
        walk.directory = OpenPath(AT_FDCWD, "/", O_DIRECTORY);
    }
    PushNames(text, walk.pending);
    return Step::kGoOn;
}

// Looks up the next name in the walk's directory.
Step TakeName(Walk& walk, WriteTarget& target) {
    const std::string name = std::move(walk.pending.back());
    walk.pending.pop_back();
    const bool last = walk.pending.empty();
    // The name itself, never what it points to: a link is examined and
    // read through this descriptor, so it cannot be swapped meanwhile.
    FileDescriptor entry = OpenPath(walk.directory.get(), name.c_str(), O_NOFOLLOW);
    if (!entry.valid()) {
        return last && errno == ENOENT ? EndAt(walk, name, nullptr, target) : Step::kFailed;
    }
    struct stat info;
    if (fstat(entry.get(), &info) != 0) {
        return Step::kFailed;
    }
    if (S_ISLNK(info.st_mode)) {
        return FollowLink(walk, entry.get(), info, name, last, target);
    }
    if (last) {
        return EndAt(walk, name, &info, target);
    }
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return Step::kFailed;
    }
    walk.directory = std::move(entry);
    return Step::kGoOn;
}

}  // namespace

bool ResolveForWriting(const char* path, WriteTarget& target) {
    if (path == nullptr || *path == '\0') {
        errno = path == nullptr ? EFAULT : ENOENT;
        return false;
    }
    Walk walk;
    walk.directory = OpenPath(AT_FDCWD, path[0] == '/' ? "/" : ".", O_DIRECTORY);
    PushNames(path, walk.pending);
    Step step = Step::kGoOn;
    while (step == Step::kGoOn && walk.directory.valid()) {
        step = TakeName(walk, target);
    }
    return step == Step::kDone;
}

FileDescriptor OpenTarget(const WriteTarget& target, int access, struct stat& opened) {
    const int directory = target.directory.get();
    const char* const name = target.name.c_str();
    const int follow = target.throughLink ? 0 : O_NOFOLLOW;
    FileDescriptor file;
    if (access == O_RDONLY) {
        file = OpenForReadingAt(directory, name, follow, &opened);
    } else {
        file.reset(RetryOnInterrupt([&] {
            return ::openat(directory, name, access | follow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }));
        if (file.valid() && (fstat(file.get(), &opened) != 0 ||
                             (access != O_PATH && !SetNonBlocking(file.get(), false)))) {
            file.reset();
        }
    }
    if (file.valid() && target.throughLink && !SameFile(opened, target.info)) {
        // The descriptor behind the /proc link changed since the walk.
        file.reset();
        errno = ESTALE;
    }
    return file;
}

bool MayWrite(const WriteTarget& target) {
    return faccessat(target.directory.get(), target.exists ? target.name.c_str() : ".", W_OK,
                     AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

bool StillNamed(int directory, const std::string& name, const struct stat& file) {
    struct stat named;
    return fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameFile(named, file);
}

}  // namespace sys
}  // namespace KOVAUtils
