// devsim's storage options (see storage_args.h).
#include "storage_args.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace devsim {

// Shown by devsim --help; the --disk example matches what ParseDisk accepts.
const char kStorageUsage[] =
    "storage (sizes in KiB, or with a suffix K, M or G):\n"
    "  --disk NAME=PART,...        /dev/NAME (NAME: lower-case letters and digits)\n"
    "                              with a DOS partition table; PART is\n"
    "                              START+SECTORS[:TYPE] (type id in hex, default 83)\n"
    "                              or - for an empty slot, e.g.\n"
    "                              --disk sda=63+530082:83,530145+100000:82,1333332+200000:fd\n"
    "  --md0 SIZE                  the RAID system device /dev/md0 of this size\n"
    "  --no-system-disk            without the model's system disk (md0 on RAID\n"
    "                              models, else sda with a 2.4 GiB first partition)\n"
    "  --volume PATH[:OPT,...]     a volume (or changes to one): size=SIZE, avail=SIZE\n"
    "                              (exact free space, at most the size),\n"
    "                              fs=tmpfs|ext4|ext3|ext2, ro\n"
    "                              e.g. --volume /volume1:size=900M,avail=600000\n"
    "  --package-marker NAME       an installed, enabled package (/var/packages/NAME/enabled)\n"
    "  --system-on-disk BUILD[@DEV]\n"
    "                              an installed system of that build on the system\n"
    "                              partition (DEV: default /dev/md0 on RAID models, else\n"
    "                              /dev/sda1), as the installer (--installer) finds it;\n"
    "                              without it the installer finds an empty file system\n";

namespace {

// strtoull in base 10. Empty text, a leading '-' (which strtoull would otherwise wrap to a huge
// value) and any trailing character are refused; for example, "12x" stops at 'x' and throws.
std::uint64_t ParseNumber(const std::string &text, const std::string &what)
{
    char *end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end)
        throw StorageUsageError("bad " + what + " " + text);
    return n;
}

// KiB from "600000", "600000K", "512M", "2G".
std::uint64_t ParseKib(std::string text, const std::string &what)
{
    // With no suffix the number is already KiB. "512M" gives 512 * 1024 = 524288 and "2G" gives
    // 2097152; a bare "M" leaves empty text, which ParseNumber refuses.
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K': case 'k': unit = 1; text.pop_back(); break;
        case 'M': case 'm': unit = 1024; text.pop_back(); break;
        case 'G': case 'g': unit = 1024 * 1024; text.pop_back(); break;
        default: break;
        }
    }
    return ParseNumber(text, what) * unit;
}

// getline splitting: "a,,b" gives "a", "", "b"; a trailing separator adds no empty item; empty
// text gives no items.
std::vector<std::string> Split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, sep))
        out.push_back(item);
    return out;
}

sim::Disk ParseDisk(const std::string &spec)
{
    const auto eq = spec.find('=');
    // eq == 0 refuses an empty name such as "=63+100".
    if (eq == std::string::npos || eq == 0)
        throw StorageUsageError("--disk needs NAME=PART,..., got " + spec);
    // The name becomes /dev/NAME and /dev/NAME1 ... of the device: a plain
    // name of a disk, nothing that reaches another directory.
    const std::string name = spec.substr(0, eq);
    // At most 32 characters, only lower-case letters and digits, and a letter first: "sda" and
    // "sdb2" pass, while "1a", "Sda" and "../x" are refused.
    if (name.size() > 32 || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos ||
        !std::islower(static_cast<unsigned char>(name[0])))
        throw StorageUsageError("--disk " + spec + ": \"" + name +
                                "\" is not a plain device name (lower-case letters and digits, such as sda)");
    sim::Disk disk(name, {});
    for (const std::string &part : Split(spec.substr(eq + 1), ',')) {
        // "-" keeps an empty slot so later partitions keep their numbers: "-,63+100" puts the
        // partition in the second slot.
        if (part == "-") {
            disk.partitions.push_back({0, 0, 0});
            continue;
        }
        const auto plus = part.find('+');
        // The colon is found anywhere in the part, so the sector count is the text between '+' and
        // ':'. For example, "63+530082:83" gives start 63, 530082 sectors, type 0x83.
        const auto colon = part.find(':');
        if (plus == std::string::npos)
            throw StorageUsageError("--disk partition needs START+SECTORS[:TYPE], got " + part);
        sim::DiskPartition p;
        p.start = ParseNumber(part.substr(0, plus), "start sector");
        p.sectors = ParseNumber(part.substr(plus + 1, colon == std::string::npos ? std::string::npos : colon - plus - 1),
                                "sector count");
        if (colon != std::string::npos) {
            char *end = nullptr;
            const std::string id = part.substr(colon + 1);
            // The type is read as hex: "fd" gives 253, "83" gives 131.
            p.type = static_cast<int>(std::strtoul(id.c_str(), &end, 16));
            if (id.empty() || *end)
                throw StorageUsageError("bad partition type " + id);
        }
        disk.partitions.push_back(p);
    }
    // An empty list after '=' gives no partitions and is refused here, as is a fifth partition.
    if (disk.partitions.empty() || disk.partitions.size() > 4)
        throw StorageUsageError("--disk takes one to four partitions");
    return disk;
}

// Builds the volume from any volume with the same path already in opts (the last match wins), so a
// later --volume changes only the options it names.
sim::Volume ParseVolume(const std::string &spec, const sim::DeviceOptions &opts)
{
    const auto colon = spec.find(':');
    const std::string path = spec.substr(0, colon);
    if (path.empty() || path[0] != '/')
        throw StorageUsageError("--volume needs an absolute path, got " + spec);
    sim::Volume v{path, 256};
    for (const sim::Volume &existing : opts.volumes) {
        if (existing.path == path)
            v = existing;
    }
    // With no options, the volume is returned unchanged, or as a new default volume for that path.
    if (colon == std::string::npos)
        return v;
    for (const std::string &opt : Split(spec.substr(colon + 1), ',')) {
        const auto eq = opt.find('=');
        const std::string key = opt.substr(0, eq);
        // An option without '=' gets an empty value, so "size" alone fails in ParseKib.
        const std::string val = eq == std::string::npos ? "" : opt.substr(eq + 1);
        if (key == "size") {
            v.size_kib = ParseKib(val, "volume size");
            if (v.size_kib == 0)
                throw StorageUsageError("a volume needs a size");
        } else if (key == "avail") {
            v.avail_kib = ParseKib(val, "free space");
        } else if (key == "fs") {
            if (val == "tmpfs")
                v.fs = sim::VolumeFs::Tmpfs;
            else if (val == "ext4")
                v.fs = sim::VolumeFs::Ext4;
            else if (val == "ext3")
                v.fs = sim::VolumeFs::Ext3;
            else if (val == "ext2")
                v.fs = sim::VolumeFs::Ext2;
            else
                throw StorageUsageError("unknown volume file system " + val);
        } else if (key == "ro" && eq == std::string::npos) {
            // ro is taken only in its bare form; "ro=1" falls through to the unknown-option error.
            v.read_only = true;
        } else {
            throw StorageUsageError("unknown volume option " + opt);
        }
    }
    // The size to check against is size_kib when set, otherwise size_mib * 1024. For example,
    // size=900M gives 921600 KiB, so avail=600000 passes.
    const std::uint64_t size_kib = v.size_kib ? v.size_kib : std::uint64_t{v.size_mib} * 1024;
    // The check applies only when a free-space value is present; equal to the size is allowed.
    if (v.avail_kib && *v.avail_kib > size_kib)
        throw StorageUsageError("--volume " + spec + ": its free space of " + std::to_string(*v.avail_kib) +
                                " KiB is more than its size, " + std::to_string(size_kib) + " KiB");
    return v;
}

}  // namespace

// Disks, md0 and package names are validated here; volume specs are only stored, because they are
// parsed in ApplyStorageArgs against the volumes already in the options.
bool ParseStorageOption(const std::string &opt, const std::function<std::string()> &value, StorageArgs *args)
{
    if (opt == "--disk") {
        args->disks.push_back(ParseDisk(value()));
    } else if (opt == "--md0") {
        const std::uint64_t kib = ParseKib(value(), "--md0 size");
        if (kib == 0)
            throw StorageUsageError("--md0 needs a size");
        // KiB to bytes: "--md0 1G" gives 1048576 KiB, which is 1073741824 bytes.
        args->block_devices.push_back({"/dev/md0", kib * 1024});
    } else if (opt == "--no-system-disk") {
        args->no_system_disk = true;
    } else if (opt == "--volume") {
        args->volume_specs.push_back(value());
    } else if (opt == "--package-marker") {
        const std::string name = value();
        // Refusing '/', "." and ".." keeps the marker at /var/packages/NAME/enabled.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            throw StorageUsageError("bad package name " + name);
        args->package_markers.push_back(name);
    } else if (opt == "--system-on-disk") {
        const std::string spec = value();
        // Only the build number before '@' is checked here, and the parsed value is discarded; the
        // device part is not checked and the spec is kept whole.
        ParseNumber(spec.substr(0, spec.find('@')), "build number");
        args->systems_on_disk.push_back(spec);
    } else {
        return false;
    }
    return true;
}

// Order matters: each volume spec is parsed only after the earlier ones are added, so repeated
// --volume options for one path build on each other.
void ApplyStorageArgs(const StorageArgs &args, sim::DeviceOptions *opts)
{
    for (const sim::Disk &d : args.disks)
        opts->AddDisk(d);
    for (const sim::BlockDevice &b : args.block_devices)
        opts->AddBlockDevice(b.path, b.bytes);
    opts->default_system_disk = !args.no_system_disk;
    for (const std::string &spec : args.volume_specs)
        opts->AddVolume(ParseVolume(spec, *opts));
    for (const std::string &name : args.package_markers)
        opts->Put("/var/packages/" + name + "/enabled", "");
    const std::string version = "/etc.defaults/VERSION";
    const std::string conf = "/etc.defaults/varninfo.conf";
    for (const std::string &spec : args.systems_on_disk) {
        const auto at = spec.find('@');
        // Whether the model supports RAID is read from its preset varninfo.conf, and that chooses
        // the default device.
        const bool raid = sim::PresetFile(opts->model, conf).find("supportraid=\"yes\"") != std::string::npos;
        // "1234@/dev/sdb1" uses /dev/sdb1; plain "1234" uses /dev/md0 or /dev/sda1.
        const std::string device = at != std::string::npos ? spec.substr(at + 1) : raid ? "/dev/md0" : "/dev/sda1";
        sim::FileSystemImage fs{device};
        // The model's preset VERSION gets the requested buildnumber, and the model's varninfo.conf
        // is copied in beside it.
        fs.Put(version, sim::PresetFile(opts->model, version))
            .Set(version, "buildnumber", spec.substr(0, at))
            .Put(conf, sim::PresetFile(opts->model, conf));
        opts->PutFileSystem(fs);
    }
}

}  // namespace devsim
