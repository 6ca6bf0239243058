// SPDX-License-Identifier: Apache-2.0
#include "child_exit.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/types.h>

#include <atomic>

#include "sys/fd.h"
#include "sys/memory.h"
#include "sys/retry.h"

// The kernel's process-descriptor information (Linux 6.13; the exit status
// in it from 6.15), newer than the C library's headers here.
#ifndef PIDFD_GET_INFO
struct pidfd_info {  // NOLINT(readability-identifier-naming): kernel ABI name

    __u64 mask;
    __u64 cgroupid;
    __u32 pid;
    __u32 tgid;
    __u32 ppid;
    __u32 ruid;
    __u32 rgid;
    __u32 euid;
    __u32 egid;
    __u32 suid;
    __u32 sgid;
    __u32 fsuid;
    __u32 fsgid;
    __s32 exit_code;  // NOLINT(readability-identifier-naming): kernel ABI name
};
#define PIDFD_GET_INFO _IOWR(0xFF, 11, struct pidfd_info)
#endif
#ifndef PIDFD_INFO_EXIT
#define PIDFD_INFO_EXIT (1UL << 3)
#endif

namespace KOVAUtils {
namespace process {

namespace {

ChildEnd FromWaitStatus(int status) {
    ChildEnd end;
    if (WIFEXITED(status)) {
        end.known = true;
        end.exited = true;
        end.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.known = true;
        end.code = WTERMSIG(status);
    }
    return end;
}

// Reaps the child behind `pidfd`, waiting for its end; -1 with errno
// (ECHILD: someone else reaped it).
int WaitByPidfd(int pidfd, siginfo_t& info) {
    return sys::RetryOnInterrupt([&] {
        return waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | __WALL);
    });
}

// The wait status the kernel recorded for the ended child behind `pidfd`;
// false when it has none (a kernel before 6.15, or a reap under way).
bool RecordedExit(int pidfd, int& status) {
    struct pidfd_info info = {};
    info.mask = PIDFD_INFO_EXIT;
    if (ioctl(pidfd, PIDFD_GET_INFO, &info) != 0 || (info.mask & PIDFD_INFO_EXIT) == 0) {
        return false;
    }
    status = info.exit_code;
    return true;
}

// The status of a child reaped by someone else. Its exit is recorded
// as it is reaped; a reap that is under way is given a moment.
ChildEnd ExitFromKernel(int pidfd) {
    const sys::Deadline moment = sys::Deadline::after(100);
    do {
        int status = 0;
        if (RecordedExit(pidfd, status)) {
            return FromWaitStatus(status);
        }
        sys::PauseBefore(moment, 100);
    } while (!moment.passed());
    return ChildEnd();
}

int ExitAtOnce(void*) {
    _exit(0);
}

// What a probe learnt: the kernel's answer, or nothing (a passing shortage
// of descriptors, processes or memory kept it from asking).
enum class Probe { kReports, kDoesNotReport, kUnknown };

bool PassingShortage(int error) {
    return error == EMFILE || error == ENFILE || error == EAGAIN || error == ENOMEM;
}

Probe ProbePidfdExit() {
    // The caller is suspended until the child has exited (CLONE_VFORK);
    // the child needs next to no stack.
    const sys::GuardedStack stack(4096);
    if (!stack.valid()) {
        return Probe::kUnknown;
    }
    int pidfd = -1;
    // Exit signal 0: no SIGCHLD reaches the host, the system never reaps
    // it, and a host's waitpid(-1) does not see it.
    const pid_t pid =
        clone(ExitAtOnce, stack.top(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD, nullptr, &pidfd);
    if (pid < 0) {
        return PassingShortage(errno) ? Probe::kUnknown : Probe::kDoesNotReport;
    }
    const sys::FileDescriptor owner(pidfd);
    siginfo_t info = {};
    if (WaitByPidfd(owner.get(), info) != 0) {
        sys::RetryOnInterrupt([&] {
            return waitpid(pid, nullptr, __WALL);
        });
        return Probe::kDoesNotReport;
    }
    int status = 0;
    if (RecordedExit(owner.get(), status)) {
        return WIFEXITED(status) ? Probe::kReports : Probe::kDoesNotReport;
    }
    return PassingShortage(errno) ? Probe::kUnknown : Probe::kDoesNotReport;
}

}  // namespace

bool PidfdReportsExit() {
    // The kernel's answer, once known, holds for the life of the process.
    static std::atomic<int> known{static_cast<int>(Probe::kUnknown)};
    const int answer = known.load(std::memory_order_acquire);
    if (answer != static_cast<int>(Probe::kUnknown)) {
        return answer == static_cast<int>(Probe::kReports);
    }
    const Probe probe = ProbePidfdExit();
    if (probe != Probe::kUnknown) {
        known.store(static_cast<int>(probe), std::memory_order_release);
    }
    return probe == Probe::kReports;
}

ChildEnd ReapByPidfd(int pidfd) {
    siginfo_t info = {};
    if (WaitByPidfd(pidfd, info) != 0) {
        return errno == ECHILD ? ExitFromKernel(pidfd) : ChildEnd();
    }
    ChildEnd end;
    end.known = true;
    end.exited = info.si_code == CLD_EXITED;
    end.code = info.si_status;
    return end;
}

bool ReapByPid(pid_t pid, const sys::Deadline& deadline, ChildEnd& end) {
    // Without a deadline the wait blocks; with one it is polled.
    const int flags = deadline.limited() ? WNOHANG : 0;
    int status = 0;
    for (;;) {
        const pid_t waited = sys::RetryOnInterrupt([&] {
            return waitpid(pid, &status, flags);
        });
        if (waited == pid || waited < 0) {
            end = waited == pid ? FromWaitStatus(status) : ChildEnd();
            return true;
        }
        if (deadline.passed()) {
            errno = ETIMEDOUT;
            return false;
        }
        sys::PauseBefore(deadline, 1000);
    }
}

ChildHandle::~ChildHandle() {
    if (active()) {
        signal(SIGKILL);
        reap(sys::Deadline());
    }
}

void ChildHandle::adopt(pid_t pid, int pidfd, bool byPidfd) {
    pid_ = pid;
    pidfd_.reset(pidfd);
    byPidfd_ = byPidfd && pidfd >= 0;
    reaped_ = false;
    end_ = ChildEnd();
}

bool ChildHandle::signal(int signal) {
    if (!active()) {
        return false;
    }
    if (pidfd_.valid()) {
        return syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0U) == 0;
    }
    return ::kill(pid_, signal) == 0;
}

bool ChildHandle::reap(const sys::Deadline& deadline) {
    if (!active()) {
        return true;
    }
    if (pidfd_.valid() && deadline.limited()) {
        struct pollfd ended = {pidfd_.get(), POLLIN, 0};
        if (sys::PollUntil(&ended, 1, deadline) == 0) {
            return false;
        }
    }
    if (byPidfd_) {
        end_ = ReapByPidfd(pidfd_.get());
    } else {
        if (!ReapByPid(pid_, pidfd_.valid() ? sys::Deadline() : deadline, end_)) {
            return false;
        }
    }
    reaped_ = true;
    return true;
}

}  // namespace process
}  // namespace KOVAUtils
