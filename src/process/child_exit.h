// SPDX-License-Identifier: Apache-2.0
// Waiting for the child of a run and learning how it ended.
//
// Where the kernel allows it (Linux 6.15 and later), a waiting run holds a
// process descriptor (pidfd) for its child: it becomes readable when the
// child ends, the child is reaped through it alone, and when someone else
// reaped the child first (the system for a host that set SA_NOCLDWAIT or
// ignores SIGCHLD, or a host that calls waitpid(-1)) the kernel still hands
// out the exit status through it. No run then touches the SIGCHLD action,
// and no run can reap a process that is not its own child.
//
// On older kernels the child is waited for by its process id, and the
// SA_NOCLDWAIT flag is held off while any waiting run lasts
// (child_wait_flag.h).
#ifndef KOVAUTILS_SRC_PROCESS_CHILD_EXIT_H
#define KOVAUTILS_SRC_PROCESS_CHILD_EXIT_H

#include <sys/types.h>

#include "sys/deadline.h"
#include "sys/fd.h"

namespace KOVAUtils {
namespace process {

// How a child ended.
struct ChildEnd {
    bool known = false;  // false: the status could not be learnt
    bool exited = false;
    int code = 0;  // the exit code when exited, else the signal that ended it
};

// Whether process descriptors report the exit of a reaped child here;
// found out by a child that exits at once and sends no signal to anyone.
// The kernel's answer is kept for the life of the process (it is the one
// thing a run keeps process-wide besides the SIGCHLD hold); a probe that a
// passing shortage (EMFILE, ENFILE, EAGAIN, ENOMEM) cut short is tried
// again by the next run, and says false meanwhile.
bool PidfdReportsExit();

// Reaps the child behind `pidfd`, waiting for its end, or learns its
// status from the kernel when it was reaped already. Reaps nothing else.
ChildEnd ReapByPidfd(int pidfd);

// Reaps child `pid`, waiting at most until `deadline`, into `end`; false
// (ETIMEDOUT) when the deadline passed first: the child is not reaped then.
bool ReapByPid(pid_t pid, const sys::Deadline& deadline, ChildEnd& end);

// The child of a waiting run, reaped through its process descriptor where
// the kernel reports exits (PidfdReportsExit), else by its process id; the
// descriptor, where there is one, tells its end on both paths. A handle
// left with an unreaped child kills it and reaps it.
class ChildHandle {
public:
    ChildHandle() = default;
    ChildHandle(const ChildHandle&) = delete;
    ChildHandle& operator=(const ChildHandle&) = delete;
    ~ChildHandle();

    // Takes the child `pid` and its descriptor `pidfd` (-1: none);
    // `byPidfd` reaps it through the descriptor.
    void adopt(pid_t pid, int pidfd, bool byPidfd);
    // True from adopt() until the child is reaped.
    bool active() const { return pid_ > 0 && !reaped_; }
    pid_t pid() const { return pid_; }
    // Readable once the child has ended; -1 when there is none.
    int endDescriptor() const { return pidfd_.get(); }
    // Sends `signal` to the child; false once it is reaped, or when the
    // signal could not be sent.
    bool signal(int signal);
    // Reaps the child, waiting at most until `deadline`; false when the
    // deadline passed first (the child is still unreaped then).
    bool reap(const sys::Deadline& deadline);
    // How the child ended, once reaped.
    const ChildEnd& end() const { return end_; }

private:
    pid_t pid_ = -1;
    sys::FileDescriptor pidfd_;
    bool byPidfd_ = false;
    bool reaped_ = false;
    ChildEnd end_;
};

}  // namespace process
}  // namespace KOVAUtils

#endif
