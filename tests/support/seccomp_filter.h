// SPDX-License-Identifier: Apache-2.0
// A seccomp filter that makes the calling process see an older kernel, or
// a container profile: close_range fails with ENOSYS, and the
// process-descriptor information ioctl fails with ENOTTY; or a profile
// that lets a process change its groups but not its user id (setuid,
// setreuid, setresuid fail with EAGAIN). Installed in a
// forked child only: it holds for that process and all it starts, and
// cannot be taken back.
#ifndef KOVAUTILS_TESTS_SUPPORT_SECCOMP_FILTER_H
#define KOVAUTILS_TESTS_SUPPORT_SECCOMP_FILTER_H

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstdint>

namespace kova_test {

enum Refusal : unsigned {
    kRefuseCloseRange = 1,  // close_range: ENOSYS
    kRefusePidfdInfo = 2,   // ioctl(PIDFD_GET_INFO): ENOTTY
    kRefuseSetuid = 4,      // setuid, setreuid, setresuid: EAGAIN
};

// The type and number of the process-descriptor information ioctl (Linux
// 6.13), _IOWR(0xFF, 11, struct pidfd_info), whatever size the caller's
// structure has.
constexpr uint32_t kPidfdGetInfo = 0xFF0B;
#ifdef SYS_close_range
constexpr uint32_t kCloseRange = SYS_close_range;
#else
constexpr uint32_t kCloseRange = 436;
#endif

// Installs the filter for `refusals` (a mask of Refusal); false when the
// kernel takes none.
inline bool RefuseSystemCalls(unsigned refusals) {
    const uint32_t closeRange = (refusals & kRefuseCloseRange) != 0 ? kCloseRange : 0xffffffffU;
    const uint32_t ioctlNumber = (refusals & kRefusePidfdInfo) != 0 ? SYS_ioctl : 0xffffffffU;
    const bool setuid = (refusals & kRefuseSetuid) != 0;
    const uint32_t setuidNumbers[] = {setuid ? SYS_setuid : 0xffffffffU,
                                      setuid ? SYS_setreuid : 0xffffffffU,
                                      setuid ? SYS_setresuid : 0xffffffffU};
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, setuidNumbers[0], 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, setuidNumbers[1], 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, setuidNumbers[2], 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, closeRange, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ioctlNumber, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xFFFF),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kPidfdGetInfo, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTTY),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace kova_test

#endif
