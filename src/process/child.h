// SPDX-License-Identifier: Apache-2.0
// The child side of a run: what the new process does between its creation
// and exec, and how it is created.
#ifndef KOVAUTILS_SRC_PROCESS_CHILD_H
#define KOVAUTILS_SRC_PROCESS_CHILD_H

#include <signal.h>
#include <sys/types.h>

namespace KOVAUtils {

// Everything the child needs, prepared by the parent. Every descriptor
// lies above 2 (see sys/pipe.h), so that wiring 0..2 never overwrites a
// source still to be used.
struct ChildPlan {
    const char* programPath;
    char** argv;
    char** envp;
    const char* workingDirectory;  // nullptr: the caller's
    int inputReadEnd;              // standard input
    int outputWriteEnd;            // standard output
    int errorWriteEnd;             // standard error
    sigset_t callerMask;
    // Written by the child: the errno of the step that failed (dup2, chdir
    // or execve), 0 when exec succeeded. The child shares the parent's
    // memory until then, and the parent resumes only afterwards.
    int failure;
};

// Starts the child (the parent is suspended until it has called exec or
// exited) and returns its process id, or -1 with errno set. With `pidfd`
// given, the child is created with a process descriptor for it there
// (close-on-exec); otherwise none is made.
pid_t StartChild(ChildPlan& plan, int* pidfd);

}  // namespace KOVAUtils

#endif
