// devsim's options for the device's storage: disks and their partition
// tables, the RAID system device, volumes with their size and free space,
// package markers, and an installed system on the system partition.
#ifndef SIM_DEVSIM_STORAGE_ARGS_H
#define SIM_DEVSIM_STORAGE_ARGS_H

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device.h"

namespace devsim {

class StorageUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The usage lines of these options (for devsim --help).
extern const char kStorageUsage[];

struct StorageArgs {
    std::vector<sim::Disk> disks;
    std::vector<sim::BlockDevice> block_devices;
    bool no_system_disk = false;
    std::vector<std::string> volume_specs;  // "PATH[:OPT,...]", applied in order
    std::vector<std::string> package_markers;
    std::vector<std::string> systems_on_disk;  // "BUILD[@DEVICE]"
};

// Takes `opt` when it is one of these options (reading its value through
// `value`) and returns true; false for any other option. Throws
// StorageUsageError for a bad value.
bool ParseStorageOption(const std::string &opt, const std::function<std::string()> &value, StorageArgs *args);

// Puts the storage into the device options (after the model is chosen).
void ApplyStorageArgs(const StorageArgs &args, sim::DeviceOptions *opts);

}  // namespace devsim

#endif
