// SPDX-License-Identifier: Apache-2.0
// Checks on the children of the test process.
#ifndef KOVAUTILS_TESTS_SUPPORT_PROCESS_CHECKS_H
#define KOVAUTILS_TESTS_SUPPORT_PROCESS_CHECKS_H

#include <errno.h>
#include <grp.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

// Runs `body` in a forked process and returns its exit code (-1 when it
// did not exit): signal actions, masks, identities and filters set there
// stay there.
template <class Body>
int InChildProcess(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether a process of this one may take another identity (root outside a
// container that took the capabilities away).
inline bool MayChangeIdentity() {
    if (geteuid() != 0) {
        return false;
    }
    return InChildProcess([] {
               const gid_t groups[] = {65531};
               return setgroups(1, groups) == 0 && setgid(65533) == 0 && setuid(65534) == 0 ? 0 : 1;
           }) == 0;
}

}  // namespace kova_test

#endif
