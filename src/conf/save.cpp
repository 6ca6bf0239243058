#include "conf_internal.h"
#include "layout.h"
#include "readback.h"

#include "sys/replace.h"

namespace KOVAUtils {

bool ConfParser::saveFile(FILE* stream) {
    // A stream cannot take back what it was given: check first.
    if (stream == nullptr || !conf::StoreReadsBack(*sections_)) {
        return false;
    }
    conf::StreamSink sink(stream);
    return conf::WriteLayout(*sections_, sink, false) == conf::WriteResult::kWritten;
}

bool ConfParser::saveFile(const char* path) {
    conf::LayoutText text(*sections_);
    return sys::ReplaceFile(path, text);
}

}  // namespace KOVAUtils
