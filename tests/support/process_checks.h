// Checks on the children of the test process.
#ifndef KOVAUTILS_TESTS_SUPPORT_PROCESS_CHECKS_H
#define KOVAUTILS_TESTS_SUPPORT_PROCESS_CHECKS_H

#include <errno.h>
#include <sys/wait.h>

namespace kova_test {

// True when this process has no child left, neither running nor a zombie.
inline bool HasNoChild() {
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace kova_test

#endif
