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
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

namespace KOVAUtils {

namespace {

// The child's own stack.
constexpr size_t kChildStackSize = 64 * 1024;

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
    rlim_t end = 1024 * 1024;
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
// so the cost does not grow with the caller's size).
pid_t StartChild(ChildPlan& plan, int* pidfd) {
    plan.failure = 0;
    const size_t guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapped = kChildStackSize + guard;
    void* stack = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        return -1;
    }
    // An overflow must fault, not run into the caller's memory below.
    if (mprotect(stack, guard, PROT_NONE) != 0) {
        munmap(stack, mapped);
        return -1;
    }
    int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
    if (pidfd != nullptr) {
        flags |= CLONE_PIDFD;
        *pidfd = -1;
    }
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &plan.callerMask);
    const pid_t pid = clone(ChildMain, static_cast<char*>(stack) + mapped, flags, &plan, pidfd);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &plan.callerMask, nullptr);
    munmap(stack, mapped);
    errno = error;
    return pid;
}

}  // namespace KOVAUtils
