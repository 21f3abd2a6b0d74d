// The device init's side of the storage: sparse images, partition tables
// and file systems written by the host's own tools, loop devices of the host
// kernel, block nodes in the device's /dev, and volume mounts.
#include "storage_init.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "package/checksum_list.h"
#include "sim_util.h"

namespace sim::detail {

namespace {

// Images live in init's own /tmp (a tmpfs the device does not see), as
// sparse files: a 2 GiB disk costs what is written to it.
constexpr char kStorageDir[] = "/tmp/work/storage";
// Sector size for partition starts and sizes, image sizes and each partition's byte range.
constexpr std::uint64_t kSector = 512;
// Compared with statfs's f_type to tell a tmpfs volume, resized by remounting, from an ext one,
// sized with a filler file.
constexpr unsigned long kTmpfsMagic = 0x01021994;
// A running system's system partition: its file system's size, and its
// recovery directory with an installed kernel image of this size.
constexpr unsigned kSystemPartitionMib = 256;
// A path inside the system partition's file system; the three recovery files are put under it.
constexpr char kRecoveryDir[] = "/.varn/patch";
// Size of the generated kernel image; its bytes follow a fixed formula, so the checksum list is
// the same every run.
constexpr size_t kInstalledKernelBytes = 64 * 1024;

// Installed as sbin/sfdisk by DefaultUsrFlavours; its calls path is spelled out and has to stay
// equal to kSfdiskCallsPath. It reads the table straight from the block node with od, refusing a
// disk whose bytes at offset 510 do not mark a partition table.
constexpr char kSfdiskFlavour[] = R"SH(#!/bin/sh
# sfdisk as the device has it, for what the system asks of it:
#   sfdisk -l -uS [-N<n>] <disk>
# prints, in sectors, one line per primary partition of the disk's DOS
# partition table (only partition n with -N):
#   <disk><n> <start> <end> <sectors> <id> <system>
# An empty slot reads "<disk><n> 0 - 0 0 Empty". Every call's arguments are
# recorded, tab-separated, one call per line.
calls=/.sim/sfdisk.args
tab=$(printf '\t')
{ mkdir -p "${calls%/*}" && (IFS=$tab; printf '%s\n' "$*") >>"$calls"; } 2>/dev/null

list=0 part= disk=
for a in "$@"; do
    case "$a" in
    -l) list=1 ;;
    -uS) ;;
    -N*) part=${a#-N} ;;
    -*) echo "sfdisk: unsupported option $a" >&2; exit 1 ;;
    *) disk=$a ;;
    esac
done
if [ "$list" != 1 ] || [ -z "$disk" ]; then
    echo "usage: sfdisk -l -uS [-N#] device" >&2
    exit 1
fi
case "$part" in
'') ;;
[1-4]) ;;
*) echo "sfdisk: no partition $part on $disk" >&2; exit 1 ;;
esac
if [ ! -r "$disk" ]; then
    echo "sfdisk: cannot open $disk for reading" >&2
    exit 1
fi
if [ "$(od -A n -t x1 -j 510 -N 2 "$disk" | tr -d ' \n')" != "55aa" ]; then
    echo "sfdisk: $disk: unrecognized partition table type" >&2
    exit 1
fi

system_name() {
    case "$1" in
    0) echo "Empty" ;;
    5) echo "Extended" ;;
    130) echo "Linux swap / Solaris" ;;
    131) echo "Linux" ;;
    253) echo "Linux raid autodetect" ;;
    *) echo "Unknown" ;;
    esac
}

# One entry of the table: 16 bytes from offset 446; the type id at 4, the
# first sector at 8 and the sector count at 12, little-endian.
print_entry() {
    n=$1
    set -- $(od -A n -t u1 -j $((446 + (n - 1) * 16)) -N 16 "$disk")
    id=$5
    start=$(($9 + ${10} * 256 + ${11} * 65536 + ${12} * 16777216))
    count=$((${13} + ${14} * 256 + ${15} * 65536 + ${16} * 16777216))
    if [ "$count" -eq 0 ]; then
        printf '%-10s %9s %9s %10s %3x  %s\n' "$disk$n" 0 - 0 0 "Empty"
    else
        printf '%-10s %9s %9s %10s %3x  %s\n' "$disk$n" "$start" $((start + count - 1)) "$count" \
            "$id" "$(system_name "$id")"
    fi
}

if [ -n "$part" ]; then
    print_entry "$part"
else
    for n in 1 2 3 4; do print_entry "$n"; done
fi
)SH";

// The loop devices stay attached while init holds them; with auto-clear the
// kernel releases each one when init ends and its mounts are gone.
std::vector<UniqueFd> &LoopHolders()
{
    // A function-local static, so it lives until the process exits, keeping every attached loop
    // device's descriptor open.
    static std::vector<UniqueFd> holders;
    return holders;
}

void EnsureStorageDir()
{
    // EEXIST is accepted so every caller may ask; the directory is not created recursively, so
    // /tmp/work has to exist already.
    if (::mkdir(kStorageDir, 0700) != 0 && errno != EEXIST)
        ThrowErrno(std::string("cannot create ") + kStorageDir);
}

// Runs a host program (init sees the host's /usr) with `input` on its
// standard input; throws with what it printed when it fails.
void RunHost(const std::vector<std::string> &argv, const std::string &input = {})
{
    int in[2];
    int out[2];
    // Both pipes are close-on-exec; dup2 clears that flag on the copies at 0, 1 and 2, so the
    // program inherits only those ends.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        ThrowErrno("pipe");
    UniqueFd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]);
    std::vector<char *> args;
    // argv[0] is the program's path as well as its first argument; execv does not search PATH.
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        ThrowErrno("fork");
    // The child unblocks all signals, since a mask inherited from init would survive exec; stderr
    // joins stdout so a failure message holds both, and 127 reports that exec itself failed.
    if (pid == 0) {
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in_r.get(), 0);
        ::dup2(out_w.get(), 1);
        ::dup2(out_w.get(), 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // The parent closes its copies of the child's ends, so the child sees end of input once in_w
    // is closed and ReadAll sees end of file once the child exits.
    in_r.reset();
    out_w.reset();
    WriteAll(in_w.get(), input);
    in_w.reset();
    std::string printed;
    ReadAll(out_r.get(), &printed);
    int status = 0;
    // Retried on EINTR so an interrupted wait neither loses the status nor leaves a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A nonzero exit or a death by signal throws with the command line and everything it printed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd;
        for (const std::string &a : argv)
            cmd += (cmd.empty() ? "" : " ") + a;
        throw Error(cmd + " failed: " + printed);
    }
}

UniqueFd CreateSparseImage(const std::string &path, std::uint64_t bytes)
{
    // O_EXCL fails if the image exists, so each image name can be used once per init.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd)
        ThrowErrno("cannot create " + path);
    // ftruncate sets the length without allocating blocks, so the file stays sparse until written.
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0)
        ThrowErrno("cannot size " + path);
    return fd;
}

// Attaches a loop device over [offset, offset + size) of the open image and
// returns its device number; the descriptor is kept in LoopHolders().
dev_t AttachLoop(int image_fd, std::uint64_t offset, std::uint64_t size, bool read_only = false)
{
    UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control)
        ThrowErrno("cannot open /dev/loop-control");
    // Parallel devices race for free loop devices: a taken one is busy.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // LOOP_CTL_GET_FREE gives the number of an unbound loop device; another process may claim
        // it before LOOP_CONFIGURE.
        const int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (n < 0)
            ThrowErrno("cannot get a free loop device");
        const std::string node = "/dev/loop" + std::to_string(n);
        UniqueFd loop(::open(node.c_str(), O_RDWR | O_CLOEXEC));
        if (!loop) {
            // The node may not exist yet right after the kernel created the device; the next
            // attempt asks again.
            if (errno == ENOENT || errno == ENXIO)
                continue;
            ThrowErrno("cannot open " + node);
        }
        loop_config config{};
        config.fd = static_cast<__u32>(image_fd);
        config.info.lo_offset = offset;
        // A size limit of 0 means to the end of the image, as MountVolume uses it.
        config.info.lo_sizelimit = size;
        // Auto-clear makes the kernel detach the device once its last opener closes, which is why
        // the descriptor is kept.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
        if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) != 0) {
            // EBUSY means another process configured this device first, so another free one is
            // requested, up to 100 attempts in all.
            if (errno == EBUSY)
                continue;
            ThrowErrno("cannot configure " + node);
        }
        struct stat st {};
        if (::fstat(loop.get(), &st) != 0)
            ThrowErrno("cannot stat " + node);
        LoopHolders().push_back(std::move(loop));
        // st_rdev of the open node is the device number later given to mknodat inside the device.
        return st.st_rdev;
    }
    throw Error("no free loop device");
}

std::string HostLoopNode(dev_t dev)
{
    // Builds the host node name from the minor of the number AttachLoop returned, for mounts in
    // init's own namespace.
    return "/dev/loop" + std::to_string(::minor(dev));
}

void MakeBlockNode(int root_fd, const std::string &path, dev_t dev)
{
    std::string name;
    UniqueFd dir = OpenParentInRoot(root_fd, path, &name, true);
    ::unlinkat(dir.get(), name.c_str(), 0);
    if (::mknodat(dir.get(), name.c_str(), S_IFBLK | 0660, dev) != 0)
        ThrowErrno("cannot create " + path);
}

std::string MountTarget(int root_fd, const std::string &device_path, UniqueFd *holder)
{
    MakeDirsInRoot(root_fd, device_path, 0755);
    *holder = UniqueFd(OpenInRoot(root_fd, device_path, O_PATH | O_DIRECTORY));
    if (!*holder)
        ThrowErrno("cannot open " + device_path);
    // mount() gets the open directory through /proc/self/fd, so the target is the one resolved
    // inside the root rather than a path looked up again; *holder has to stay open until the mount
    // is done.
    return "/proc/self/fd/" + std::to_string(holder->get());
}

// The value of a key in key=value text, quotes and blanks trimmed.
std::string KeyValue(const std::string &text, const std::string &key)
{
    // Example: a line supportraid = "yes" gives yes; the first line whose trimmed key matches
    // wins, and a missing key gives an empty string.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        auto trim = [](std::string s) {
            // Carriage returns and double quotes are trimmed along with blanks, on both the key
            // and the value.
            const char *blanks = " \t\r\"";
            s.erase(0, s.find_first_not_of(blanks));
            s.erase(s.find_last_not_of(blanks) + 1);
            return s;
        };
        if (trim(line.substr(0, eq)) == key)
            return trim(line.substr(eq + 1));
    }
    return {};
}

bool RootSupportsRaid(int root_fd)
{
    // A missing or unreadable varninfo.conf counts as no RAID support, which selects the sda
    // system disk.
    UniqueFd fd(OpenInRoot(root_fd, "/etc.defaults/varninfo.conf", O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd || !ReadAll(fd.get(), &text))
        return false;
    return KeyValue(text, "supportraid") == "yes";
}

// Where a file system of the options goes: an image and a byte range.
struct Region {
    // The image file holding the device; the partitions of a disk share their disk's image.
    std::string image;
    // Byte offset in the image: 0 for a whole disk or block device, start times 512 for a
    // partition.
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
};

std::string ToHex(int value)
{
    char buf[16];
    // Lowercase hex without prefix for sfdisk's type= field, e.g. 131 gives 83.
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(value));
    return buf;
}

// One image per disk name, so disk names must be unique among the disks built.
std::string DiskImage(const Disk &disk) { return std::string(kStorageDir) + "/disk-" + disk.name + ".img"; }

std::string BlockImage(size_t index) { return std::string(kStorageDir) + "/block-" + std::to_string(index) + ".img"; }

std::uint64_t DiskSectors(const Disk &disk)
{
    // Example: partitions ending at 2048+4980480 and 9437184+2097152 give 11534336; a nonzero
    // disk.sectors overrides even a smaller end.
    std::uint64_t end = 2048;  // room for the table of a disk without partitions
    for (const DiskPartition &p : disk.partitions)
        end = std::max(end, p.start + p.sectors);
    return disk.sectors ? disk.sectors : end;
}

void WriteTree(const std::string &dir, const std::map<std::string, std::string> &files)
{
    for (const auto &[path, content] : files) {
        const std::string host = dir + path;
        // mkdir runs for each directory between dir and the file, its failures ignored; e.g.
        // /.varn/patch/VERSION makes .varn and .varn/patch under dir. The search starts past dir's
        // own slash, so dir itself is not made.
        for (size_t slash = host.find('/', dir.size() + 1); slash != std::string::npos;
             slash = host.find('/', slash + 1))
            ::mkdir(host.substr(0, slash).c_str(), 0755);
        UniqueFd fd(::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd || !WriteAll(fd.get(), content))
            ThrowErrno("cannot write " + host);
    }
}

void MakeFileSystem(const FileSystemImage &fs, const Region &region, size_t index)
{
    if (fs.type != "ext4" && fs.type != "ext3" && fs.type != "ext2")
        throw Error("file system on " + fs.device + ": unsupported type " + fs.type);
    // The size in KiB is capped by the region: the default 16 MiB on a 256 MiB partition gives
    // 16384, on a 4 MiB one 4096.
    const std::uint64_t kib = std::min<std::uint64_t>(std::uint64_t{fs.size_mib} * 1024, region.bytes / 1024);
    std::vector<std::string> argv{"/sbin/mke2fs", "-q", "-F", "-t", fs.type, "-E",
                                  "nodiscard,offset=" + std::to_string(region.offset)};
    if (!fs.files.empty()) {
        const std::string dir = std::string(kStorageDir) + "/fs-" + std::to_string(index);
        // The staging directory is named by index and must not exist yet; -d copies its tree into
        // the new file system.
        if (::mkdir(dir.c_str(), 0755) != 0)
            ThrowErrno("cannot create " + dir);
        WriteTree(dir, fs.files);
        argv.insert(argv.end(), {"-d", dir});
    }
    // The trailing number is the file system size, which mke2fs reads as KiB when no block size is
    // given.
    argv.insert(argv.end(), {region.image, std::to_string(kib)});
    RunHost(argv);
}

// The boot partition's size, and where the partitions of a USB boot device
// start: its EFI partition first, the boot partition behind it.
constexpr std::uint64_t kBootSectors = 32768;  // 16 MiB
// Partitions made for a boot disk start here, 1 MiB into the disk.
constexpr std::uint64_t kFirstSector = 2048;
// The file that fills the boot partition when o.boot.full is set.
constexpr char kFillerName[] = ".varnsim-filler";

// The model's boot partition on its disk, and the file system with the boot
// files, unless the options give their own.
void AddBootPartition(const DeviceOptions &o, const BootPartitionInfo &boot, std::vector<Disk> &disks,
                      std::vector<FileSystemImage> &file_systems)
{
    // boot.number counts from 1; slot is its index in partitions.
    const size_t slot = static_cast<size_t>(boot.number - 1);
    auto disk = std::find_if(disks.begin(), disks.end(), [&](const Disk &d) { return d.name == boot.disk; });
    // Example for a new disk "varnboot" with boot.number 2: slot 0 becomes an EFI partition at
    // 2048 of 32768 sectors and the boot partition sits at 34816. Other new disks put it at 2048,
    // earlier slots left empty with 0 sectors.
    if (disk == disks.end()) {
        Disk d;
        d.name = boot.disk;
        d.partitions.resize(slot + 1, DiskPartition{0, 0, 0x83});
        std::uint64_t start = kFirstSector;
        if (slot > 0 && boot.disk == "varnboot") {
            d.partitions[0] = {start, kBootSectors, 0xef};  // the EFI partition
            start += kBootSectors;
        }
        d.partitions[slot] = {start, kBootSectors, 0x83};
        disks.push_back(std::move(d));
    } else if (disk->partitions.size() <= slot) {
        const std::uint64_t start = DiskSectors(*disk) > kFirstSector ? DiskSectors(*disk) : kFirstSector;
        disk->partitions.resize(slot + 1, DiskPartition{0, 0, 0x83});
        disk->partitions[slot] = {start, kBootSectors, 0x83};
        if (disk->sectors && disk->sectors < start + kBootSectors)
            disk->sectors = start + kBootSectors;
    }
    // A file system the options give for the boot device is kept and no generated one is added.
    const bool given = std::any_of(file_systems.begin(), file_systems.end(),
                                   [&](const FileSystemImage &f) { return f.device == boot.device; });
    if (!given) {
        FileSystemImage fs(boot.device, boot.type);
        // o.boot.files, when set, replaces the model's installed boot files; each name is placed
        // at the file system's root.
        for (const auto &[name, content] : o.boot.files ? *o.boot.files : InstalledBootFiles(o.model))
            fs.Put("/" + name, content);
        file_systems.push_back(std::move(fs));
    }
}

// Immutable files and a full partition, made on the file system through a
// mount in init's namespace, before the device sees it.
void PrepareBootFileSystem(const DeviceOptions &o, const BootPartitionInfo &boot, dev_t dev)
{
    if (!o.boot.full && o.boot.immutable.empty())
        return;
    const std::string dir = std::string(kStorageDir) + "/boot-prepare";
    // Fails if the directory exists, so this runs at most once per init.
    if (::mkdir(dir.c_str(), 0700) != 0)
        ThrowErrno("cannot create " + dir);
    // Mounted through the host loop node at a directory in init's /tmp.
    if (::mount(HostLoopNode(dev).c_str(), dir.c_str(), boot.type.c_str(), 0, nullptr) != 0)
        ThrowErrno("cannot mount " + boot.device + " to prepare it");
    // Unmounts on every way out, a throw included, before the partition is used further.
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount(dir.c_str()); }
    } unmount{dir};
    for (const std::string &name : o.boot.immutable) {
        const std::string path = dir + "/" + name;
        // O_NOFOLLOW keeps a symlink from being followed; flags are read first so setting
        // immutable keeps the others.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        int flags = 0;
        if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
            ThrowErrno(boot.device + ": cannot make " + name + " immutable");
        flags |= FS_IMMUTABLE_FL;
        if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0)
            ThrowErrno(boot.device + ": cannot make " + name + " immutable");
    }
    if (o.boot.full) {
        const std::string path = dir + "/" + kFillerName;
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd)
            ThrowErrno("cannot create " + path);
        static const char zeros[65536] = {};
        size_t chunk = sizeof zeros;
        // Down to single blocks, until not even one is left.
        while (chunk >= 512) {
            // Example: 64 KiB writes until ENOSPC, then 32 KiB, and so on down to 512 bytes; once
            // a 512-byte write fails, chunk becomes 256 and the loop stops.
            const ssize_t n = ::write(fd.get(), zeros, chunk);
            if (n < 0 && errno == ENOSPC) {
                chunk /= 2;
                continue;
            }
            if (n < 0)
                ThrowErrno("cannot fill " + boot.device);
        }
        // fsync pushes the filler out through the loop device before the unmount.
        if (::fsync(fd.get()) != 0)
            ThrowErrno("cannot fill " + boot.device);
    }
}

// The system partition of a running system: room to spare, and the
// recovery patch of the installed system (its version record and a kernel
// image) with their checksum list in /.varn/patch.
FileSystemImage InstalledSystemPartition(int root_fd, const std::string &device)
{
    FileSystemImage fs(device);
    fs.size_mib = kSystemPartitionMib;
    std::string version;
    UniqueFd fd(OpenInRoot(root_fd, "/etc.defaults/VERSION", O_RDONLY | O_CLOEXEC));
    // A missing VERSION is stored as an empty file rather than failing.
    if (fd)
        ReadAll(fd.get(), &version);
    std::string kernel(kInstalledKernelBytes, '\0');
    for (size_t i = 0; i < kernel.size(); ++i)
        kernel[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    const std::string dir = std::string(kRecoveryDir) + "/";
    fs.Put(dir + "VERSION", version);
    fs.Put(dir + "zImage", kernel);
    // The checksum list names both files and is built from the very contents put above.
    fs.Put(dir + "checksum.varn", ChecksumLine("VERSION", version, 0) + ChecksumLine("zImage", kernel, 0));
    return fs;
}

}  // namespace

std::map<std::string, std::pair<std::string, mode_t>> DefaultUsrFlavours()
{
    // Maps sbin/sfdisk to the script above with mode 0755.
    return {{"sbin/sfdisk", {kSfdiskFlavour, 0755}}};
}

void MountVolume(int root_fd, const Volume &volume, int index)
{
    UniqueFd holder;
    const std::string target = MountTarget(root_fd, volume.path, &holder);
    // size_kib wins when nonzero; otherwise size_mib is converted, e.g. 100 MiB gives 102400 KiB.
    const std::uint64_t kib = volume.size_kib ? volume.size_kib : std::uint64_t{volume.size_mib} * 1024;
    if (volume.fs == VolumeFs::Tmpfs) {
        // Untyped entries come from an ext feature switched off with mke2fs, which tmpfs has no
        // equivalent for.
        if (volume.untyped_dirents)
            throw Error("volume " + volume.path + ": untyped directory entries need an ext2/3/4 volume");
        const std::string data = "size=" + std::to_string(kib) + "k,mode=0755";
        if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID, data.c_str()) != 0)
            ThrowErrno("cannot mount tmpfs on " + volume.path);
        return;
    }
    EnsureStorageDir();
    const char *type = volume.fs == VolumeFs::Ext4 ? "ext4" : volume.fs == VolumeFs::Ext3 ? "ext3" : "ext2";
    const std::string image = std::string(kStorageDir) + "/volume-" + std::to_string(index) + ".img";
    UniqueFd fd = CreateSparseImage(image, kib * 1024);
    std::vector<std::string> mkfs{"/sbin/mke2fs", "-q", "-F", "-t", type, "-E", "nodiscard"};
    // ^filetype turns off the file type in directory entries, so readdir reports DT_UNKNOWN.
    if (volume.untyped_dirents)
        mkfs.insert(mkfs.end(), {"-O", "^filetype"});
    mkfs.push_back(image);
    RunHost(mkfs);
    // Offset and limit 0 map the whole image; fd closes at return while the loop device keeps the
    // file open itself.
    const dev_t dev = AttachLoop(fd.get(), 0, 0);
    if (::mount(HostLoopNode(dev).c_str(), target.c_str(), type, MS_NOSUID, nullptr) != 0)
        ThrowErrno(std::string("cannot mount ") + type + " on " + volume.path);
}

void AttachStorage(int root_fd, const DeviceOptions &o)
{
    // Copies, so defaults added below never change the caller's options.
    std::vector<Disk> disks = o.disks;
    std::vector<BlockDevice> blocks = o.block_devices;
    std::vector<FileSystemImage> file_systems = o.file_systems;

    if (o.default_system_disk) {
        // Decided from the root's varninfo.conf, which has to be in place before this call.
        const bool raid = RootSupportsRaid(root_fd);
        std::string system_device;
        if (raid) {
            const BlockDevice md = DefaultRaidSystemDevice();
            const bool given = std::any_of(blocks.begin(), blocks.end(),
                                           [&](const BlockDevice &b) { return b.path == md.path; });
            // A /dev/md0 given by the options is used as is, and system_device stays empty so no
            // file system is added for it.
            if (!given) {
                blocks.push_back(md);
                system_device = md.path;
            }
        } else {
            const Disk sda = DefaultSystemDisk();
            const bool given = std::any_of(disks.begin(), disks.end(),
                                           [&](const Disk &d) { return d.name == sda.name; });
            // A disk named sda in the options suppresses the default; otherwise the system device
            // is its first partition, /dev/sda1.
            if (!given) {
                disks.push_back(sda);
                system_device = "/dev/" + sda.name + "1";
            }
        }
        // An installer finds a freshly initialised, empty system partition;
        // a running system's holds the recovery patch of what it installed.
        const bool formatted = std::any_of(file_systems.begin(), file_systems.end(),
                                           [&](const FileSystemImage &f) { return f.device == system_device; });
        // Example: an installer gets an empty 16 MiB ext4 on /dev/sda1; a running system gets 256
        // MiB holding the recovery patch.
        if (!system_device.empty() && !formatted)
            file_systems.push_back(o.installer ? FileSystemImage(system_device)
                                               : InstalledSystemPartition(root_fd, system_device));
    }
    std::optional<BootPartitionInfo> boot;
    if (o.boot.present)
        boot = ModelBootPartition(o.model);
    // Added after the system disk, so a boot disk named sda extends the default one.
    if (boot)
        AddBootPartition(o, *boot, disks, file_systems);
    // With no block devices nothing is built, but a requested file system is then an error.
    if (disks.empty() && blocks.empty()) {
        if (!file_systems.empty())
            throw Error("file system on " + file_systems.front().device + ": no such block device");
        return;
    }
    EnsureStorageDir();

    // Images and their tables first, then the file systems, written through
    // the files; the loop devices come last.
    std::map<std::string, Region> regions;  // device path -> where it is
    std::vector<UniqueFd> images;
    std::vector<std::pair<std::string, Region>> nodes;  // in order of creation
    for (const Disk &disk : disks) {
        // Checked again because AddBootPartition can grow a disk's slots beyond what AddDisk
        // allowed.
        if (disk.partitions.size() > 4)
            throw Error("disk " + disk.name + ": more than four primary partitions");
        const std::string image = DiskImage(disk);
        const std::uint64_t bytes = DiskSectors(disk) * kSector;
        CreateSparseImage(image, bytes);
        // sfdisk script input; the default sda's first line reads <image>1 : start=2048,
        // size=4980480, type=fd.
        std::string table = "label: dos\n";
        for (size_t i = 0; i < disk.partitions.size(); ++i) {
            const DiskPartition &p = disk.partitions[i];
            if (p.sectors == 0)
                continue;  // an empty slot
            table += image + std::to_string(i + 1) + " : start=" + std::to_string(p.start) +
                     ", size=" + std::to_string(p.sectors) + ", type=" + ToHex(p.type) + "\n";
        }
        // The host's sfdisk writes the table into the plain image file; --no-reread and
        // --no-tell-kernel because no block device is behind it.
        RunHost({"/sbin/sfdisk", "-q", "--no-reread", "--no-tell-kernel", image}, table);
        const std::string dev = "/dev/" + disk.name;
        nodes.push_back({dev, Region{image, 0, bytes}});
        for (size_t i = 0; i < disk.partitions.size(); ++i) {
            const DiskPartition &p = disk.partitions[i];
            if (p.sectors == 0)
                continue;
            // Example: sda2 of the default disk maps 4194304*512 bytes at offset 4982528*512 of
            // the same image.
            nodes.push_back({dev + std::to_string(i + 1), Region{image, p.start * kSector, p.sectors * kSector}});
        }
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        const std::string image = BlockImage(i);
        CreateSparseImage(image, blocks[i].bytes);
        nodes.push_back({blocks[i].path, Region{image, 0, blocks[i].bytes}});
    }
    // regions indexes nodes by device path for the file system lookup; nodes keeps creation order
    // for attaching.
    for (const auto &[path, region] : nodes)
        regions[path] = region;

    for (size_t i = 0; i < file_systems.size(); ++i) {
        const auto it = regions.find(file_systems[i].device);
        if (it == regions.end())
            throw Error("file system on " + file_systems[i].device + ": no such block device");
        // The index i names the staging directory, so each file system gets its own.
        MakeFileSystem(file_systems[i], it->second, i);
    }

    std::map<std::string, UniqueFd> open_images;
    for (const auto &[path, region] : nodes) {
        // One descriptor per image, shared by all nodes on it and closed when this function
        // returns.
        UniqueFd &fd = open_images[region.image];
        if (!fd) {
            fd = UniqueFd(::open(region.image.c_str(), O_RDWR | O_CLOEXEC));
            if (!fd)
                ThrowErrno("cannot open " + region.image);
        }
        const dev_t dev = AttachLoop(fd.get(), region.offset, region.bytes);
        // The node inside the device gets the device's name, e.g. /dev/sda1, whatever loop number
        // the host chose.
        MakeBlockNode(root_fd, path, dev);
        // The boot file system is prepared right after its loop device exists, before later nodes
        // are attached.
        if (boot && path == boot->device)
            PrepareBootFileSystem(o, *boot, dev);
    }
}

void FinishVolumes(int root_fd, const DeviceOptions &o)
{
    for (const Volume &v : o.volumes) {
        // Only volumes with an exact free space or a read-only flag need work; it acts on whatever
        // is mounted at the path, so MountVolume comes first.
        if (!v.avail_kib && !v.read_only)
            continue;
        UniqueFd holder(OpenInRoot(root_fd, v.path, O_RDONLY | O_DIRECTORY));
        if (!holder)
            ThrowErrno("cannot open " + v.path);
        // Remounts go through the open directory, so they hit the mount at the path as resolved
        // inside the root.
        const std::string target = "/proc/self/fd/" + std::to_string(holder.get());
        struct statfs st {};
        if (::fstatfs(holder.get(), &st) != 0)
            ThrowErrno("cannot statfs " + v.path);
        const bool tmpfs = static_cast<unsigned long>(st.f_type) == kTmpfsMagic;
        const std::uint64_t block = static_cast<std::uint64_t>(st.f_bsize);

        if (v.avail_kib) {
            const std::uint64_t want = *v.avail_kib * 1024;
            // Example: 600000 KiB with 4 KiB blocks is 150000 blocks and passes; 600001 KiB
            // throws.
            if (want % block != 0)
                throw Error(v.path + ": its free space of " + std::to_string(*v.avail_kib) +
                            " KiB is not a multiple of its block size, " + std::to_string(block / 1024) +
                            " KiB (sizes without a suffix are KiB)");
            if (tmpfs) {
                // Whatever the device's files use, plus exactly the free space.
                const std::uint64_t used = (st.f_blocks - st.f_bfree) * block;
                // Example: 8 MiB in use and 600000 KiB wanted gives size=608192k.
                const std::string data = "size=" + std::to_string((used + want) / 1024) + "k";
                if (::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_NOSUID, data.c_str()) != 0)
                    ThrowErrno("cannot resize " + v.path);
            } else {
                // A filler file, grown or cut until the free space is right
                // (its extent blocks cost a little on the way).
                const std::string filler = v.path + "/.sim-filler";
                UniqueFd fd(OpenInRoot(root_fd, filler, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                if (!fd)
                    ThrowErrno("cannot create " + filler);
                // Each round measures free space and grows the filler by the excess or shrinks it
                // by the shortfall; the filler's own metadata shifts the result, so it repeats, up
                // to 16 corrections.
                for (int round = 0;; ++round) {
                    if (::fstatfs(holder.get(), &st) != 0)
                        ThrowErrno("cannot statfs " + v.path);
                    const std::uint64_t avail = st.f_bavail * block;
                    if (avail == want)
                        break;
                    if (round == 16)
                        throw Error(v.path + ": cannot reach the free space asked");
                    struct stat fst {};
                    ::fstat(fd.get(), &fst);
                    const auto size = static_cast<std::uint64_t>(fst.st_size);
                    if (avail > want) {
                        // fallocate at the current end reserves avail - want more bytes without
                        // writing them.
                        if (::fallocate(fd.get(), 0, static_cast<off_t>(size), static_cast<off_t>(avail - want)) != 0)
                            ThrowErrno("cannot fill " + v.path);
                    } else {
                        // When the filler is smaller than the shortfall, cutting it cannot help,
                        // so the volume is too small.
                        if (want - avail > size)
                            throw Error(v.path + ": too small for the free space asked");
                        if (::ftruncate(fd.get(), static_cast<off_t>(size - (want - avail))) != 0)
                            ThrowErrno("cannot cut the filler of " + v.path);
                    }
                }
            }
            // A final check covers both paths, the tmpfs resize included.
            if (::fstatfs(holder.get(), &st) != 0 || st.f_bavail * block != want)
                throw Error(v.path + ": free space is " + std::to_string(st.f_bavail * block / 1024) +
                            " KiB, not " + std::to_string(*v.avail_kib));
        }
        if (v.read_only) {
            // A remount replaces the flags, so MS_NOSUID is given again; free space is set first
            // because the filler cannot change once read-only.
            if (::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID, nullptr) != 0)
                ThrowErrno("cannot make " + v.path + " read-only");
        }
    }
}

}  // namespace sim::detail
