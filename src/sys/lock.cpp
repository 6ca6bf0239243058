// SPDX-License-Identifier: Apache-2.0
#include "lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "deadline.h"
#include "io.h"
#include "link.h"
#include "retry.h"

namespace KOVAUtils {
namespace sys {

// What a lock file of one file is judged and made by.
struct LockRules {
    struct stat file = {};       // the target's status; a missing target's: the directory's
    struct stat directory = {};  // the target's directory's
    bool exists = false;         // the target exists
    bool sticky = false;         // the directory is sticky
    uid_t owner = 0;             // the target's owner; a missing one's: the caller, who makes it
};

namespace {

// Rounds of opening again after another editor made the lock file at the
// same moment, and of taking the lock again after its file lost its name
// (more while the wait lasts).
constexpr int kRounds = 16;

// The longest file name (NAME_MAX), and how much of a target's name a
// hashed lock file name keeps: "." + 232 bytes + "." + 16 + ".lock".
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kKeptOfLongName = 232;

// The wait of a lock: none for 0 or less, else at least a millisecond; one
// longer than a deadline can count is no limit.
Deadline WaitLimit(double seconds) {
    if (!(seconds > 0)) {
        return Deadline::expired();
    }
    const double ms = seconds * 1000 + 1;
    return ms < 4e9 ? Deadline::after(static_cast<unsigned int>(ms)) : Deadline();
}

// 64-bit FNV-1a.
uint64_t NameHash(const std::string& name) {
    uint64_t hash = 14695981039346656037ULL;
    for (const char byte : name) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// The most that a lock file of group `group` may grant: read and write to
// its owner, and to each class of users that may write the file or, in a
// directory that is not sticky, replace it by writing the directory (which
// is as much). Nobody else can open it, even to read, so nobody else can
// take a lock on it, shared or exclusive.
mode_t Allowed(const LockRules& rules, gid_t group) {
    const struct stat& file = rules.file;
    const struct stat& directory = rules.directory;
    const bool byFile = rules.exists;
    const bool byDirectory = !rules.sticky;
    mode_t bits = 0600;
    if ((byFile && (file.st_mode & S_IWGRP) != 0 && file.st_gid == group) ||
        (byDirectory && (directory.st_mode & S_IWGRP) != 0 && directory.st_gid == group)) {
        bits |= 0060;
    }
    if ((byFile && (file.st_mode & S_IWOTH) != 0) ||
        (byDirectory && (directory.st_mode & S_IWOTH) != 0)) {
        bits |= 0006;
    }
    return bits;
}

// The rules of the lock file of `target`. False with errno when its
// directory cannot be looked at.
bool RulesFor(const WriteTarget& target, LockRules& rules) {
    if (fstat(target.directory.get(), &rules.directory) != 0) {
        return false;
    }
    rules.exists = target.exists;
    rules.file = target.exists ? target.info : rules.directory;
    rules.sticky = (rules.directory.st_mode & S_ISVTX) != 0;
    rules.owner = target.exists ? target.info.st_uid : geteuid();
    return true;
}

// In a sticky directory anyone may make a name, but only these users'
// files are trusted there: root, the target's owner and the directory's.
bool TrustedOwner(const LockRules& rules, uid_t uid) {
    return uid == 0 || uid == rules.owner || uid == rules.directory.st_uid;
}

// Why a file found under the lock file's name is not one to use, if it is
// not. Whoever may write a directory that is not sticky may replace the
// target too, so there the file's owner is no reason.
LockRefusal::Reason Judge(const struct stat& found, const LockRules& rules) {
    using Reason = LockRefusal::Reason;
    if (!S_ISREG(found.st_mode)) {
        return Reason::kNotARegularFile;
    }
    if (found.st_nlink != 1) {
        return Reason::kOtherNames;
    }
    if (found.st_size != 0) {
        return Reason::kNotEmpty;
    }
    if (rules.sticky && !TrustedOwner(rules, found.st_uid)) {
        return Reason::kForeignOwner;
    }
    if ((found.st_mode & 07777 & ~Allowed(rules, found.st_gid)) != 0) {
        return Reason::kTooOpen;
    }
    return Reason::kNone;
}

// Opens what `name` holds for reading and writing (which the lock needs),
// never through a link, never waiting for a FIFO, never as the controlling
// terminal.
FileDescriptor OpenFound(int directory, const std::string& name, struct stat& info) {
    FileDescriptor fd(RetryOnInterrupt([&] {
        return ::openat(directory, name.c_str(),
                        O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (fd.valid() && fstat(fd.get(), &info) != 0) {
        fd.reset();
    }
    return fd;
}

// Gives a new lock file its owner, group and mode: the target's owner and
// group where the caller may give them (root), else the target's group (a
// missing target: the directory's) where the caller is in it; then what
// Allowed() grants for the group it has.
bool Settle(int fd, const LockRules& rules, struct stat& info) {
    const struct stat& like = rules.file;
    if ((!rules.exists || fchown(fd, like.st_uid, like.st_gid) != 0) &&
        fchown(fd, static_cast<uid_t>(-1), like.st_gid) != 0) {
        // Neither is permitted: the group stays the caller's.
    }
    return fstat(fd, &info) == 0 && fchmod(fd, Allowed(rules, info.st_gid)) == 0 &&
           fstat(fd, &info) == 0;
}

// Takes the temporary name away again, only while it still holds the file
// made (status `made`): a name someone else has put there stays.
void RemoveTemporary(int directory, const std::string& temporary, const struct stat& made) {
    if (!temporary.empty() && StillNamed(directory, temporary, made)) {
        unlinkat(directory, temporary.c_str(), 0);
    }
}

// Gives the settled file `fd` (status `made`) the name `name`: by a link of
// the unnamed file, or by a rename of its `temporary` name that replaces
// nothing (or, where the file system has no such rename, a link and the
// temporary name removed: for that moment the file has two names).
bool Name(int fd, int directory, const std::string& temporary, const std::string& name,
          const struct stat& made) {
    if (temporary.empty()) {
        return LinkDescriptor(fd, directory, name);
    }
    const char* const from = temporary.c_str();
    if (renameat2(directory, from, directory, name.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    const bool linked = errno == EINVAL && linkat(directory, from, directory, name.c_str(), 0) == 0;
    const int error = errno;
    RemoveTemporary(directory, temporary, made);
    errno = error;
    return linked;
}

// A new lock file under `name`, settled and synced before it has that
// name: made without a name (O_TMPFILE); where the file system cannot,
// made private (0600: only the caller may open it) under a random name.
// Invalid with errno (EEXIST: another editor made one just now).
FileDescriptor MakeLockFile(int directory, const std::string& name, const LockRules& rules,
                            struct stat& info) {
    std::string temporary;
    FileDescriptor fd(RetryOnInterrupt([&] {
        return ::openat(directory, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    }));
    if (!fd.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        temporary = TemporaryName(name);
        fd.reset(RetryOnInterrupt([&] {
            return ::openat(directory, temporary.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        }));
    }
    if (!fd.valid() || fstat(fd.get(), &info) != 0) {
        return FileDescriptor();  // a temporary name that cannot be looked at stays
    }
    // Synced before it is named: after a crash the name holds the settled
    // file or nothing, never a file whose owner or mode was lost.
    if (!Settle(fd.get(), rules, info) || !Sync(fd.get())) {
        const int error = errno;
        RemoveTemporary(directory, temporary, info);
        errno = error;
        return FileDescriptor();
    }
    if (!Name(fd.get(), directory, temporary, name, info) || fstat(fd.get(), &info) != 0) {
        return FileDescriptor();
    }
    return fd;
}

// Waits for the lock on `fd`. Short pauses at first (milliseconds), since
// most holders are quick; longer ones later, so that many waiters do not
// keep the machine busy.
LockResult WaitForLock(int fd, const Deadline& deadline) {
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int pause = 1;
    for (;;) {
        if (RetryOnInterrupt([&] {
                return fcntl(fd, F_OFD_SETLK, &whole);
            }) == 0) {
            return LockResult::kLocked;
        }
        if (errno != EAGAIN && errno != EACCES) {
            return LockResult::kFailed;
        }
        if (deadline.passed()) {
            return LockResult::kTimedOut;
        }
        PauseBefore(deadline, static_cast<unsigned>(pause) * 1000);
        pause = pause * 2 < 20 ? pause * 2 : 20;
    }
}

}  // namespace

std::string LockFileName(const std::string& name) {
    if (name.size() + 6 <= kNameMax) {
        return "." + name + ".lock";
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hash(16, '0');
    uint64_t value = NameHash(name);
    for (std::size_t i = hash.size(); i-- > 0; value >>= 4) {
        hash[i] = kHex[value & 15];
    }
    return "." + name.substr(0, kKeptOfLongName) + "." + hash + ".lock";
}

LockResult EditLock::take(const WriteTarget& target, double waitSeconds) {
    release();
    refusal_ = LockRefusal();
    if (target.exists && !S_ISREG(target.info.st_mode)) {
        state_ = State::kNothingToLock;
        return LockResult::kLocked;
    }
    if (!MayWrite(target)) {
        // Its edit can never replace the file: it holds nothing, so that
        // it delays nobody, and holds() says why.
        notWriter_ = errno;
        state_ = State::kNotAWriter;
        return LockResult::kLocked;
    }
    LockRules rules;
    directory_ = target.directory.get();
    if (!RulesFor(target, rules)) {
        return LockResult::kFailed;
    }
    name_ = LockFileName(target.name);
    refusal_.name = name_;
    refusal_.sticky = rules.sticky;
    refusal_.writers = Allowed(rules, rules.file.st_gid);
    const Deadline deadline = WaitLimit(waitSeconds);
    for (int round = 0; round < kRounds || !deadline.passed(); ++round) {
        const LockResult opened = openOrMake(rules);
        if (opened != LockResult::kLocked) {
            return opened;
        }
        const LockResult locked = WaitForLock(fd_.get(), deadline);
        if (locked == LockResult::kLocked && StillNamed(directory_, name_, info_)) {
            state_ = State::kHeld;
            return locked;
        }
        fd_.reset();
        if (locked != LockResult::kLocked) {
            return locked;
        }
        // Removed or renamed while it was waited for: the lock is the file
        // that holds the name now.
    }
    return LockResult::kTimedOut;
}

// Opens the lock file there (fd_, info_), or makes it when there is none.
LockResult EditLock::openOrMake(const LockRules& rules) {
    for (int round = 0; round < kRounds; ++round) {
        fd_ = OpenFound(directory_, name_, info_);
        if (fd_.valid() && info_.st_nlink == 0) {
            fd_.reset();  // removed just as it was opened
            continue;
        }
        if (fd_.valid()) {
            refusal_.found = info_;
            refusal_.writers = Allowed(rules, info_.st_gid);
            return refuse(Judge(info_, rules));
        }
        if (errno != ENOENT) {
            return refuseUnopened();
        }
        // Where only some users' lock files are trusted, nobody else makes one.
        if (rules.sticky && !TrustedOwner(rules, geteuid())) {
            return refuse(LockRefusal::Reason::kMissing);
        }
        fd_ = MakeLockFile(directory_, name_, rules, info_);
        if (fd_.valid()) {
            return LockResult::kLocked;
        }
        if (errno == EACCES || errno == EPERM) {
            return refuse(LockRefusal::Reason::kMissing);
        }
        if (errno != EEXIST) {
            return LockResult::kFailed;
        }
    }
    errno = ESTALE;
    return LockResult::kFailed;
}

// kLocked for no reason; else the refusal, the file let go.
LockResult EditLock::refuse(LockRefusal::Reason reason) {
    if (reason == LockRefusal::Reason::kNone) {
        return LockResult::kLocked;
    }
    fd_.reset();
    refusal_.reason = reason;
    return LockResult::kRefused;
}

// Why the lock file could not be opened (errno): one the caller may not
// open, or one that is no regular file (a link, socket or directory), is
// refused; anything else is a failure.
LockResult EditLock::refuseUnopened() {
    const int error = errno;
    const bool notAdmitted = error == EACCES;
    if (!notAdmitted && error != ELOOP && error != ENXIO && error != EISDIR) {
        return LockResult::kFailed;
    }
    if (fstatat(directory_, name_.c_str(), &refusal_.found, AT_SYMLINK_NOFOLLOW) != 0) {
        errno = error;
        return LockResult::kFailed;
    }
    return refuse(notAdmitted ? LockRefusal::Reason::kNotAdmitted
                              : LockRefusal::Reason::kNotARegularFile);
}

bool EditLock::holds() const {
    switch (state_) {
    case State::kHeld:
        if (StillNamed(directory_, name_, info_)) {
            return true;
        }
        errno = ESTALE;
        return false;
    case State::kNothingToLock:
        return true;
    case State::kNotAWriter:
        errno = notWriter_;
        return false;
    case State::kNone:
        break;
    }
    errno = EINVAL;
    return false;
}

void EditLock::release() {
    state_ = State::kNone;
    fd_.reset();
}

}  // namespace sys
}  // namespace KOVAUtils
