#include "replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fd.h"
#include "io.h"
#include "retry.h"

namespace KOVAUtils {
namespace sys {
namespace {

// Symbolic links followed before giving up, as the kernel does.
constexpr int kMaxLinkHops = 40;

// Tries at a fresh temporary name when another process holds the last one.
constexpr int kTempNameTries = 64;

std::string DirectoryPrefix(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file that a write through `path` ends up in: symbolic links are
// followed so that the link itself survives the rename. A dangling link
// names the file to create. False for a loop or a chain too long to follow,
// which an open would refuse too.
bool ResolveLinks(const char* path, std::string& resolved) {
    resolved = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat info;
        if (lstat(resolved.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return true;
        }
        if (hop == kMaxLinkHops) {
            break;
        }
        std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = readlink(resolved.c_str(), &target[0], target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
            break;
        }
        target.resize(static_cast<size_t>(length));
        resolved = target[0] == '/' ? target : DirectoryPrefix(resolved) + target;
    }
    return false;
}

std::string RandomSuffix() {
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                                  (static_cast<unsigned long>(getpid()) << 20);
        memcpy(bytes, &mix, sizeof bytes);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string suffix;
    for (unsigned char b : bytes) {
        suffix += kHex[b >> 4];
        suffix += kHex[b & 15];
    }
    return suffix;
}

// A hidden file beside the target that is closed and removed again however
// the replacement ends, unless it was renamed over the target.
class TempFile {
public:
    TempFile() = default;
    ~TempFile() {
        fd_.reset();
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates the file empty, with `mode` masked by the umask. False, with
    // errno set, when the directory takes no new file.
    bool create(const std::string& target, mode_t mode) {
        const std::string prefix = DirectoryPrefix(target);
        // Cut a long base name so that the temporary name stays within NAME_MAX.
        const std::string base = target.substr(prefix.size(), 200);
        for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
            const std::string path = prefix + "." + base + ".tmp-" + RandomSuffix();
            fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
            if (fd_.valid()) {
                path_ = path;
                return true;
            }
            if (errno != EEXIST && errno != EINTR) {
                break;
            }
        }
        return false;
    }

    FileDescriptor& fd() { return fd_; }

    bool renameOver(const std::string& target) {
        if (rename(path_.c_str(), target.c_str()) != 0) {
            return false;
        }
        path_.clear();
        return true;
    }

private:
    FileDescriptor fd_;
    std::string path_;
};

// Whether an open of the existing file for writing would be allowed, judged
// with the effective IDs as open judges it. A rename needs only the
// directory's permission, so without this a read-only or foreign file in a
// writable directory would be replaced.
bool MayWrite(const std::string& path) {
    return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// The new file takes over the old one's owner, group and permission bits.
// Changing the owner needs privileges that a service often lacks; the group
// alone may still be kept (the writer belongs to it), and a file owned by
// the writing user is the best that can be had otherwise.
bool CopyOwnershipAndMode(int fd, const struct stat& original) {
    if (fchown(fd, original.st_uid, original.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), original.st_gid) != 0) {
        // Neither is permitted: owner and group stay the writer's.
    }
    return fchmod(fd, original.st_mode & 07777) == 0;
}

// Makes sure the file system holds room for `size` bytes before anything
// is overwritten. A file system without the call is written unreserved.
bool ReserveRoom(int fd, off_t size) {
    if (size == 0) {
        return true;
    }
    return RetryOnInterrupt([&] { return fallocate(fd, 0, 0, size); }) == 0 || errno == EOPNOTSUPP ||
           errno == ENOSYS;
}

// The old way, for a directory that takes no new file (forbidden, or out
// of inodes), and for devices and pipes: rewrite the file itself. Not
// atomic, but the text is produced whole once (which is where a writer
// refuses) and the room for it reserved before the first byte is
// overwritten, so that a full disk or a file-size limit leaves the old file
// as it was; the old tail is cut off only after the new text is written.
bool RewriteInPlace(FileText& text, const std::string& target, bool regularFile) {
    off_t size = 0;
    if (!text.size(size)) {
        return false;
    }
    FileDescriptor file(RetryOnInterrupt([&] { return ::open(target.c_str(), O_WRONLY | O_CLOEXEC); }));
    if (!file.valid()) {
        return false;
    }
    if (regularFile && !ReserveRoom(file.get(), size)) {
        return false;
    }
    if (!text.writeTo(file.get())) {
        return false;
    }
    if (regularFile && ftruncate(file.get(), size) != 0) {
        return false;
    }
    // Devices and pipes have nothing to sync and say so with EINVAL.
    if (!Sync(file.get()) && (regularFile || errno != EINVAL)) {
        return false;
    }
    return file.close();
}

// The rename is atomic: a reader, or the file system after a crash, sees
// the old file or the new one. The directory is not synced as well; that
// would only make the new version durable sooner, at the price of a second
// journal commit on every save.
bool ReplaceResolved(FileText& text, const std::string& target) {
    struct stat original;
    const bool exists = stat(target.c_str(), &original) == 0;
    if (!exists && errno != ENOENT) {
        return false;
    }
    if (exists && !MayWrite(target)) {
        return false;
    }
    if (exists && !S_ISREG(original.st_mode)) {
        // A device or pipe cannot be replaced by renaming; write to it.
        return RewriteInPlace(text, target, false);
    }
    TempFile temp;
    // Private until it holds the old file's owner and mode: the text may be
    // a secret that the old file kept from other users.
    if (!temp.create(target, exists ? 0600 : 0666)) {
        return exists && RewriteInPlace(text, target, true);
    }
    if (exists && !CopyOwnershipAndMode(temp.fd().get(), original)) {
        return false;
    }
    if (!text.writeTo(temp.fd().get()) || !Sync(temp.fd().get()) || !temp.fd().close()) {
        return false;
    }
    return temp.renameOver(target);
}

}  // namespace

bool BytesText::size(off_t& bytes) {
    bytes = static_cast<off_t>(bytes_.size());
    return true;
}

bool BytesText::writeTo(int fd) {
    return WriteAll(fd, bytes_.data(), bytes_.size());
}

bool ReplaceFile(const char* path, FileText& text) {
    std::string target;
    if (path == nullptr || *path == '\0' || !ResolveLinks(path, target)) {
        return false;
    }
    return ReplaceResolved(text, target);
}

}  // namespace sys
}  // namespace KOVAUtils
