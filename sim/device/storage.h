// The simulated device's storage: disks with a real DOS partition table,
// plain block devices (the RAID system partition), file systems written on
// them, and what volumes are made of. Everything is a sparse image in the
// device's own /tmp (costing only what is written) behind a loop device of
// the host kernel, allocated while the device is built with auto-clear and
// released when the device ends; the device's /dev holds block nodes of
// those loop devices under the device's names.
//
//   sim::DeviceOptions opts;
//   opts.AddDisk({"sda", {{63, 530082, 0x83}, {530145, 100000, 0x82},
//                         {1333332, 200000, 0xfd}}});     // /dev/sda, sda1..3
//   sim::FileSystemImage sys{"/dev/sda1"};                 // ext4 on sda1
//   sys.Put("/etc.defaults/VERSION", sim::PresetFile(opts.model,
//                                                     "/etc.defaults/VERSION"))
//      .Set("/etc.defaults/VERSION", "buildnumber", "7100");
//   opts.PutFileSystem(sys);
//   opts.AddBlockDevice("/dev/md0", 2ull << 30);           // BLKGETSIZE64
//   sim::Volume v{"/volume2"};                             // exact free space
//   v.size_kib = 700000; v.avail_kib = 600000;
//   opts.AddVolume(v);
//
// Unless told otherwise (default_system_disk), a device has the system disk
// of its model: RAID models (supportraid="yes" in varninfo.conf) a 2.4 GiB
// /dev/md0, the others a /dev/sda whose first partition has 4980480
// sectors. In the installer environment that system device carries an
// empty ext4 file system, as a freshly initialised disk does; on a running
// system a 256 MiB ext4 file system holding the recovery patch of the
// installed system in /.varn/patch (VERSION, zImage and their
// checksum.varn).
//
// The device's /sbin/sfdisk reads the partition table of the disk it is
// given ("-l -uS -N<n> /dev/<disk>" prints "/dev/<disk><n> START END
// SECTORS ID SYSTEM") and records each call's arguments, one line of
// tab-separated arguments per call, in kSfdiskCallsPath.
#ifndef SIM_DEVICE_STORAGE_H
#define SIM_DEVICE_STORAGE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// Where the device's sfdisk records its calls (a device path).
inline constexpr char kSfdiskCallsPath[] = "/.sim/sfdisk.args";

enum class VolumeFs { Tmpfs, Ext4, Ext3, Ext2 };

// One primary partition of a DOS partition table.
struct DiskPartition {
    std::uint64_t start = 0;    // first sector (512 bytes)
    std::uint64_t sectors = 0;  // size in sectors
    int type = 0x83;            // type id
};

// /dev/<name> over a sparse image with a DOS partition table written by the
// host's sfdisk, and /dev/<name><n> over each partition.
struct Disk {
    Disk() = default;
    Disk(std::string disk_name, std::vector<DiskPartition> parts, std::uint64_t disk_sectors = 0)
        : name(std::move(disk_name)), partitions(std::move(parts)), sectors(disk_sectors) {}

    std::string name = "sda";
    std::vector<DiskPartition> partitions;  // at most four, numbered from 1
    std::uint64_t sectors = 0;  // the disk's size; 0: just past the last partition
};

// A block device without partitions, such as the RAID system partition.
struct BlockDevice {
    std::string path;         // "/dev/md0"
    std::uint64_t bytes = 0;  // its size, as BLKGETSIZE64 reports it
};

// A file system written on a block device of the device (a disk's partition
// or a plain block device) before the device starts, holding `files`.
struct FileSystemImage {
    FileSystemImage() = default;
    explicit FileSystemImage(std::string device_path, std::string fs_type = "ext4")
        : device(std::move(device_path)), type(std::move(fs_type)) {}

    std::string device;         // "/dev/sda1", "/dev/md0"
    std::string type = "ext4";  // "ext4", "ext3" or "ext2"
    unsigned size_mib = 16;     // the file system's size, at most the device's
    std::map<std::string, std::string> files;  // absolute path inside -> content

    FileSystemImage &Put(std::string path, std::string content);
    // Sets KEY="VALUE" in one of `files` (as DeviceOptions::Set does).
    FileSystemImage &Set(const std::string &path, const std::string &key, const std::string &value);
};

// The model's system disk (see above) for a device whose varninfo.conf says
// supportraid = raid.
Disk DefaultSystemDisk();
BlockDevice DefaultRaidSystemDevice();

}  // namespace sim

#endif  // SIM_DEVICE_STORAGE_H
