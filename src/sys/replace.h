// SPDX-License-Identifier: Apache-2.0
// Crash-safe replacement of a file's content. Knows nothing of what the
// text means: it is handed something that writes the text and can tell its
// size.
#ifndef KOVAUTILS_SRC_SYS_REPLACE_H
#define KOVAUTILS_SRC_SYS_REPLACE_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "resolve.h"

namespace KOVAUtils {
namespace sys {

// The new content of a file.
class FileText {
public:
    // The exact number of bytes writeTo writes. False when the text cannot
    // be produced (the writer refuses it); nothing has been written then.
    virtual bool size(off_t& bytes) = 0;
    // Writes the whole text to the descriptor. False on a failed write
    // (errno set) or a refusal.
    virtual bool writeTo(int fd) = 0;

protected:
    ~FileText() = default;
};

// A text that is already in memory.
class BytesText final : public FileText {
public:
    explicit BytesText(std::string_view bytes) : bytes_(bytes) {}
    bool size(off_t& bytes) override;
    bool writeTo(int fd) override;

private:
    std::string_view bytes_;
};

// Replaces the file at `path` with `text`, as ConfParser::saveFile(path)
// saves (include/kovautils/conf.h states the contract: what is atomic and
// durable, what the file keeps, which file is written, what is written in
// place, when it fails). What that statement leaves to this layer: the path
// is walked as ResolveForWriting walks it; in-place writes open the checked
// file by its name without following links and go ahead only when the
// opened file is that file; a SIGPIPE or SIGXFSZ of the writes fails the
// save with EPIPE or EFBIG; when only the final sync of the directory
// failed, the new file may already hold the name. False with errno set.
bool ReplaceFile(const char* path, FileText& text);

// What must still be true when a replacement is made (an edit's lock, say).
class ReplaceCondition {
public:
    // False, with errno set, stops the replacement with nothing replaced.
    virtual bool holds() const = 0;

protected:
    ~ReplaceCondition() = default;
};

// The same for a target resolved before (by ResolveForWriting), replacing
// exactly the file found then: when the check of the name right before the
// rename finds another file there (or any file, for a target that did not
// exist), false with ESTALE. When an extended attribute could not be
// carried over, `failedAttribute` (if given) names it. A `condition` is
// asked as the last step before the new file takes the name (after its
// sync), and before a rewrite in place writes its first byte; when it does
// not hold, false with its errno, nothing replaced.
bool ReplaceResolved(const WriteTarget& target, FileText& text,
                     std::string* failedAttribute = nullptr,
                     const ReplaceCondition* condition = nullptr);

}  // namespace sys
}  // namespace KOVAUtils

#endif
