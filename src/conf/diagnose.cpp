// SPDX-License-Identifier: Apache-2.0
#include "diagnose.h"

#include "kovautils/strutil.h"

#include "line.h"
#include "readback.h"

#include <cerrno>
#include <cstring>

namespace KOVAUtils {
namespace conf {

// Only the path is escaped here; the message already in the finding is kept as it is, since the
// functions below escape the section and key names they put in. Each call adds another prefix, so
// a finding is named once.
void NameFile(ConfDiagnostic& found, std::string_view path) {
    found.message = EscapeControlBytes(std::string(path)) + ": " + found.message;
}

ConfDiagnostic CannotRead(int error) {
    ConfDiagnostic found;
    found.kind = ConfDiagnostic::kCannotRead;
    found.error = error;
    if (error == ENXIO) {
        found.message = "cannot read: a FIFO without a writer";
    } else if (error == EXDEV) {
        // Only an edit's walk gives it: the path ends in a /proc link to a
        // file that may have no name left to replace it by.
        found.message = "cannot edit through a /proc link to a file; name the file itself";
    } else {
        found.message = std::string("cannot read: ") + strerror(error);
    }
    return found;
}

// The system's own text for the errno is the default, and the four errno values with a meaning of
// their own here replace it. The attribute is looked at only when none of them matched, and then
// the system's text follows in brackets, so an ENOSPC with an attribute named still shows both.
ConfDiagnostic NotSaved(int error, const std::string& failedAttribute) {
    std::string cause = strerror(error);
    if (error == ESTALE) {
        cause = "another program replaced the file since it was read";
    } else if (error == ESPIPE) {
        cause = "a FIFO or socket has no file to replace";
    } else if (error == EINVAL) {
        cause = "no edit begun";
    } else if (error == EMLINK) {
        cause = "the file has other names (hard links), which a rewrite in place would change too";
    } else if (!failedAttribute.empty()) {
        cause = "the attribute " + failedAttribute + " cannot be carried over (" + cause + ")";
    }
    ConfDiagnostic found;
    found.kind = ConfDiagnostic::kNotSaved;
    found.error = error;
    found.message = "cannot save: " + cause;
    return found;
}

// Each section and entry is put together as the line it would be in a file, "[name]" or
// "key=value", and given to the rule for such lines; null means accepted. The general message set
// first stands if no rule objects. A rule's text is appended straight after the quoted name, so it
// has to read on as the rest of that sentence.
ConfDiagnostic Refusal(const SectionMap& store) {
    ConfDiagnostic found;
    found.kind = ConfDiagnostic::kRefused;
    found.message = "the store would not read back";
    for (const auto& section : store) {
        const char* rule = HeaderRule("[" + section.first + "]", section.first);
        if (rule != nullptr) {
            found.message =
                section.first.empty()
                    ? std::string("the section name is empty")
                    : "the section name \"" + EscapeControlBytes(section.first) + "\" " + rule;
            return found;
        }
        for (const auto& entry : section.second) {
            rule = EntryRule(entry.first + "=" + entry.second, entry.first, entry.second);
            if (rule != nullptr) {
                found.message = "the key \"" + EscapeControlBytes(entry.first) + "\" of section [" +
                                EscapeControlBytes(section.first) + "] " + rule;
                return found;
            }
        }
    }
    return found;
}

ConfDiagnostic LoadFailure(const ParseOutcome& outcome, int error) {
    if (outcome.kind == ParseOutcome::Kind::kReadFailed) {
        return CannotRead(error);
    }
    ConfDiagnostic found;
    found.line = outcome.line;
    if (outcome.kind == ParseOutcome::Kind::kKeyBeforeHeader) {
        found.kind = ConfDiagnostic::kKeyBeforeSection;
        found.message = "key line before the first section header";
        return found;
    }
    found.kind = ConfDiagnostic::kRepeatedSection;
    found.firstLine = outcome.firstLine;
    found.message = "section [" + EscapeControlBytes(outcome.name) +
                    "] repeated; first opened at line " + std::to_string(outcome.firstLine);
    return found;
}

WarningList::WarningList(std::vector<ConfDiagnostic>* out) : out_(out) {
    if (out_ != nullptr) {
        out_->clear();
    }
}

// The observer carries a pointer to this object, so the list must stay where it is until the load
// is over.
IgnoredLineObserver WarningList::observer() {
    IgnoredLineObserver observer;
    if (out_ != nullptr) {
        observer.notify = &WarningList::notify;
        observer.context = this;
    }
    return observer;
}

void WarningList::notify(void* context, size_t line, const char* reason) {
    ConfDiagnostic found;
    // The reason is compared by its text, so it need not be the same pointer as the constant.
    found.kind = strcmp(reason, kContinuation) == 0 ? ConfDiagnostic::kContinuationLine
                                                    : ConfDiagnostic::kIgnoredLine;
    found.line = line;
    found.message = reason;
    static_cast<WarningList*>(context)->out_->push_back(found);
}

void WarningList::finish(const ParseOutcome& outcome) {
    if (out_ == nullptr || !outcome.byteOrderMark) {
        return;
    }
    ConfDiagnostic found;
    found.kind = ConfDiagnostic::kByteOrderMark;
    found.line = 1;
    found.message =
        "the text begins with a UTF-8 byte-order mark, which the format reads as text: a section "
        "header on this line is no header";
    out_->insert(out_->begin(), found);
}

}  // namespace conf
}  // namespace KOVAUtils
