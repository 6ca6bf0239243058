// SPDX-License-Identifier: Apache-2.0
// The code that runs in the child shares the caller's memory, its stack
// aside, until exec. It may therefore only:
//   - call async-signal-safe functions (sigaction, dup2, close_range or
//     close, getrlimit, chdir, sigprocmask, execve, _exit),
//   - read the plan, and write its `failure` field;
// it must not allocate, take a lock, touch errno-dependent state of the
// caller other than through the plan, or return into the caller's code.
#include "child.h"

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

namespace KOVAUtils {

namespace {

// The child's stack: what it runs needs a few KiB.
constexpr size_t kChildStackSize = size_t{32} * 1024;

// Left uninstrumented so that sanitizers never see a half-torn-down stack.
#define KOVA_CHILD_CODE __attribute__((no_sanitize_address))

// A handler of the caller must never run in the child, which still shares
// the caller's memory until exec; ignored signals stay ignored as across
// any exec.
KOVA_CHILD_CODE void ResetHandledSignals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) != 0) {
            continue;
        }
        if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            sigaction(sig, &action, nullptr);
        }
    }
}

KOVA_CHILD_CODE void CloseDescriptorsFrom3() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
#endif
    struct rlimit limit;
    rlim_t end = rlim_t{1024} * 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < end) {
        end = limit.rlim_cur;
    }
    for (rlim_t fd = 3; fd < end; ++fd) {
        close(static_cast<int>(fd));
    }
}

KOVA_CHILD_CODE bool WireStreams(const ChildPlan& plan) {
    const int sources[3] = {plan.inputReadEnd, plan.outputWriteEnd, plan.errorWriteEnd};
    for (int fd = 0; fd < 3; ++fd) {
        if (dup2(sources[fd], fd) < 0) {
            return false;
        }
    }
    CloseDescriptorsFrom3();
    return true;
}

KOVA_CHILD_CODE int ChildMain(void* argument) {
    ChildPlan& plan = *static_cast<ChildPlan*>(argument);
    ResetHandledSignals();
    if (!WireStreams(plan) ||
        (plan.workingDirectory != nullptr && chdir(plan.workingDirectory) != 0)) {
        plan.failure = errno;
        _exit(255);
    }
    sigprocmask(SIG_SETMASK, &plan.callerMask, nullptr);
    execve(plan.programPath, plan.argv, plan.envp);
    plan.failure = errno;
    _exit(255);
}

}  // namespace

// The child is created in the caller's memory (no page tables are copied,
// so the cost does not grow with the caller's size), on a stack that is a
// block of the caller's own: the caller is suspended until the child has
// called exec or exited, so it never touches that block meanwhile, and no
// mapping is made and unmapped per run (which in a caller with many threads
// would stall them all on the address-space lock and a TLB flush). An
// overflow of the block runs into the unused stack below this frame, never
// into a frame of the caller.
pid_t StartChild(ChildPlan& plan, int* pidfd) {
    plan.failure = 0;
    alignas(64) char stack[kChildStackSize];
    int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
    if (pidfd != nullptr) {
        flags |= CLONE_PIDFD;
        *pidfd = -1;
    }
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &plan.callerMask);
    const pid_t pid = clone(ChildMain, stack + sizeof stack, flags, &plan, pidfd);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &plan.callerMask, nullptr);
    errno = error;
    return pid;
}

}  // namespace KOVAUtils
