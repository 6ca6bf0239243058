// SPDX-License-Identifier: Apache-2.0
// The descriptors open in the test process, and what another process of
// the test has open.
#ifndef KOVAUTILS_TESTS_SUPPORT_DESCRIPTORS_H
#define KOVAUTILS_TESTS_SUPPORT_DESCRIPTORS_H

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "scratch_files.h"

namespace kova_test {

// Every open descriptor, in ascending order. It asks each number in turn:
// listing /proc/self/fd would need a descriptor, and some tests leave none
// free. Numbers up to the larger of 65536 and the soft limit are asked.
inline std::vector<int> OpenDescriptors() {
    rlim_t end = 65536;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur > end && limit.rlim_cur <= (rlim_t{1} << 20)) {
        end = limit.rlim_cur;
    }
    std::vector<int> fds;
    for (rlim_t fd = 0; fd < end; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
            fds.push_back(static_cast<int>(fd));
        }
    }
    return fds;
}

inline std::size_t CountOpenDescriptors() {
    return OpenDescriptors().size();
}

// Whether process `pid` (of the same user) has the file at `path` open,
// as its /proc descriptor links name it.
inline bool ProcessHasOpen(pid_t pid, const std::string& path) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : DirectoryEntries(fds)) {
        char target[4096];
        const ssize_t length = readlink((fds + "/" + fd).c_str(), target, sizeof target);
        if (length > 0 &&
            path.compare(0, std::string::npos, target, static_cast<std::size_t>(length)) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace kova_test

#endif
