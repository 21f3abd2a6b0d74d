// Makes one system call fail in the calling process from now on, the way a
// failing medium makes it fail: for code run inside the device through
// Device::RunFunction, whose forked copy alone carries the filter.
//
//   dev.RunFunction([] {
//       ASSERT_TRUE(sim::test::FailSyscall(SYS_fsync, EIO));
//       ...                                   // every fsync(2) gives EIO
//   });
#ifndef TESTS_SUPPORT_SYSCALL_FAULT_H
#define TESTS_SUPPORT_SYSCALL_FAULT_H

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "device/mount_faults.h"

namespace sim::test {

inline bool FailSyscall(long nr, int err)
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompAuditArch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

}  // namespace sim::test

#endif
