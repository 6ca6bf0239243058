// SPDX-License-Identifier: Apache-2.0
#include "conf_internal.h"
#include "layout.h"
#include "update.h"

#include "sys/edit.h"
#include "sys/replace.h"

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
