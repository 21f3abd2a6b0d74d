// The device's kernel surfaces as one FUSE file system, mounted at a
// directory of the caller's choice:
//
//   dev/mtd0 ... dev/mtdN-1            the flash partitions (NOR semantics,
//                                      MTD ioctls and the device's own
//                                      resize and FIS-rewrite requests)
//   proc/mtd                           the partition table, live
//   proc/sys/kernel/varn_install_flag  install reference count
//   proc/sys/kernel/varn_dyn_module    integer setting
//
// Every request is appended to the journal (JSON lines, see journal.h).
//
// The devices decide what the MTD character driver decides: the open mode
// (only MEMGETINFO on a read-only descriptor, EPERM for the rest), ranges
// and alignment, locks, a write cut at the end and ENOSPC past it, O_TRUNC
// ignored and a truncation refused with EINVAL. What a FUSE file cannot
// imitate: it is a regular file with the window's size (the device node is
// a character device of size 0), and lseek and O_APPEND follow the kernel's
// generic file rules, which FUSE never asks the server about: the driver
// refuses a seek past the end with EINVAL, here it succeeds (a read there
// then gives 0 bytes and a write ENOSPC, as on the device); the driver
// ignores O_APPEND, here a write goes to the end and gets ENOSPC. The
// product must rely on neither.
#ifndef SIMKERNEL_KERNEL_SERVER_H
#define SIMKERNEL_KERNEL_SERVER_H

#include <string>

#include "kernel_config.h"

namespace simkernel {

// The device's own MTD requests (type 'M', written records).
inline constexpr unsigned kIocModifyPartSize = 0x40084D16u;  // {start, size}
inline constexpr unsigned kIocModifyFisEntry = 0x401C4D17u;  // {name[16], start, size, datalen}

// Mounts the file system at mountpoint and serves it until SIGTERM, SIGINT
// or SIGHUP, then unmounts. Once mounted, one byte is written to ready_fd
// (when it is not -1) and ready_fd is closed; on a failure before that the
// error text is written there instead. Returns 0 after a clean stop.
int RunKernelServer(const KernelConfig &config, const std::string &mountpoint, int ready_fd);

}  // namespace simkernel

#endif
