// SPDX-License-Identifier: Apache-2.0
// The lock that edits of one file take to exclude each other.
#ifndef KOVAUTILS_SRC_SYS_LOCK_H
#define KOVAUTILS_SRC_SYS_LOCK_H

#include <sys/stat.h>

#include <string>

#include "fd.h"
#include "replace.h"
#include "resolve.h"

namespace KOVAUtils {
namespace sys {

enum class LockResult {
    kLocked,    // held, or nothing to hold (see EditLock::take)
    kTimedOut,  // another holder kept the lock for the whole wait
    kRefused,   // the lock file there is not one to use, or none can be made: refusal() says why
    kFailed,    // errno says why
};

// Why the lock of a file was refused to a caller that may write the file.
struct LockRefusal {
    enum class Reason {
        kNone,
        kNotARegularFile,  // `found` is a link, FIFO, device, socket or directory
        kOtherNames,       // the file there has more than one name (hard links)
        kNotEmpty,         // the file there holds data: no lock file ever does
        kForeignOwner,     // sticky directory: owned by neither root, the file's owner
                           // nor the directory's owner
        kTooOpen,          // grants more than `writers` (to users who may not write the file)
        kNotAdmitted,      // the caller may not open it for reading and writing
        kMissing,          // none there, and the caller may not make one
    };
    Reason reason = Reason::kNone;
    std::string name;        // the lock file's name in the file's directory
    struct stat found = {};  // what the name holds (all reasons but kMissing)
    mode_t writers = 0;      // the most that the lock file may grant, for its group
    bool sticky = false;     // the directory is sticky
};

struct LockRules;

// The name of the lock file of the file `name` in the same directory:
// ".NAME.lock"; a name too long for that (past NAME_MAX) gives the first
// 232 bytes of NAME, '.', a 64-bit FNV-1a hash of the whole name in 16 hex
// digits and ".lock", so that distinct names have distinct lock files (a
// collision would only make two files share one lock). Every editor of the
// file must make the same name: this rule is part of the lock's protocol.
std::string LockFileName(const std::string& name);

// The lock of one file, as include/kovautils/conf.h states it for
// ConfFileEdit: an open file description lock (F_OFD_SETLK, F_WRLCK, so
// on a descriptor open for writing) on the lock file LockFileName() in the
// file's directory. The lock file is opened without following a link,
// never blocking and never as a terminal, and used only as it is: a file
// that is no lock file to trust fails at once (kRefused), and nothing the
// lock finds is ever changed, removed or written. One it makes gets its
// owner, group and mode before it has a name (O_TMPFILE, then linkat), and
// stays: it is never removed, so that no removal can race a holder. The
// kernel lets the lock go when its holder ends, however it ends.
class EditLock final : public ReplaceCondition {
public:
    EditLock() = default;
    ~EditLock() { release(); }
    EditLock(const EditLock&) = delete;
    EditLock& operator=(const EditLock&) = delete;

    // Takes the lock of `target`, waiting at most `waitSeconds` (0 or less:
    // one try; any finite number is a wait that ends). kLocked without a
    // lock for a target that is no regular file (a device or FIFO is never
    // replaced) and for a caller that may not write the target (its edit
    // can never replace it: holds() says no). kRefused, at once, with
    // refusal() telling why, for a lock file that is not one to trust or
    // does not let the caller in, and when there is none and the caller may
    // not make one. kTimedOut too when the lock file kept losing its name
    // for the whole wait. kFailed with errno otherwise.
    LockResult take(const WriteTarget& target, double waitSeconds);

    const LockRefusal& refusal() const { return refusal_; }

    // Whether the edit may still replace its file: the lock is held and the
    // lock file still holds its name (else ESTALE: someone removed or
    // renamed it, so another editor may hold a new one), or there was
    // nothing to lock. False with EACCES when take() held nothing because
    // the caller may not write the file, and with EINVAL before take().
    bool holds() const override;

    // Lets go (the lock file stays). Done by the destructor.
    void release();

private:
    enum class State { kNone, kHeld, kNothingToLock, kNotAWriter };

    LockResult openOrMake(const LockRules& rules);
    LockResult refuse(LockRefusal::Reason reason);
    LockResult refuseUnopened();

    State state_ = State::kNone;
    int notWriter_ = 0;   // why the caller may not write the file (kNotAWriter)
    int directory_ = -1;  // the target's, held by the caller's WriteTarget
    std::string name_;    // the lock file's name
    FileDescriptor fd_;
    struct stat info_ = {};  // the lock file's
    LockRefusal refusal_;
};

}  // namespace sys
}  // namespace KOVAUtils

#endif
