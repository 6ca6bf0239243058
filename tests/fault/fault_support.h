// SPDX-License-Identifier: Apache-2.0
// Helpers for the fault tests: isolating a test body in a child process,
// reaching the C library's call under an interposed one, counting
// descriptors, holding an edit lock in another process; scratch files and
// child checks come from tests/support.
#ifndef KOVAUTILS_TESTS_FAULT_SUPPORT_H
#define KOVAUTILS_TESTS_FAULT_SUPPORT_H

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "descriptors.h"
#include "kovautils/conf.h"
#include "process_checks.h"
#include "scratch_files.h"

namespace kova_fault {

// The next definition of the C library function `name` after this
// program's own, for an interposer to call.
template <typename Function>
Function Real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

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

// Starts a child that holds the edit lock of `file` until a byte comes on
// the pipe `letGo` (written by the caller); its pid, once it holds it.
inline pid_t HoldLockInChild(const std::string& file, int letGo[2]) {
    int held[2];
    if (pipe(held) != 0 || pipe(letGo) != 0) return -1;
    const pid_t holder = fork();
    if (holder == 0) {
        KOVAUtils::ConfFileEdit edit;
        KOVAUtils::ConfDiagnostic error;
        char answer = edit.begin(file.c_str(), 0, false, error) ? 'y' : 'n';
        (void)!write(held[1], &answer, 1);
        (void)!read(letGo[0], &answer, 1);
        _exit(0);
    }
    char answer = 'n';
    const bool holds = holder > 0 && read(held[0], &answer, 1) == 1 && answer == 'y';
    close(held[0]);
    close(held[1]);
    return holds ? holder : -1;
}

using kova_test::CountOpenDescriptors;
using kova_test::DirectoryEntries;
using kova_test::HasNoChild;
using kova_test::OpenDescriptors;
using kova_test::ReadWholeFile;
using kova_test::ScratchDir;
using kova_test::WriteWholeFile;

}  // namespace kova_fault

#endif
