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

namespace KOVAUtils {

// How a child ended.
struct ChildEnd {
    bool known = false;  // false: the status could not be learnt
    bool exited = false;
    int code = 0;  // the exit code when exited, else the signal that ended it
};

// Whether process descriptors report the exit of a reaped child here;
// found out once per process, by a child that exits at once and sends no
// signal to anyone.
bool PidfdReportsExit();

// Reaps the child behind `pidfd`, waiting for its end, or learns its
// status from the kernel when it was reaped already. Reaps nothing else.
ChildEnd ReapByPidfd(int pidfd);

// SIGKILL for the child behind `pidfd`; nothing when it has ended.
void KillByPidfd(int pidfd);

// Reaps child `pid`, waiting at most until `deadline`; `expired` tells
// that the deadline passed first (the child is not reaped then).
ChildEnd ReapByPid(pid_t pid, const sys::Deadline& deadline, bool& expired);

}  // namespace KOVAUtils

#endif
