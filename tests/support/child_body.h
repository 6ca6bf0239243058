// SPDX-License-Identifier: Apache-2.0
// A test body run in a forked child, so that what it changes for itself
// (limits, signal dispositions, mount namespaces, its user) never reaches
// the test process. Nothing here uses GoogleTest.
#ifndef KOVAUTILS_TESTS_SUPPORT_CHILD_BODY_H
#define KOVAUTILS_TESTS_SUPPORT_CHILD_BODY_H

#include <errno.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kova_test {

// Exit status of a child body that found its test does not apply here.
constexpr int kSkipStatus = 77;

struct ChildOutcome {
    bool skipped = false;
    std::string failure;  // empty when the body passed
};

// Runs `body` in a forked child, so that limits, signal dispositions and
// mount namespaces it sets up never reach the test process. The body
// returns an empty string when every check held, or what went wrong.
inline ChildOutcome RunInChild(const std::function<std::string()>& body) {
    ChildOutcome outcome;
    int report[2];
    if (pipe(report) != 0) {
        outcome.failure = "pipe for the child's report failed";
        return outcome;
    }
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        outcome.failure = "fork failed";
        return outcome;
    }
    if (child == 0) {
        close(report[0]);
        const std::string failure = body();
        fflush(nullptr);
        if (failure == "skip") {
            _exit(kSkipStatus);
        }
        const char* data = failure.data();
        std::size_t left = failure.size();
        while (left > 0) {
            const ssize_t put = write(report[1], data, left);
            if (put <= 0) {
                break;
            }
            data += put;
            left -= static_cast<std::size_t>(put);
        }
        _exit(failure.empty() ? 0 : 1);
    }
    close(report[1]);
    char chunk[4096];
    ssize_t got;
    while ((got = read(report[0], chunk, sizeof chunk)) != 0) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        outcome.failure.append(chunk, static_cast<std::size_t>(got));
    }
    close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipStatus) {
        outcome.skipped = true;
    } else if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && outcome.failure.empty())) {
        outcome.failure = "child ended abnormally, status " + std::to_string(status);
    }
    return outcome;
}

// Drops root's privileges to the unprivileged user (65534), with `groups`
// as its supplementary groups, so that permissions hold as for anyone; a
// process that is not root stays as it is. For a child body only.
inline bool DropPrivileges(const std::vector<gid_t>& groups) {
    if (geteuid() != 0) {
        return true;
    }
    const uid_t nobody = 65534;
    return setgroups(groups.size(), groups.data()) == 0 && setgid(nobody) == 0 &&
           setuid(nobody) == 0;
}

}  // namespace kova_test

#endif
