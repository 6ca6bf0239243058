// SPDX-License-Identifier: Apache-2.0
// Checks on the children of the test process.
#ifndef KOVAUTILS_TESTS_SUPPORT_PROCESS_CHECKS_H
#define KOVAUTILS_TESTS_SUPPORT_PROCESS_CHECKS_H

#include <errno.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>

namespace kova_test {

// The monotonic clock in milliseconds, for bounds on how long a run took.
inline long long NowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// True when this process has no child left, neither running nor a zombie.
inline bool HasNoChild() {
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// True on Linux 6.15 and later, where a waiting run learns its child's
// exit status even when the system or the host reaped the child first.
inline bool KernelKeepsExitOfReapedChild() {
    struct utsname name;
    int major = 0;
    int minor = 0;
    if (uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2) {
        return false;
    }
    return major > 6 || (major == 6 && minor >= 15);
}

}  // namespace kova_test

#endif
