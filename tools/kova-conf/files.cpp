// SPDX-License-Identifier: Apache-2.0
// How kova-conf reaches its files: each command opens its FILE once and
// works on the bytes read through that one descriptor. Reading commands
// stream the text into the store; changing commands hold an exclusive lock
// from the load to the save and write the edit through the crash-safe
// replacement. Load failures are reported as FILE:LINE: reason.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "conf/layout.h"
#include "conf/line.h"
#include "conf/parse.h"
#include "conf/update.h"
#include "sys/edit.h"
#include "sys/io.h"
#include "sys/replace.h"

#include "kova_conf.h"

using KOVAUtils::SectionMap;
namespace conf = KOVAUtils::conf;
namespace sys = KOVAUtils::sys;

namespace kovaconf {
namespace {

const char kByteOrderMarkNote[] =
    "note: the file begins with a UTF-8 byte-order mark, which the format reads as text: a "
    "section header on this line is no header";

std::string displayName(const std::string& operand) {
    return operand == kStandardInput ? "(standard input)" : operand;
}

void reportAtLine(const std::string& name, size_t line, const std::string& text) {
    std::fprintf(stderr, "%s:%zu: %s\n", name.c_str(), line, text.c_str());
}

// Told of each line the format ignores while the text loads; prints a
// warning for it at once, so that nothing is kept of an endless input.
struct IgnoredLines {
    const std::string* name;
    size_t count = 0;

    static void notify(void* context, size_t line, const char* reason) {
        IgnoredLines& self = *static_cast<IgnoredLines*>(context);
        ++self.count;
        reportAtLine(*self.name, line, std::string("warning: line ignored (") + reason + ")");
    }
};

// Why a file could not be read, in the words of a report. A FIFO that
// nobody writes to fails at once instead of waiting for a writer.
std::string readFailure(int error) {
    if (error == ENXIO) return "cannot read: a FIFO without a writer";
    return std::string("cannot read: ") + std::strerror(error);
}

// Reports why a text did not load; returns the exit code.
int reportLoadFailure(const std::string& name, const conf::ParseOutcome& outcome) {
    if (outcome.kind == conf::ParseOutcome::Kind::kReadFailed) {
        reportError(name, readFailure(errno));
        return kExitCannotRead;
    }
    // The mark comes first: it is on line 1 and is the likely cause.
    if (outcome.byteOrderMark) reportAtLine(name, 1, kByteOrderMarkNote);
    if (outcome.kind == conf::ParseOutcome::Kind::kKeyBeforeHeader) {
        reportAtLine(name, outcome.line, "key line before the first section header");
    } else {
        std::string text = "section [" + outcome.name + "] repeated";
        if (outcome.firstLine != 0)
            text += "; first opened at line " + std::to_string(outcome.firstLine);
        reportAtLine(name, outcome.line, text);
    }
    return kExitCannotRead;
}

}  // namespace

int loadForReading(const std::string& operand, const ReadOptions& options, SectionMap& store) {
    const std::string name = displayName(operand);
    sys::FileDescriptor owned;
    int fd = STDIN_FILENO;
    if (operand != kStandardInput) {
        owned = sys::OpenForReading(operand.c_str());
        if (!owned.valid()) {
            reportError(name, readFailure(errno));
            return kExitCannotRead;
        }
        fd = owned.get();
    }
    IgnoredLines ignored;
    ignored.name = &name;
    conf::IgnoredLineObserver observer;
    if (options.warnIgnored) {
        observer.notify = &IgnoredLines::notify;
        observer.context = &ignored;
    }
    conf::ParseOutcome outcome;
    if (!conf::ParseDescriptor(fd, store, outcome, observer, true)) {
        return reportLoadFailure(name, outcome);
    }
    if (options.warnIgnored && outcome.byteOrderMark) reportAtLine(name, 1, kByteOrderMarkNote);
    if (options.strict && ignored.count > 0) {
        std::fprintf(stderr, "%s: %zu ignored line(s), which --strict does not accept\n",
                     name.c_str(), ignored.count);
        return kExitCannotRead;
    }
    return kExitDone;
}

int EditedFile::open(const Invocation& inv, bool createMissing) {
    path_ = inv.operands[0];
    name_ = displayName(path_);
    dryRun_ = inv.dryRun;
    if (path_ == kStandardInput) {
        toStandardOutput_ = true;
        if (!sys::ReadAll(STDIN_FILENO, original_)) {
            reportError(name_, readFailure(errno));
            return kExitCannotRead;
        }
    } else {
        errno = 0;
        switch (edit_.begin(path_.c_str(), true, inv.waitSeconds)) {
        case sys::LockResult::kLocked:
            break;
        case sys::LockResult::kTimedOut: {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", inv.waitSeconds);
            reportError(name_, std::string("another program holds the lock on this file; gave up "
                                           "after ") +
                                   seconds +
                                   " s (--wait SECONDS waits longer); nothing was written");
            return kExitSaveFailed;
        }
        case sys::LockResult::kFailed:
            // A file that may be made, in a directory that is missing: the
            // save says that it cannot be made.
            if (createMissing && errno == ENOENT) {
                missingDirectory_ = true;
                return kExitDone;
            }
            reportError(name_, readFailure(errno));
            return kExitCannotRead;
        }
        if (!edit_.exists()) {
            // A missing file is an empty store for a command that may make
            // it; the save then says whether it could.
            if (createMissing) return kExitDone;
            reportError(name_, readFailure(ENOENT));
            return kExitCannotRead;
        }
        const struct stat& info = edit_.info();
        // A pipe has no file to replace: the edit goes where '-' sends it.
        toStandardOutput_ = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
        // Any other file without a text to keep (a device) is read as empty.
        if ((toStandardOutput_ || conf::HasTextToKeep(info.st_mode)) &&
            !sys::ReadAll(edit_.fd(), original_)) {
            reportError(name_, readFailure(errno));
            return kExitCannotRead;
        }
    }
    conf::ParseOutcome outcome;
    if (!conf::ParseText(original_, store_, outcome)) return reportLoadFailure(name_, outcome);
    return kExitDone;
}

void EditedFile::handOnUnchanged(std::string& out) const {
    if (toStandardOutput_ && !dryRun_) out = original_;
}

int EditedFile::save(bool canonical, bool mayRedo, std::string& out) {
    // The edit is written from its plan, the original's stretches straight
    // from the text read; only the canonical layout is made as a string.
    conf::UpdateText edit(original_, store_);
    std::string layout;
    if (!(canonical ? conf::RenderLayout(store_, layout) : edit.plan())) {
        // The commands name what they refuse before they change the store;
        // this guards the edit as a whole.
        reportError(name_,
                    "refused: the changed configuration would not read back as it is; nothing "
                    "was written");
        return kExitRefused;
    }
    if (dryRun_) {
        std::string edited;
        if (canonical) {
            edited = std::move(layout);
        } else {
            edit.appendTo(edited);
        }
        out = unifiedDiff(original_, edited, path_);
        return kExitDone;
    }
    if (toStandardOutput_) {
        if (canonical) {
            out = layout;
        } else {
            edit.appendTo(out);
        }
        return kExitDone;
    }
    // Nothing to write: the file stays as it is, time stamps included.
    const bool unchanged = canonical ? layout == original_ : edit.keepsText();
    if (unchanged && edit_.exists()) return kExitDone;
    sys::BytesText bytes(layout);
    sys::FileText& text = canonical ? static_cast<sys::FileText&>(bytes) : edit;
    errno = missingDirectory_ ? ENOENT : 0;
    std::string attribute;
    if (missingDirectory_ || !edit_.replace(text, &attribute)) {
        // Another program replaced the file since it was read (an editor
        // that takes no lock): the edit is made again on the new file.
        if (errno == ESTALE && mayRedo) return kRedoEdit;
        std::string cause = errno != 0 ? std::strerror(errno) : "the save failed";
        if (errno == ESTALE) {
            cause = "other programs kept replacing the file while it was edited";
        } else if (!attribute.empty()) {
            cause = "the attribute " + attribute + " cannot be carried over (" + cause + ")";
        }
        reportError(name_, "cannot save: " + cause + "; nothing was written");
        return kExitSaveFailed;
    }
    return kExitDone;
}

}  // namespace kovaconf
