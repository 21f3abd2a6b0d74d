// The device init (PID 1 of the device's namespaces); not public.
#ifndef SIM_DEVICE_DEVICE_INIT_H
#define SIM_DEVICE_DEVICE_INIT_H

#include <sys/types.h>

#include <string>
#include <string_view>

#include "device.h"
#include "kernel/unique_fd.h"

namespace sim::detail {

// The root in the device's mount namespace, where commands chroot.
inline constexpr char kRoot[] = "/tmp/root";
// The real procfs of the device, inside the root.
inline constexpr char kRealProc[] = "/.varnsim/proc";
// The simulator's own files, outside the root (not visible inside).
inline constexpr char kWork[] = "/tmp/work";

// Runs as PID 1 of a new PID namespace: enters new mount and IPC
// namespaces, builds the root, reports "ready" (passing the /dev/log socket
// and a descriptor of the root) or "error TEXT" on control_fd, then reaps
// orphans until control_fd closes. Never returns.
[[noreturn]] void RunDeviceInit(const DeviceOptions &options, int control_fd);

// Lays the device's own compiled program flavours (flavours.cpp: built
// programs, read from the build tree before the device's namespaces hide
// it) into the options, except where the test placed its own. Script
// flavours come from DefaultUsrFlavours (storage_init.h).
void AddDefaultFlavours(DeviceOptions &options);

// The periphery (periphery.cpp), built by init in the device's mount
// namespace. /dev/ttyS1 as a pseudo-terminal: returns its other end (for
// the simulator), and keeps the line's own end open in *line_keeper.
int BuildSerialLine(int root_fd, const DeviceOptions &options, simkernel::UniqueFd *line_keeper);
// The device's /sbin, writable over the host's, with the recording reboot,
// poweroff and halt.
void MountSbin(int root_fd);
// A zone file for /etc/localtime that follows a POSIX TZ rule.
std::string TimeZoneFile(std::string_view rule);

}  // namespace sim::detail

#endif
