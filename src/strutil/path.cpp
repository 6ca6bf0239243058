// SPDX-License-Identifier: Apache-2.0
#include "kovautils/strutil.h"

#include <libgen.h>

#include <cstdlib>
#include <cstring>

namespace KOVAUtils {
namespace {

// dirname() and basename() may write into their argument and may return a
// pointer into it, so they only ever see a private heap copy of the path.
std::string ApplyToPrivateCopy(const std::string& path, char* (*split)(char*)) {
    std::string result;
    char* copy = strdup(path.c_str());
    if (copy == nullptr) {
        return result;
    }
    const char* part = split(copy);
    if (part != nullptr) {
        result = part;
    }
    free(copy);
    return result;
}

}  // namespace

std::string GetPathDirName(const std::string& path) {
    return ApplyToPrivateCopy(path, dirname);
}

std::string GetPathBaseName(const std::string& path) {
    // <libgen.h> maps basename to the POSIX variant.
    return ApplyToPrivateCopy(path, basename);
}

std::string GetPathExt(const std::string& path) {
    const char* text = path.c_str();
    const char* dot = strrchr(text, '.');
    if (dot == nullptr || dot[1] == '\0') {
        return std::string();
    }
    return std::string(dot + 1);
}

}  // namespace KOVAUtils
