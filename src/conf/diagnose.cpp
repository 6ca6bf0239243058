// SPDX-License-Identifier: Apache-2.0
#include "diagnose.h"

#include "line.h"
#include "readback.h"

#include <cerrno>
#include <cstring>

namespace KOVAUtils {
namespace conf {
namespace {

// Whether text[at] is a byte 0x80..0x9F that continues no UTF-8 sequence:
// a C1 control to a terminal that reads bytes as Latin-1.
bool IsLoneC1(std::string_view text, size_t at) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80 || byte > 0x9F) {
        return false;
    }
    // Back over continuation bytes to the byte that leads them.
    size_t lead = at;
    while (lead > 0 && at - lead < 3 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
        --lead;
    }
    const unsigned char first = static_cast<unsigned char>(text[lead]);
    const size_t length = first >= 0xF0 && first <= 0xF4   ? 4
                          : first >= 0xE0 && first <= 0xEF ? 3
                          : first >= 0xC2 && first <= 0xDF ? 2
                                                           : 0;
    if (length == 0 || at - lead >= length || lead + length > text.size()) {
        return true;
    }
    for (size_t k = lead + 1; k < lead + length; ++k) {
        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        // A C1 control in UTF-8 is 0xC2 then 0x80..0x9F: both bytes go.
        const bool c1Sequence = byte == 0xC2 && i + 1 < text.size() &&
                                (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
        const size_t count = c1Sequence ? 2 : 1;
        if (byte < 0x20 || byte == 0x7F || c1Sequence || IsLoneC1(text, i)) {
            for (size_t k = 0; k < count; ++k) {
                const unsigned char escaped = static_cast<unsigned char>(text[i + k]);
                out += "\\x";
                out += kHex[escaped >> 4];
                out += kHex[escaped & 0xF];
            }
            i += count - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

void NameFile(ConfDiagnostic& found, std::string_view path) {
    found.message = EscapeControls(path) + ": " + found.message;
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
                    : "the section name \"" + EscapeControls(section.first) + "\" " + rule;
            return found;
        }
        for (const auto& entry : section.second) {
            rule = EntryRule(entry.first + "=" + entry.second, entry.first, entry.second);
            if (rule != nullptr) {
                found.message = "the key \"" + EscapeControls(entry.first) + "\" of section [" +
                                EscapeControls(section.first) + "] " + rule;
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
    found.message = "section [" + EscapeControls(outcome.name) +
                    "] repeated; first opened at line " + std::to_string(outcome.firstLine);
    return found;
}

WarningList::WarningList(std::vector<ConfDiagnostic>* out) : out_(out) {
    if (out_ != nullptr) {
        out_->clear();
    }
}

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
