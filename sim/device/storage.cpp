// The storage options of a device (see storage.h): setters and defaults.
#include "storage.h"

#include <algorithm>
#include <utility>

#include "device.h"
#include "sim_util.h"

namespace sim {

namespace {

// Example: "/dev//sda1/" becomes "/dev/sda1" and "/" stays "/", so two spellings of one path map
// to one key; relative paths or ".." throw.
std::string NormalizePath(const std::string &path)
{
    std::string out;
    for (const std::string &part : detail::DevicePathParts(path))
        out += "/" + part;
    return out.empty() ? "/" : out;
}

template <class T, class Key>
void Replace(std::vector<T> &items, T item, Key key)
{
    // The first item with an equal key is overwritten in place, keeping its position; otherwise
    // the new item goes last.
    for (T &existing : items) {
        if (key(existing) == key(item)) {
            existing = std::move(item);
            return;
        }
    }
    items.push_back(std::move(item));
}

}  // namespace

FileSystemImage &FileSystemImage::Put(std::string path, std::string content)
{
    files[NormalizePath(path)] = std::move(content);
    return *this;
}

FileSystemImage &FileSystemImage::Set(const std::string &path, const std::string &key,
                                      const std::string &value)
{
    // operator[] makes an empty file when the path is new, so the key is appended to nothing.
    std::string &text = files[NormalizePath(path)];
    text = detail::EditKeyValue(text, key, value);
    return *this;
}

// The second partition follows the first directly, the third starts 260352 sectors later, so the
// disk spans 11534336 sectors.
Disk DefaultSystemDisk()
{
    // System, swap and data partitions as a device's installer lays them out.
    return Disk("sda", {{2048, 4980480, 0xfd}, {4982528, 4194304, 0xfd}, {9437184, 2097152, 0xfd}});
}

BlockDevice DefaultRaidSystemDevice()
{
    // 4980480 sectors of 512 bytes, the size of the first partition of DefaultSystemDisk.
    return BlockDevice{"/dev/md0", 4980480ull * 512};
}

DeviceOptions &DeviceOptions::AddVolume(Volume volume)
{
    volume.path = NormalizePath(volume.path);
    Replace(volumes, std::move(volume), [](const Volume &v) { return v.path; });
    return *this;
}

DeviceOptions &DeviceOptions::AddDisk(Disk disk)
{
    // Checked here and again when the storage is built.
    if (disk.partitions.size() > 4)
        throw Error("disk " + disk.name + ": a DOS partition table holds four primary partitions");
    Replace(disks, std::move(disk), [](const Disk &d) { return d.name; });
    return *this;
}

DeviceOptions &DeviceOptions::AddBlockDevice(std::string path, std::uint64_t bytes)
{
    Replace(block_devices, BlockDevice{NormalizePath(path), bytes},
            [](const BlockDevice &b) { return b.path; });
    return *this;
}

DeviceOptions &DeviceOptions::PutFileSystem(FileSystemImage fs)
{
    fs.device = NormalizePath(fs.device);
    Replace(file_systems, std::move(fs), [](const FileSystemImage &f) { return f.device; });
    return *this;
}

}  // namespace sim
