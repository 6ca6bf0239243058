// SPDX-License-Identifier: Apache-2.0
// Helpers for the fault tests: reaching the C library's call under an
// interposed one, holding an edit lock in another process; a test body in
// a child process, scratch files, descriptors and child checks come from
// tests/support.
#ifndef KOVAUTILS_TESTS_FAULT_SUPPORT_H
#define KOVAUTILS_TESTS_FAULT_SUPPORT_H

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "child_body.h"
#include "descriptors.h"
#include "kovautils/conf.h"
#include "process_checks.h"
#include "scratch_files.h"

// The mode that open and openat take only with O_CREAT or O_TMPFILE.
#define KOVA_OPEN_MODE(flags, mode)                                   \
    mode_t mode = 0;                                                  \
    if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) { \
        va_list rest;                                                 \
        va_start(rest, flags);                                        \
        mode = static_cast<mode_t>(va_arg(rest, int));                \
        va_end(rest);                                                 \
    }

namespace kova_fault {

// The next definition of the C library function `name` after this
// program's own, for an interposer to call.
template <typename Function>
Function Real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using kova_test::ChildOutcome;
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
using kova_test::DropPrivileges;
using kova_test::HasNoChild;
using kova_test::kSkipStatus;
using kova_test::OpenDescriptors;
using kova_test::ReadWholeFile;
using kova_test::RunInChild;
using kova_test::ScratchDir;
using kova_test::WriteWholeFile;

}  // namespace kova_fault

#endif
