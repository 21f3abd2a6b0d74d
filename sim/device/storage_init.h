// The device init's side of the storage (see storage.h); not public.
#ifndef SIM_DEVICE_STORAGE_INIT_H
#define SIM_DEVICE_STORAGE_INIT_H

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>

#include "device.h"

namespace sim::detail {

// Mounts one volume at its path in the root.
void MountVolume(int root_fd, const Volume &volume, int index);

// Disks, block devices and the file systems on them: images, loop devices
// and the block nodes in the root's /dev. Runs once the device's files are
// in place (the model's RAID trait is read from the root's varninfo.conf).
void AttachStorage(int root_fd, const DeviceOptions &options);

// Exact free space and read-only mounts of the volumes; runs last.
void FinishVolumes(int root_fd, const DeviceOptions &options);

// Program flavours that every device has, relative to /usr; the options'
// own flavours replace them.
std::map<std::string, std::pair<std::string, mode_t>> DefaultUsrFlavours();

}  // namespace sim::detail

#endif
