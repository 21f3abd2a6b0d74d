// The device's kernel surfaces as one FUSE file system, mounted at a
// directory of the caller's choice:
//
//   dev/mtd0 ... dev/mtdN-1            the flash partitions (NOR semantics,
//                                      MTD ioctls and the device's own
//                                      resize and FIS-rewrite requests; on
//                                      an MSys flash its layout requests)
//   dev/varnbios                       the board controller's driver node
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

// The board controller's requests on dev/varnbios (read-write, type 'K').
inline constexpr unsigned kIocBiosHwCommand = 0xC0884B01u;    // 136-byte command record
inline constexpr unsigned kIocBiosAutoPowerOn = 0xC1344B13u;  // 308-byte schedule record
inline constexpr unsigned kIocBiosTimeGet = 0xC0074B05u;      // 7 bytes: s, min, h, day, month, year % 100, weekday

// The MSys flash's requests as this server takes them. The device's own
// (0x40044D18 format, 0x40044D19 partition, 0x80044D1A layout) encode a
// size of 4 bytes whatever they pass, so FUSE cannot carry them; the shim
// (sim/shim) turns each into the request of the same meaning with its true
// size: the unit count, eight int32 unit counts, eight (size, data length)
// uint32 pairs.
inline constexpr unsigned kIocMsysFormat = 0x40044D78u;
inline constexpr unsigned kIocMsysPartition = 0x40204D79u;
inline constexpr unsigned kIocMsysLayout = 0x80404D7Au;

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
