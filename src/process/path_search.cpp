// SPDX-License-Identifier: Apache-2.0
#include "path_search.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace KOVAUtils {
namespace process {

// Walks the colon-separated list entry by entry, testing each directory joined with the name; the
// first runnable regular file ends the walk, while an EACCES met on the way is kept as the result.
int SearchPath(const std::string& name, const char* path, std::string& found) {
    int failure = ENOENT;
    std::string candidate;
    for (const char* entry = path;; ++entry) {
        const char* end = std::strchr(entry, ':');
        if (end == nullptr) {
            end = entry + std::strlen(entry);
        }
        candidate.assign(entry, static_cast<size_t>(end - entry));
        // For path ":/bin" and name "ls" the candidates are "./ls" and "/bin/ls".
        candidate += candidate.empty() ? "./" : "/";
        candidate += name;
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0) {
            if (S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
                found = candidate;
                return 0;
            }
            failure = EACCES;
        } else if (errno == EACCES) {
            failure = EACCES;
        }
        if (*end == '\0') {
            return failure;
        }
        // The loop's ++entry then steps over the colon, so a trailing colon still gives a last,
        // empty entry.
        entry = end;
    }
}

}  // namespace process
}  // namespace KOVAUtils
