// SPDX-License-Identifier: Apache-2.0
#include "link.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace KOVAUtils {
namespace sys {

// Links an open file into a directory, trying a second route when the first is refused, and builds
// random hidden names.
bool LinkDescriptor(int fd, int directory, const std::string& name) {
    if (linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH) == 0) {
        return true;
    }
    // Linux reports the missing privilege as ENOENT; other errors, such as EEXIST, go straight to
    // the caller.
    if (errno != ENOENT && errno != EPERM) {
        return false;
    }
    // Without the privilege of linking a descriptor, its /proc name.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // The /proc entry is a symbolic link: without AT_SYMLINK_FOLLOW, linkat would take that link
    // itself as its source.
    return linkat(AT_FDCWD, self.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

namespace {

std::string RandomSuffix() {
    unsigned char bytes[6];
    // GRND_NONBLOCK fails instead of waiting early in boot; a short count falls back too.
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const unsigned long mix =
            static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 20);
        memcpy(bytes, &mix, sizeof bytes);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string suffix;
    for (unsigned char b : bytes) {
        // High half first: 0x3f gives "3f".
        suffix += kHex[b >> 4];
        suffix += kHex[b & 15];
    }
    return suffix;
}

}  // namespace

std::string TemporaryName(const std::string& name) {
    // At most 1 + 200 + 5 + 12 = 218 bytes.
    return "." + name.substr(0, 200) + ".tmp-" + RandomSuffix();
}

}  // namespace sys
}  // namespace KOVAUtils
