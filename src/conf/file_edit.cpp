// SPDX-License-Identifier: Apache-2.0
// ConfFileEdit: a locked edit of one file, on sys::FileEdit (one
// resolution, the edit lock, the replace of exactly the file read), with
// the store loaded from the text read and written back as its edit.
#include "diagnose.h"
#include "layout.h"
#include "update.h"

#include "sys/edit.h"
#include "sys/replace.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace KOVAUtils {

namespace {

// For findings worded in this file; an error of 0 marks those that come from a rule or a wait and
// not from a failed system call.
ConfDiagnostic Failure(ConfDiagnostic::Kind kind, int error, const std::string& message) {
    ConfDiagnostic found;
    found.kind = kind;
    found.error = error;
    found.message = message;
    return found;
}

// What a file is, in a few words.
std::string Kind(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    return "a file";
}

std::string Mode(mode_t mode) {
    // The mask leaves at most four octal digits, so with the NUL five bytes are used: a mode of
    // 0100644 is written as "0644".
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why the edit lock was refused, naming what was found and what it should be.
ConfDiagnostic LockRefused(const sys::LockRefusal& refusal) {
    using Reason = sys::LockRefusal::Reason;
    const std::string lockFile = "the lock file " + refusal.name + " beside the file";
    // Handled before the rest because there is no file whose type, owner and mode could be
    // described. The sticky bit of the directory decides who is named as able to make the lock
    // file.
    if (refusal.reason == Reason::kMissing) {
        return Failure(ConfDiagnostic::kLockRefused, 0,
                       "cannot edit: " + lockFile + " is missing and this user may not make it; " +
                           (refusal.sticky ? "in a sticky directory it is made by the first edit "
                                             "by root, the file's owner or the directory's owner"
                                           : "it is made by the first edit by a user who may "
                                             "write the directory"));
    }
    const struct stat& found = refusal.found;
    std::string why;
    switch (refusal.reason) {
    case Reason::kOtherNames:
        why = "it has " + std::to_string(found.st_nlink) + " names (hard links)";
        break;
    case Reason::kNotEmpty:
        why = "it is not empty, as a lock file is";
        break;
    case Reason::kForeignOwner:
        why =
            "in a sticky directory only a lock file of root, the file's owner or the "
            "directory's owner is used";
        break;
    case Reason::kTooOpen:
        why = "it lets in users who may not write the file (at most " + Mode(refusal.writers) +
              " with its group)";
        break;
    case Reason::kNotAdmitted:
        why = "this user may not open it for writing (the file's writers may, with mode " +
              Mode(refusal.writers) + ")";
        break;
    // Covers the reasons not listed above, for which the file type named in the message tells what
    // was found instead.
    default:
        why = "a lock file is an empty regular file";
        break;
    }
    return Failure(ConfDiagnostic::kLockRefused, 0,
                   "cannot edit: " + lockFile + " is " + Kind(found.st_mode) + " of uid " +
                       std::to_string(found.st_uid) + ", gid " + std::to_string(found.st_gid) +
                       ", mode " + Mode(found.st_mode) + ", not used: " + why +
                       "; it was left as it is");
}

}  // namespace

// One edit's state: begun holds from a lock gained in begin() until finish() or abandon(), and
// both commits refuse without it. The original text is kept beside the store because a commit
// works out its changes against it.
struct ConfFileEdit::State {
    sys::FileEdit file;
    ConfParser store;
    std::string original;
    bool begun = false;
    bool stream = false;

    // Replaces the file with `text` unless `unchanged` (a missing file is
    // made either way), and ends the edit either way (a refusal was judged
    // before).
    bool finish(sys::FileText& text, bool unchanged, ConfDiagnostic& error) {
        std::string attribute;
        // Cleared so that an errno left by an earlier call is not taken for the cause; a replace
        // that fails without setting one is reported as EIO.
        errno = 0;
        // An existing file with unchanged text is not written at all. A missing one is replaced
        // even when the text is unchanged, so committing an empty store still makes the file.
        if ((!unchanged || !file.exists()) && !file.replace(text, &attribute)) {
            // The finding is built before abandon(), as ending the edit may change errno.
            error = conf::NotSaved(errno != 0 ? errno : EIO, attribute);
            abandon();
            return false;
        }
        file.end();
        begun = false;
        error = ConfDiagnostic();
        return true;
    }

    // Ends the edit without a commit.
    void abandon() {
        file.end();
        begun = false;
    }
};

ConfFileEdit::ConfFileEdit() : state_(new State) {}

ConfFileEdit::~ConfFileEdit() {
    // An edit not committed by now is dropped: the lock is given up and the file is not written.
    state_->abandon();
    delete state_;
}

bool ConfFileEdit::begin(const char* path, double waitSeconds, bool create, ConfDiagnostic& error) {
    return begin(path, waitSeconds, create, error, nullptr);
}

bool ConfFileEdit::begin(const char* path, double waitSeconds, bool create, ConfDiagnostic& error,
                         std::vector<ConfDiagnostic>* warnings) {
    State& state = *state_;
    if (warnings != nullptr) {
        warnings->clear();
    }
    // An edit still open on this object ends first, without a commit, so its changes to the store
    // are lost. Begin may therefore be called again at any time, but not to resume an edit.
    state.abandon();
    state.original.clear();
    state.stream = false;
    ConfDiagnostic none;
    // Loading an empty text empties the store, so a begin that fails before the file's text is
    // loaded does not leave the sections of an earlier edit behind.
    state.store.loadFromText(std::string(), none);
    errno = 0;
    switch (state.file.begin(path, true, waitSeconds)) {
    case sys::LockResult::kLocked:
        break;
    case sys::LockResult::kTimedOut:
        error = Failure(ConfDiagnostic::kLockTimeout, 0,
                        "another edit held the file's lock for longer than was waited");
        return false;
    case sys::LockResult::kRefused:
        error = LockRefused(state.file.lockRefusal());
        state.file.end();
        return false;
    case sys::LockResult::kFailed:
        // A missing directory on the way: the file cannot be made there.
        error = create && errno == ENOENT ? conf::NotSaved(errno) : conf::CannotRead(errno);
        state.file.end();
        return false;
    }
    // Set as soon as the lock is held; each failure from here on goes through abandon(), which
    // gives the lock up and clears it again.
    state.begun = true;
    // A regular file's text, or a stream's; a device may never end.
    if (!state.file.read(state.original, true)) {
        error = conf::CannotRead(errno);
        state.abandon();
        return false;
    }
    if (!state.file.exists()) {
        // Made by commit, never before: a crash or an edit not committed
        // leaves no file.
        if (!create) {
            // ENOENT is passed outright, since the read before it succeeded and errno says nothing
            // about the missing file.
            error = conf::CannotRead(ENOENT);
            state.abandon();
            return false;
        }
    } else {
        // A stream can be read and its store used, but both commits refuse it with ESPIPE because
        // there is no file to replace.
        const mode_t mode = state.file.info().st_mode;
        state.stream = S_ISFIFO(mode) || S_ISSOCK(mode);
    }
    // For a missing file that may be created the original text is empty, so the edit starts from
    // an empty store. A text that does not load ends the edit, with the loader's finding in error.
    if (!state.store.loadFromText(state.original, error, warnings)) {
        state.abandon();
        return false;
    }
    return true;
}

ConfParser& ConfFileEdit::store() {
    return state_->store;
}

// The text as begin() read it. A commit does not refresh it, and the next begin() clears it, so a
// caller who needs it longer takes a copy.
const std::string& ConfFileEdit::originalText() const {
    return state_->original;
}

bool ConfFileEdit::isStream() const {
    return state_->stream;
}

bool ConfFileEdit::commit(ConfDiagnostic& error) {
    State& state = *state_;
    if (!state.begun || state.stream) {
        error = conf::NotSaved(state.begun ? ESPIPE : EINVAL);
        return false;
    }
    conf::UpdateText text(state.original, *state.store.sections_);
    // A store that would not read back is refused before anything is written, and the edit stays
    // begun: the caller can correct the store and commit again under the same lock. A failed
    // replace, by contrast, ends the edit, and a further commit then gets EINVAL.
    if (!text.plan()) {
        error = conf::Refusal(*state.store.sections_);
        return false;
    }
    return state.finish(text, text.keepsText(), error);
}

// Unlike commit(), this renders the whole text from the store alone; the original serves only for
// the comparison below.
bool ConfFileEdit::commitCanonical(ConfDiagnostic& error) {
    State& state = *state_;
    if (!state.begun || state.stream) {
        error = conf::NotSaved(state.begun ? ESPIPE : EINVAL);
        return false;
    }
    std::string layout;
    if (!conf::RenderLayout(*state.store.sections_, layout)) {
        error = conf::Refusal(*state.store.sections_);
        return false;
    }
    sys::BytesText text(layout);
    // The comparison is byte for byte, so a file already in this layout is left untouched, while
    // one that differs only in spacing is rewritten.
    return state.finish(text, layout == state.original, error);
}

}  // namespace KOVAUtils
