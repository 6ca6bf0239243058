// SPDX-License-Identifier: Apache-2.0
#include "conf_internal.h"
#include "diagnose.h"
#include "layout.h"
#include "parse.h"
#include "update.h"

#include "sys/edit.h"
#include "sys/replace.h"

#include <cerrno>
#include <string>

namespace KOVAUtils {

bool ConfParser::saveFile(FILE* stream) {
    // A stream cannot take back what it was given: check first.
    if (stream == nullptr || !conf::LayoutReadsBack(*sections_)) {
        return false;
    }
    conf::StreamSink sink(stream);
    return conf::WriteLayout(*sections_, sink, false) == conf::WriteResult::kWritten;
}

bool ConfParser::saveFile(const char* path) {
    conf::LayoutText text(*sections_);
    return sys::ReplaceFile(path, text);
}

bool ConfParser::updateFile(const char* path) {
    // One walk of the path: the file read is the file replaced, and the
    // save fails if another program replaced it in between.
    sys::FileEdit edit;
    std::string original;
    if (edit.begin(path, false, 0) != sys::LockResult::kLocked || !edit.read(original, false)) {
        return false;
    }
    conf::UpdateText text(original, *sections_);
    return text.plan() && edit.replace(text);
}

namespace {

// Why an edit of `original` was not planned: the text does not load (the
// load's own error), or the store would not read back.
ConfDiagnostic PlanFailure(const std::string& original, const SectionMap& store) {
    SectionMap scratch;
    conf::ParseOutcome outcome;
    if (!conf::ParseText(original, scratch, outcome)) {
        return conf::LoadFailure(outcome, 0);
    }
    return conf::Refusal(store);
}

}  // namespace

bool ConfParser::saveFile(const char* path, ConfDiagnostic& error) {
    conf::LayoutText text(*sections_);
    errno = 0;
    if (!sys::ReplaceFile(path, text)) {
        const int failed = errno != 0 ? errno : EIO;
        error =
            conf::LayoutReadsBack(*sections_) ? conf::NotSaved(failed) : conf::Refusal(*sections_);
        return false;
    }
    error = ConfDiagnostic();
    return true;
}

bool ConfParser::updateFile(const char* path, ConfDiagnostic& error) {
    sys::FileEdit edit;
    std::string original;
    errno = 0;
    if (edit.begin(path, false, 0) != sys::LockResult::kLocked) {
        // A missing directory: there is no file to read, and none can be
        // made.
        error = errno == ENOENT ? conf::NotSaved(errno) : conf::CannotRead(errno);
        return false;
    }
    if (!edit.read(original, false)) {
        error = conf::CannotRead(errno);
        return false;
    }
    conf::UpdateText text(original, *sections_);
    if (!text.plan()) {
        error = PlanFailure(original, *sections_);
        return false;
    }
    std::string attribute;
    errno = 0;
    if (!edit.replace(text, &attribute)) {
        error = conf::NotSaved(errno != 0 ? errno : EIO, attribute);
        return false;
    }
    error = ConfDiagnostic();
    return true;
}

bool ConfParser::updateText(const std::string& original, std::string& edited,
                            ConfDiagnostic& error) {
    if (!updateText(original, edited)) {
        error = PlanFailure(original, *sections_);
        return false;
    }
    error = ConfDiagnostic();
    return true;
}

bool ConfParser::updateText(const std::string& original, std::string& edited) {
    conf::UpdateText text(original, *sections_);
    if (!text.plan()) {
        return false;
    }
    std::string out;
    text.appendTo(out);
    edited.swap(out);
    return true;
}

}  // namespace KOVAUtils
