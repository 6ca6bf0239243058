// SPDX-License-Identifier: Apache-2.0
// The child side of a run: what the new process does between its creation
// and exec, and how it is created.
#ifndef KOVAUTILS_SRC_PROCESS_CHILD_H
#define KOVAUTILS_SRC_PROCESS_CHILD_H

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "sys/memory.h"

namespace KOVAUtils {
namespace process {

// Everything the child needs, prepared by the parent. Every descriptor
// lies above 2 (see sys/pipe.h), so that wiring 0..2 never overwrites a
// source still to be used.
struct ChildPlan {
    // The files to execute, tried in this order as execvp tries the
    // directories of PATH (one entry when PATH is not searched).
    char* const* programs = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
    const char* workingDirectory = nullptr;  // nullptr: the caller's
    int inputReadEnd = -1;                   // standard input
    int outputWriteEnd = -1;                 // standard output
    int errorWriteEnd = -1;                  // standard error
    bool newProcessGroup = false;            // setpgid(0, 0)
    // The identity to take (groups, gid, uid, in that order), when set.
    bool setIdentity = false;
    uid_t uid = 0;
    gid_t gid = 0;
    const gid_t* groups = nullptr;
    size_t groupCount = 0;
    // Written by the child: the errno of the step that failed (dup2,
    // setpgid, the identity, chdir or the last execve), 0 when exec
    // succeeded. The child shares the parent's memory until then, and the
    // parent resumes only afterwards.
    int failure = 0;
};

// The stack the child runs on until exec: a mapping of its own with a
// guard page, so that the caller may run on a thread with the smallest
// stack the system allows. Made at a runner's first start and kept for its
// later ones (a mapping made and unmapped per run would stall a caller's
// other threads on the address-space lock); a copy starts with none.
class ChildStack {
public:
    ChildStack() = default;
    ChildStack(const ChildStack&) {}
    ChildStack& operator=(const ChildStack&) { return *this; }

    // The top of the stack; nullptr when no mapping can be had (errno).
    char* top();

private:
    std::unique_ptr<sys::GuardedStack> stack_;
};

// Starts the child (the parent is suspended until it has called exec or
// exited) and returns its process id, or -1 with errno set. With `pidfd`
// given, the child is created with a process descriptor for it there
// (close-on-exec), or -1 there on a kernel that makes none (before 5.2).
// The child runs on `stack`, which nothing else may use meanwhile.
// The child starts with an empty signal mask, SIGPIPE and SIGXFSZ at their
// default action, every handled signal at its default and every other
// ignored signal still ignored.
pid_t StartChild(ChildPlan& plan, ChildStack& stack, int* pidfd);

}  // namespace process
}  // namespace KOVAUtils

#endif
