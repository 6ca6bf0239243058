// SPDX-License-Identifier: Apache-2.0
// The code that runs in the child shares the caller's memory until exec,
// on a stack mapping of its own. It may therefore only:
//   - call async-signal-safe system calls (sigaction, sigprocmask, dup2,
//     close_range, open, getdents64, close, getrlimit, setpgid, chdir,
//     and setgroups, setgid, setuid, capset as raw system calls:
//     the C library's wrappers would signal the caller's threads to change
//     theirs too; execve, _exit),
//   - read the plan, and write its `failure` field;
// it must not allocate, take a lock, touch errno-dependent state of the
// caller other than through the plan, or return into the caller's code.
#include "child.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

#include <new>

namespace KOVAUtils {
namespace process {

namespace {

// The child's stack: what it runs needs a few KiB, a directory buffer
// included; only the pages it touches are ever backed.
constexpr size_t kChildStackSize = size_t{64} * 1024;

// Left uninstrumented so that sanitizers never see a half-torn-down stack.
#define KOVA_CHILD_CODE __attribute__((no_sanitize_address))

// A handler of the caller must never run in the child, which still shares
// the caller's memory until exec. SIGPIPE and SIGXFSZ go back to their
// default, so that a program in a pipeline ends quietly when its reader
// goes; every other ignored signal stays ignored, as across any exec
// (nohup relies on it).
KOVA_CHILD_CODE void ResetSignals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) != 0) {
            continue;
        }
        const bool handled = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
        const bool restored = action.sa_handler == SIG_IGN && (sig == SIGPIPE || sig == SIGXFSZ);
        if (handled || restored) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            sigaction(sig, &action, nullptr);
        }
    }
}

// Closes the descriptors that /proc/self/fd lists, from 3 up.
KOVA_CHILD_CODE bool CloseListedFrom3() {
    const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    alignas(8) char buffer[4096];
    long got;
    while ((got = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < got;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
            const char* entry = buffer + at;
            const unsigned short length = *reinterpret_cast<const unsigned short*>(entry + 16);
            int fd = 0;
            bool number = entry[19] != '\0';
            for (const char* c = entry + 19; *c != '\0'; ++c) {
                number = number && *c >= '0' && *c <= '9';
                fd = fd * 10 + (*c - '0');
            }
            if (number && fd > 2 && fd != dir) {
                close(fd);
            }
            at += length;
        }
    }
    close(dir);
    return got == 0;
}

// Every descriptor from 3 up: close_range where the kernel has it (5.9,
// and not refused by a container's filter), else the listed ones, else a
// sweep up to the hard limit (no descriptor can lie above it but one
// opened before the limit was lowered).
KOVA_CHILD_CODE void CloseDescriptorsFrom3() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
#endif
    if (CloseListedFrom3()) {
        return;
    }
    struct rlimit limit;
    rlim_t end = rlim_t{1} << 20;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY) {
        end = limit.rlim_max < (rlim_t{1} << 30) ? limit.rlim_max : rlim_t{1} << 30;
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

// No capability is left to the child of a user other than root: a caller
// that holds some (ambient ones, or permitted ones kept across its own
// setuid) keeps them across setuid, and ambient ones across exec too.
// Empty permitted, effective and inheritable sets, which the kernel always
// allows, empty the ambient set with them (it never holds what is not
// both permitted and inheritable).
KOVA_CHILD_CODE bool DropCapabilities() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capset, &header, none) == 0;
}

// Groups, then group id, then user id: the order in which each step still
// has the right to take the next. Root keeps its capabilities: exec gives
// them back to it anyway, and before exec they may be needed to enter the
// working directory.
KOVA_CHILD_CODE bool TakeIdentity(const ChildPlan& plan) {
    return syscall(SYS_setgroups, plan.groupCount, plan.groups) == 0 &&
           syscall(SYS_setgid, plan.gid) == 0 && syscall(SYS_setuid, plan.uid) == 0 &&
           (plan.uid == 0 || DropCapabilities());
}

// Executes the first of the plan's programs that can be, as execvp goes
// through PATH: a file that is missing or refused is passed over, any
// other failure ends the search. Returns the errno of the failure: EACCES
// when some file was refused, else that of the last one tried.
KOVA_CHILD_CODE int ExecFirst(const ChildPlan& plan) {
    bool refused = false;
    int error = ENOENT;
    for (char* const* program = plan.programs; *program != nullptr; ++program) {
        execve(*program, plan.argv, plan.envp);
        error = errno;
        switch (error) {
        case EACCES:
            refused = true;
            break;
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
        case ENODEV:
        case ETIMEDOUT:
            break;
        default:
            return error;
        }
    }
    return refused ? EACCES : error;
}

// The identity changes before anything is done as that identity: the
// working directory is entered, and the program looked for, with the
// child's own rights.
KOVA_CHILD_CODE int ChildMain(void* argument) {
    ChildPlan& plan = *static_cast<ChildPlan*>(argument);
    ResetSignals();
    if (!WireStreams(plan) || (plan.newProcessGroup && setpgid(0, 0) != 0) ||
        (plan.setIdentity && !TakeIdentity(plan)) ||
        (plan.workingDirectory != nullptr && chdir(plan.workingDirectory) != 0)) {
        plan.failure = errno;
        _exit(255);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    plan.failure = ExecFirst(plan);
    _exit(255);
}

}  // namespace

char* ChildStack::top() {
    if (stack_ == nullptr) {
        std::unique_ptr<sys::GuardedStack> made(new (std::nothrow)
                                                    sys::GuardedStack(kChildStackSize));
        if (made == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        if (!made->valid()) {
            return nullptr;
        }
        stack_ = std::move(made);
    }
    return stack_->top();
}

// The child is created in the caller's memory (no page tables are copied,
// so the cost does not grow with the caller's size), on its own stack.
// Every signal stays blocked in the caller's thread while the child shares
// its memory, so no handler of the caller runs before the child has reset
// it.
pid_t StartChild(ChildPlan& plan, ChildStack& stack, int* pidfd) {
    plan.failure = 0;
    char* const top = stack.top();
    if (top == nullptr) {
        return -1;
    }
    sigset_t all;
    sigset_t callerMask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &callerMask);
    int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
    if (pidfd != nullptr) {
        *pidfd = -1;
        flags |= CLONE_PIDFD;
    }
    pid_t pid = clone(ChildMain, top, flags, &plan, pidfd);
    if (pid < 0 && errno == EINVAL && pidfd != nullptr) {
        // A kernel without CLONE_PIDFD.
        pid = clone(ChildMain, top, flags & ~CLONE_PIDFD, &plan, nullptr);
    }
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    errno = error;
    return pid;
}

}  // namespace process
}  // namespace KOVAUtils
