// SPDX-License-Identifier: Apache-2.0
// How kova-conf reaches its files, through the library's public interface
// alone: reading commands load their FILE with the quiet load and report
// its diagnostics as FILE:LINE: reason; changing commands edit it through
// a ConfFileEdit, which holds the file's lock from the load to the save and
// replaces exactly the file read.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kova_conf.h"

using KOVAUtils::ConfDiagnostic;
using KOVAUtils::ConfParser;

namespace kovaconf {
namespace {

const char kByteOrderMarkNote[] =
    "note: the file begins with a UTF-8 byte-order mark, which the format reads as text: a "
    "section header on this line is no header";

void ReportAtLine(const std::string& name, unsigned long line, const std::string& text) {
    std::fprintf(stderr, "%s:%lu: %s\n", name.c_str(), line, text.c_str());
}

// One warning of a load, as check words it.
void ReportWarning(const std::string& name, const ConfDiagnostic& warning) {
    if (warning.kind == ConfDiagnostic::kByteOrderMark) {
        ReportAtLine(name, warning.line, kByteOrderMarkNote);
    } else if (warning.kind == ConfDiagnostic::kContinuationLine) {
        ReportAtLine(name, warning.line, "warning: " + warning.message);
    } else {
        ReportAtLine(name, warning.line, "warning: line ignored (" + warning.message + ")");
    }
}

// Reports why a text did not load; returns the exit code. The byte-order
// mark comes first: it is on line 1 and is the likely cause.
int ReportLoadFailure(const std::string& name, const ConfDiagnostic& error,
                      const std::vector<ConfDiagnostic>& warnings, bool warningsShown) {
    if (error.kind == ConfDiagnostic::kCannotRead) {
        ReportError(name, error.message);
        return kExitCannotRead;
    }
    if (!warningsShown && !warnings.empty() &&
        warnings.front().kind == ConfDiagnostic::kByteOrderMark) {
        ReportWarning(name, warnings.front());
    }
    ReportAtLine(name, error.line, error.message);
    return kExitCannotRead;
}

// Standard input, read whole. False with errno on a failed read.
bool ReadStandardInput(std::string& text) {
    char block[65536];
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, block, sizeof block);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.append(block, static_cast<size_t>(got));
    }
}

int ReportStandardInputFailure(const std::string& name) {
    ReportError(name, std::string("cannot read: ") + std::strerror(errno));
    return kExitCannotRead;
}

}  // namespace

bool NamesStandardInput(const std::string& operand) {
    return operand == kStandardInput || operand == "/dev/stdin" || operand == "/dev/fd/0" ||
           operand == "/proc/self/fd/0";
}

std::string DisplayName(const std::string& operand) {
    return operand == kStandardInput ? "(standard input)" : KOVAUtils::EscapeControlBytes(operand);
}

void ReportReadBackRefusal(const std::string& name, const std::string& why) {
    ReportError(name, "refused: the changed configuration would not read back: " + why +
                          "; nothing was written");
}

namespace {

// The findings of a layered load as one file's are: each about the file
// its message begins with.
void ReportLayered(const std::string& name, const ReadOptions& options, bool loaded,
                   const ConfDiagnostic& error, const std::vector<ConfDiagnostic>& warnings) {
    if (loaded && (warnings.empty() || !options.warnIgnored)) return;
    std::vector<std::string> files;
    ConfDiagnostic ignored;
    KOVAUtils::ListLayeredFiles(name, *options.layerRoots, files, ignored);
    std::vector<ConfDiagnostic> own;
    for (const ConfDiagnostic& warning : warnings) {
        std::string path;
        own.push_back(WithoutPath(warning, files, path));
        if (options.warnIgnored) ReportWarning(path, own.back());
    }
    if (!loaded) {
        std::string path = name;
        const ConfDiagnostic failure = WithoutPath(error, files, path);
        ReportLoadFailure(path, failure, own, options.warnIgnored);
    }
}

bool Load(const std::string& operand, const ReadOptions& options, ConfParser& store,
          ConfDiagnostic& error, std::vector<ConfDiagnostic>& warnings) {
    if (options.origins) store.setTrackOrigins(true);
    if (options.layerRoots != nullptr) {
        return store.loadLayered(operand, *options.layerRoots, error, &warnings);
    }
    if (operand == kStandardInput) return store.loadFromDescriptor(STDIN_FILENO, error, &warnings);
    if (options.onlySection != nullptr && !options.origins) {
        return store.loadSectionFromFile(operand.c_str(), *options.onlySection, error, &warnings);
    }
    return store.loadFromFile(operand.c_str(), error, &warnings);
}

}  // namespace

int LoadForReading(const std::string& operand, const ReadOptions& options, ConfParser& store) {
    const std::string name = DisplayName(operand);
    ConfDiagnostic error;
    std::vector<ConfDiagnostic> warnings;
    const bool loaded = Load(operand, options, store, error, warnings);
    if (options.layerRoots != nullptr) {
        ReportLayered(operand, options, loaded, error, warnings);
        if (!loaded) return kExitCannotRead;
    } else {
        if (options.warnIgnored) {
            for (const ConfDiagnostic& warning : warnings) ReportWarning(name, warning);
        }
        if (!loaded) return ReportLoadFailure(name, error, warnings, options.warnIgnored);
    }
    if (options.strict) {
        size_t ignored = 0;
        for (const ConfDiagnostic& warning : warnings) {
            if (warning.kind != ConfDiagnostic::kByteOrderMark) ++ignored;
        }
        if (ignored > 0) {
            std::fprintf(stderr, "%s: %zu ignored line(s), which --strict does not accept\n",
                         name.c_str(), ignored);
            return kExitCannotRead;
        }
    }
    return kExitDone;
}

int LoadOneSection(const Invocation& inv, ConfParser& store) {
    ReadOptions options = ReadingOf(inv);
    options.onlySection = &inv.operands[1];
    return LoadForReading(inv.operands[0], options, store);
}

bool CanonicalText(ConfParser& store, std::string& out) {
    char* data = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&data, &size);
    if (stream == nullptr) return false;
    const bool saved = store.saveFile(stream);
    const bool closed = std::fclose(stream) == 0;
    if (saved && closed) out.assign(data, size);
    std::free(data);
    return saved && closed;
}

int EditedFile::open(const Invocation& inv, bool createMissing) {
    path_ = inv.operands[0];
    name_ = DisplayName(path_);
    dryRun_ = inv.dryRun;
    ConfDiagnostic error;
    if (path_ == kStandardInput) {
        toStandardOutput_ = true;
        inMemory_ = true;
        if (!ReadStandardInput(input_)) return ReportStandardInputFailure(name_);
        std::vector<ConfDiagnostic> warnings;
        if (!memory_.loadFromText(input_, error, &warnings)) {
            return ReportLoadFailure(name_, error, warnings, false);
        }
        return kExitDone;
    }
    // A dry run makes nothing: a missing file is shown as made from empty.
    std::vector<ConfDiagnostic> warnings;
    if (!edit_.begin(path_.c_str(), inv.waitSeconds, createMissing && !dryRun_, error, &warnings)) {
        if (dryRun_ && createMissing && error.kind == ConfDiagnostic::kCannotRead &&
            error.error == ENOENT) {
            inMemory_ = true;
            return kExitDone;
        }
        return reportBeginFailure(error, warnings, inv.waitSeconds);
    }
    // A pipe has no file to replace: the edit goes where '-' sends it.
    toStandardOutput_ = edit_.isStream();
    return kExitDone;
}

int EditedFile::reportBeginFailure(const ConfDiagnostic& error,
                                   const std::vector<ConfDiagnostic>& warnings,
                                   double waitSeconds) {
    switch (error.kind) {
    case ConfDiagnostic::kLockTimeout: {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", waitSeconds);
        ReportError(name_, std::string("another program holds the lock on this file; gave up "
                                       "after ") +
                               seconds + " s (--wait SECONDS waits longer); nothing was written");
        return kExitSaveFailed;
    }
    case ConfDiagnostic::kNotSaved:
    case ConfDiagnostic::kLockRefused:
        ReportError(name_, error.message + "; nothing was written");
        return kExitSaveFailed;
    case ConfDiagnostic::kCannotRead:
        ReportError(name_, error.message);
        return kExitCannotRead;
    default:
        // The load's own failure; its warnings only for the mark's note.
        return ReportLoadFailure(name_, error, warnings, false);
    }
}

void EditedFile::handOnUnchanged(std::string& out) const {
    if (toStandardOutput_ && !dryRun_) out = original();
}

int EditedFile::save(bool canonical, bool mayRedo, std::string& out) {
    ConfDiagnostic error;
    if (inMemory_ || toStandardOutput_ || dryRun_) {
        // The canonical layout is the edit of an empty text.
        std::string edited;
        if (!store().updateText(canonical ? std::string() : original(), edited, error)) {
            ReportReadBackRefusal(name_, error.message);
            return kExitRefused;
        }
        out = dryRun_ ? UnifiedDiff(original(), edited, path_) : edited;
        return kExitDone;
    }
    if (canonical ? edit_.commitCanonical(error) : edit_.commit(error)) return kExitDone;
    if (error.kind == ConfDiagnostic::kRefused) {
        ReportReadBackRefusal(name_, error.message);
        return kExitRefused;
    }
    // Another program replaced the file since it was read (an editor that
    // takes no lock): the edit is made again on the new file.
    if (error.error == ESTALE) {
        if (mayRedo) return kRedoEdit;
        ReportError(name_,
                    "cannot save: other programs kept replacing the file while it was edited; "
                    "nothing was written");
        return kExitSaveFailed;
    }
    ReportError(name_, error.message + "; nothing was written");
    return kExitSaveFailed;
}

}  // namespace kovaconf
