// SPDX-License-Identifier: Apache-2.0
#include "replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fd.h"
#include "io.h"
#include "resolve.h"
#include "retry.h"
#include "sigpipe.h"

namespace KOVAUtils {
namespace sys {
namespace {

// Tries at a fresh temporary name when another process holds the last one.
constexpr int kTempNameTries = 64;

std::string RandomSuffix() {
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const unsigned long mix =
            static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 20);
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

// A hidden file beside the target, in the directory that was checked, that
// is closed and removed again however the replacement ends, unless it was
// renamed over the target.
class TempFile {
public:
    explicit TempFile(const WriteTarget& target) : target_(target) {}
    ~TempFile() {
        fd_.reset();
        if (!name_.empty()) {
            unlinkat(target_.directory.get(), name_.c_str(), 0);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates the file empty, with `mode` masked by the umask. False, with
    // errno set, when the directory takes no new file.
    bool create(mode_t mode) {
        // Cut a long name so that the temporary name stays within NAME_MAX.
        const std::string base = target_.name.substr(0, 200);
        for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
            const std::string name = "." + base + ".tmp-" + RandomSuffix();
            fd_.reset(RetryOnInterrupt([&] {
                return ::openat(target_.directory.get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            }));
            if (fd_.valid()) {
                name_ = name;
                return true;
            }
            if (errno != EEXIST) {
                break;
            }
        }
        return false;
    }

    FileDescriptor& fd() { return fd_; }

    // Whatever the name has come to mean since it was checked, the rename
    // only replaces that name in that directory: a link put there meanwhile
    // is replaced, never followed.
    bool renameOver() {
        const int directory = target_.directory.get();
        if (renameat(directory, name_.c_str(), directory, target_.name.c_str()) != 0) {
            return false;
        }
        name_.clear();
        return true;
    }

private:
    const WriteTarget& target_;
    FileDescriptor fd_;
    std::string name_;
};

// Whether an open of the existing file for writing would be allowed, judged
// with the effective IDs as open judges it. A rename needs only the
// directory's permission, so without this a read-only or foreign file in a
// writable directory would be replaced.
bool MayWrite(const WriteTarget& target) {
    return faccessat(target.directory.get(), target.name.c_str(), W_OK,
                     AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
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
    return RetryOnInterrupt([&] {
               return fallocate(fd, 0, 0, size);
           }) == 0 ||
           errno == EOPNOTSUPP || errno == ENOSYS;
}

// Opens the checked file for writing by its name in the checked directory,
// and only if it is still that file: never through a link, never blocking
// (a FIFO without a reader fails at once with ENXIO), never as a
// controlling terminal. Writes to it then block as usual.
FileDescriptor OpenCheckedFile(const WriteTarget& target) {
    FileDescriptor file(RetryOnInterrupt([&] {
        return ::openat(target.directory.get(), target.name.c_str(),
                        O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    struct stat opened;
    if (!file.valid() || fstat(file.get(), &opened) != 0) {
        return FileDescriptor();
    }
    if (opened.st_dev != target.info.st_dev || opened.st_ino != target.info.st_ino ||
        (opened.st_mode & S_IFMT) != (target.info.st_mode & S_IFMT)) {
        errno = ESTALE;
        return FileDescriptor();
    }
    if (!SetNonBlocking(file.get(), false)) {
        return FileDescriptor();
    }
    return file;
}

// The old way, for a directory that takes no new file (forbidden, or out
// of inodes), and for character devices and FIFOs: rewrite the file
// itself. Not atomic, but the text is produced whole once (which is where
// a writer refuses) and the room for it reserved before the first byte is
// overwritten, so that a full disk or a file-size limit leaves the old file
// as it was; the old tail is cut off only after the new text is written.
bool RewriteInPlace(FileText& text, const WriteTarget& target) {
    const bool regularFile = S_ISREG(target.info.st_mode);
    off_t size = 0;
    if (!text.size(size)) {
        return false;
    }
    FileDescriptor file = OpenCheckedFile(target);
    if (!file.valid()) {
        return false;
    }
    if (regularFile && !ReserveRoom(file.get(), size)) {
        return false;
    }
    // A FIFO whose reader goes away fails the save; the broken pipe must
    // not reach the caller as a signal that ends it.
    SigpipeSuppression quietPipe;
    if (!text.writeTo(file.get())) {
        if (errno == EPIPE) {
            quietPipe.brokenPipe();
        }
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

// What a save may write in place: a character device (such as /dev/null)
// or a FIFO, which a rename would only replace. A block device holds a file
// system or a disk, never a configuration file; a socket and a directory
// take no text.
bool WritableInPlace(mode_t mode) {
    return S_ISCHR(mode) || S_ISFIFO(mode);
}

// The rename is atomic: a reader, or the file system after a crash, sees
// the old file or the new one. The directory is not synced as well; that
// would only make the new version durable sooner, at the price of a second
// journal commit on every save.
bool ReplaceTarget(FileText& text, const WriteTarget& target) {
    if (target.exists && !S_ISREG(target.info.st_mode)) {
        if (!WritableInPlace(target.info.st_mode)) {
            errno = S_ISDIR(target.info.st_mode) ? EISDIR : EINVAL;
            return false;
        }
        return RewriteInPlace(text, target);
    }
    if (target.exists && !MayWrite(target)) {
        return false;
    }
    TempFile temp(target);
    // Private until it holds the old file's owner and mode: the text may be
    // a secret that the old file kept from other users.
    if (!temp.create(target.exists ? 0600 : 0666)) {
        return target.exists && RewriteInPlace(text, target);
    }
    if (target.exists && !CopyOwnershipAndMode(temp.fd().get(), target.info)) {
        return false;
    }
    if (!text.writeTo(temp.fd().get()) || !Sync(temp.fd().get()) || !temp.fd().close()) {
        return false;
    }
    return temp.renameOver();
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
    WriteTarget target;
    return ResolveForWriting(path, target) && ReplaceTarget(text, target);
}

}  // namespace sys
}  // namespace KOVAUtils
