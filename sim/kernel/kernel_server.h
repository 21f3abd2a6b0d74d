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
