// SPDX-License-Identifier: Apache-2.0
#include "replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "attributes.h"
#include "fd.h"
#include "io.h"
#include "link.h"
#include "resolve.h"
#include "retry.h"
#include "sigpipe.h"

namespace KOVAUtils {
namespace sys {
namespace {

// Tries at a fresh temporary name when another process holds the last one.
constexpr int kTempNameTries = 64;

// The target's name still names the file that was checked (not following
// a link), so replacing it replaces that file. ESTALE when it does not.
bool StillTheFile(const WriteTarget& target) {
    if (StillNamed(target.directory.get(), target.name, target.info)) {
        return true;
    }
    errno = ESTALE;
    return false;
}

// The new file, made in the directory that was checked. Where the file
// system allows it, it has no name at all (O_TMPFILE) until it is complete,
// so a process killed half way leaves nothing; elsewhere it is a hidden
// file beside the target. Whatever name it was given is removed again
// however the replacement ends, unless it was renamed over the target, and
// only while the name is still this file.
class TempFile {
public:
    explicit TempFile(const WriteTarget& target) : target_(target) {}
    ~TempFile() {
        fd_.reset();
        removeName();
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates the file empty, with `mode` masked by the umask. False, with
    // errno set, when the directory takes no new file.
    bool create(mode_t mode) {
        const int directory = target_.directory.get();
        fd_.reset(RetryOnInterrupt([&] {
            return ::openat(directory, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
        }));
        if (!fd_.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            createNamed(mode);
        }
        return fd_.valid() && fstat(fd_.get(), &made_) == 0;
    }

    FileDescriptor& fd() { return fd_; }

    // Puts the complete file in place of the target, which must still be
    // the file that was checked (or still be missing): else ESTALE, and
    // nothing is replaced. Whatever the name has come to mean since it was
    // checked, only that name in that directory is replaced: a link put
    // there meanwhile is replaced, never followed.
    bool putInPlace() {
        if (!target_.exists) {
            return createTarget();
        }
        if (!StillTheFile(target_) || (name_.empty() && !linkAsHidden())) {
            return false;
        }
        const int directory = target_.directory.get();
        if (renameat(directory, name_.c_str(), directory, target_.name.c_str()) != 0) {
            return false;
        }
        name_.clear();
        return true;
    }

    // Takes the temporary name away again, so that a fallback can go on.
    void discard() {
        fd_.reset();
        removeName();
    }

private:
    void createNamed(mode_t mode) {
        for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
            const std::string name = TemporaryName(target_.name);
            fd_.reset(RetryOnInterrupt([&] {
                return ::openat(target_.directory.get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                mode);
            }));
            if (fd_.valid()) {
                name_ = name;
                return;
            }
            if (errno != EEXIST) {
                return;
            }
        }
    }

    bool linkAsHidden() {
        for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
            const std::string name = TemporaryName(target_.name);
            if (LinkDescriptor(fd_.get(), target_.directory.get(), name)) {
                name_ = name;
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        return false;
    }

    // A missing target is made only while the name is still free.
    bool createTarget() {
        const int directory = target_.directory.get();
        if (name_.empty()) {
            if (LinkDescriptor(fd_.get(), directory, target_.name)) {
                return true;
            }
        } else if (renameat2(directory, name_.c_str(), directory, target_.name.c_str(),
                             RENAME_NOREPLACE) == 0 ||
                   (errno == EINVAL && stillMissing() &&
                    renameat(directory, name_.c_str(), directory, target_.name.c_str()) == 0)) {
            name_.clear();
            return true;
        }
        if (errno == EEXIST) {
            errno = ESTALE;
        }
        return false;
    }

    // For a file system without RENAME_NOREPLACE: checked just before.
    bool stillMissing() const {
        struct stat named;
        if (fstatat(target_.directory.get(), target_.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) ==
                0 ||
            errno != ENOENT) {
            errno = EEXIST;
            return false;
        }
        return true;
    }

    void removeName() {
        if (!name_.empty() && StillNamed(target_.directory.get(), name_, made_)) {
            unlinkat(target_.directory.get(), name_.c_str(), 0);
        }
        name_.clear();
    }

    const WriteTarget& target_;
    FileDescriptor fd_;
    std::string name_;  // empty while the file has no name
    struct stat made_ = {};
};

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

// Opens the checked file for writing (OpenTarget), and only if it is still
// that file: else ESTALE.
FileDescriptor OpenCheckedFile(const WriteTarget& target, struct stat& opened) {
    FileDescriptor file = OpenTarget(target, O_WRONLY, opened);
    if (file.valid() && (!SameFile(opened, target.info) ||
                         (opened.st_mode & S_IFMT) != (target.info.st_mode & S_IFMT))) {
        file.reset();
        errno = ESTALE;
    }
    return file;
}

// The old way, for a directory that takes no new file (forbidden, or out
// of inodes), and for character devices and FIFOs: rewrite the file
// itself. Not atomic, but the text is produced whole once (which is where
// a writer refuses) and the room for it reserved before the first byte is
// overwritten, so that a full disk or a file-size limit leaves the old file
// as it was; the old tail is cut off only after the new text is written.
// A file with other names is refused (EMLINK): rewritten, they would all
// change, where a replacement leaves them the old text.
bool RewriteInPlace(FileText& text, const WriteTarget& target, const ReplaceCondition* condition) {
    const bool regularFile = S_ISREG(target.info.st_mode);
    off_t size = 0;
    if (!text.size(size)) {
        return false;
    }
    struct stat opened;
    FileDescriptor file = OpenCheckedFile(target, opened);
    if (!file.valid()) {
        return false;
    }
    if (regularFile && opened.st_nlink > 1) {
        errno = EMLINK;
        return false;
    }
    if (condition != nullptr && !condition->holds()) {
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

// What a save may write in place: a character device (such as /dev/null)
// or a FIFO, which a rename would only replace. A block device holds a file
// system or a disk, never a configuration file; a socket and a directory
// take no text.
bool WritableInPlace(mode_t mode) {
    return S_ISCHR(mode) || S_ISFIFO(mode);
}

// The directory of the target, opened again so that it can be synced (the
// walk's O_PATH descriptor cannot be: fsync refuses it): the rename is
// durable only once the directory is. Opened before anything is written,
// so that a directory that cannot be synced changes nothing.
FileDescriptor OpenDirectoryForSync(const WriteTarget& target) {
    return FileDescriptor(RetryOnInterrupt([&] {
        return ::openat(target.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }));
}

// The new file takes the old one's owner, group, mode and extended
// attributes before it holds the text.
bool CarryOver(const WriteTarget& target, int fd, std::string* failedAttribute) {
    std::string failed;
    if (!CopyOwnershipAndMode(fd, target.info)) {
        return false;
    }
    if (!CopyExtendedAttributes(target, fd, failed)) {
        if (failedAttribute != nullptr) {
            *failedAttribute = failed;
        }
        return false;
    }
    return true;
}

// Writes the text into a new file and puts it in place of the target: the
// file is fsynced before the rename and the directory after it, so that
// once this returns true the new text and its name are on stable storage;
// a crash before sees the old file or the new one (the rename is atomic).
bool ReplaceByNewFile(const WriteTarget& target, FileText& text, std::string* failedAttribute,
                      const ReplaceCondition* condition) {
    const FileDescriptor directory = OpenDirectoryForSync(target);
    if (!directory.valid()) {
        return false;
    }
    TempFile temp(target);
    // Private until it holds the old file's owner and mode: the text may be
    // a secret that the old file kept from other users.
    if (!temp.create(target.exists ? 0600 : 0666)) {
        return target.exists && RewriteInPlace(text, target, condition);
    }
    if (target.exists && !CarryOver(target, temp.fd().get(), failedAttribute)) {
        return false;
    }
    if (!text.writeTo(temp.fd().get()) || !Sync(temp.fd().get())) {
        return false;
    }
    if (condition != nullptr && !condition->holds()) {
        return false;
    }
    if (temp.putInPlace()) {
        return Sync(directory.get());
    }
    // In a sticky directory, another user's file may be written but not
    // replaced: it is rewritten in place, as when no new file can be made.
    if (errno == EPERM && target.exists) {
        temp.discard();
        return RewriteInPlace(text, target, condition);
    }
    return false;
}

}  // namespace

bool ReplaceResolved(const WriteTarget& target, FileText& text, std::string* failedAttribute,
                     const ReplaceCondition* condition) {
    // A reader of a FIFO that goes away, or a file-size limit, fails the
    // save; neither may reach the caller as a signal that ends it.
    WriteSignalSuppression quiet;
    bool replaced;
    if (target.exists && !S_ISREG(target.info.st_mode)) {
        if (!WritableInPlace(target.info.st_mode)) {
            errno = S_ISDIR(target.info.st_mode) ? EISDIR : EINVAL;
            return false;
        }
        replaced = RewriteInPlace(text, target, condition);
    } else if (target.exists && !MayWrite(target)) {
        // A rename needs only the directory's permission: without this, a
        // read-only or foreign file in a writable directory would be replaced.
        return false;
    } else {
        replaced = ReplaceByNewFile(target, text, failedAttribute, condition);
    }
    if (!replaced) {
        quiet.failed(errno);
    }
    return replaced;
}

bool BytesText::size(off_t& bytes) {
    bytes = static_cast<off_t>(bytes_.size());
    return true;
}

bool BytesText::writeTo(int fd) {
    return WriteAll(fd, bytes_.data(), bytes_.size());
}

bool ReplaceFile(const char* path, FileText& text) {
    WriteTarget target;
    return ResolveForWriting(path, target) && ReplaceResolved(target, text);
}

}  // namespace sys
}  // namespace KOVAUtils
