// Makes one system call fail in the calling process from now on, the way a
// failing medium makes it fail: for code run inside the device through
// Device::RunFunction, whose forked copy alone carries the filter.
//
//   dev.RunFunction([] {
//       ASSERT_TRUE(sim::test::FailSyscall(SYS_fsync, EIO));
//       ...                                   // every fsync(2) gives EIO
//   });
//
// FailSyscallWithArg narrows it to the calls with one argument's value.
#ifndef TESTS_SUPPORT_SYSCALL_FAULT_H
#define TESTS_SUPPORT_SYSCALL_FAULT_H

#include <endian.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "device/mount_faults.h"

namespace sim::test {

namespace detail {

inline bool InstallFilter(sock_filter *code, unsigned short len)
{
    sock_fprog prog{len, code};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

inline constexpr std::uint32_t Errno(int err)
{
    return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA);
}

}  // namespace detail

inline bool FailSyscall(long nr, int err)
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompAuditArch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, detail::Errno(err)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return detail::InstallFilter(code, sizeof code / sizeof code[0]);
}

// The same, only for the calls whose argument `arg` (0-5) has `value` in
// its low 32 bits: a command the kernel refuses while the call itself works.
inline bool FailSyscallWithArg(long nr, unsigned arg, std::uint32_t value, int err)
{
    // The low half of the argument, wherever this byte order keeps it.
    const std::uint32_t low = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + arg * sizeof(std::uint64_t) +
                                                         (BYTE_ORDER == BIG_ENDIAN ? 4 : 0));
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompAuditArch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, detail::Errno(err)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return arg < 6 && detail::InstallFilter(code, sizeof code / sizeof code[0]);
}

}  // namespace sim::test

#endif
