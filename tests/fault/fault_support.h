// SPDX-License-Identifier: Apache-2.0
// Helpers for the fault tests: reaching the C library's call under an
// interposed one; a test body in a child process, scratch files,
// descriptors and child checks come from tests/support.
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

#include "child_body.h"
#include "descriptors.h"
#include "process_checks.h"
#include "scratch_files.h"

namespace kova_fault {

// The next definition of the C library function `name` after this
// program's own, for an interposer to call.
template <typename Function>
Function Real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using kova_test::ChildOutcome;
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
