// One update run on the simulated device (see updaterun.h).
#include "updaterun.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/flash_faults.h"
#include "package/checksum_list.h"
#include "package/flash_images.h"
#include "package/interrupt.h"
#include "package/temp_dir.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

// Accepts only 1 to 10 decimal digits, so signs, spaces and empty text are refused before
// std::stoull sees them, and stoull cannot overflow. Values above UINT32_MAX, such as
// "4294967296", return false. On any false return *out is left as it was.
bool ParseUnsigned(const std::string &text, std::uint32_t *out)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long v = std::stoull(text);
    if (v > UINT32_MAX)
        return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// The device's own faults that never fired (mount calls, cksum answers), in
// the words of ApplyBootFaults where they are boot faults.
std::vector<std::string> UnfiredDeviceFaults(Device &dev)
{
    // Each fault is written back in the form ApplyBootFaults accepts where it is a boot fault, so
    // a report can be matched against the faults that were given.
    std::vector<std::string> out;
    const auto part = ModelBootPartition(dev.options().model);
    for (const MountFault &m : dev.UnfiredMountFaults()) {
        // Spelled N+COUNT:ERRNO; for example nth 3, count 2 becomes "3+2:" followed by ErrnoName
        // of the error. A mount fault on the model's boot partition device becomes "boot.mount="
        // plus that text; any other source keeps "mount SOURCE" in front.
        const std::string when = std::to_string(m.nth) + "+" + std::to_string(m.count) + ":" + simkernel::ErrnoName(m.err);
        out.push_back(part && m.source == part->device ? "boot.mount=" + when : "mount " + m.source + " " + when);
    }
    // Each line of the device's cksum fault file is "COUNT PATH". A missing file reads as empty
    // and adds nothing.
    std::istringstream faults(dev.TryReadFile("/.sim/cksum.faults").value_or(""));
    for (std::string line; std::getline(faults, line);) {
        const auto sp = line.find(' ');
        // Lines without a space are skipped. So are lines whose count parses as zero, including
        // non-numeric counts, because such a fault has nothing left to fire.
        if (sp == std::string::npos || std::strtoul(line.c_str(), nullptr, 10) == 0)
            continue;
        const std::string path = line.substr(sp + 1), count = line.substr(0, sp);
        const std::string dir = "/tmp/bootmnt/";
        // Paths under /tmp/bootmnt/ are the keys ApplyBootFaults wrote for boot.verify. For
        // example "2 /tmp/bootmnt/indexdb.txz" becomes "boot.verify=2:indexdb.txz", with the count
        // text kept as written.
        out.push_back(path.rfind(dir, 0) == 0 ? "boot.verify=" + count + ":" + path.substr(dir.size())
                                               : "cksum " + path + " " + count);
    }
    return out;
}

// Device paths that CollectOutcome reads after a run. A file that is absent reads as empty text,
// except the reason file, which is only parsed when present.
constexpr char kProgressFile[] = "/tmp/update.progress";
constexpr char kMessageFile[] = "/tmp/update.message";
constexpr char kReasonFile[] = "/tmp/customized_reason";
constexpr char kHistoryFile[] = "/var/log/varnupdate.log";

// Returns the value of the first KEY=VALUE line in the model's preset file, with one pair of
// surrounding double quotes removed. For example majorversion="7" gives "7". An absent key and an
// empty value both return empty text.
std::string PresetKey(Model model, const char *file, const std::string &key)
{
    std::istringstream in(PresetFile(model, file));
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        // The text before '=' must equal the key exactly, so a line written "key = value" does not
        // match.
        if (eq == std::string::npos || line.substr(0, eq) != key)
            continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

// Reads the whole file as bytes. It throws Error when the file cannot be opened, rather than
// returning empty text.
std::string ReadHostFileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// How a host package directory goes into the device: its files copied in
// pieces as the device is built (the directory must stay until then), or
// read now, for a directory that goes away before.
enum class HostTree { CopiedAtBuild, ReadNow };

// Puts a host package directory into the options, keeping modes.
void PutHostTree(DeviceOptions &opts, const fs::path &host, const std::string &device, HostTree how)
{
    // The error_code overload turns a missing or unreadable path into this Error. Failures during
    // the walk below still throw from the iterator.
    std::error_code ec;
    if (!fs::is_directory(host, ec))
        throw Error("package directory not found: " + host.string());
    for (auto it = fs::recursive_directory_iterator(host); it != fs::recursive_directory_iterator();
         ++it) {
        // Paths are kept relative to the package root. An empty device prefix then yields "/name",
        // placing the files directly under the device root.
        const fs::path rel = fs::relative(it->path(), host);
        const std::string target = device + "/" + rel.string();
        struct stat st {};
        // lstat rather than stat, so a symlink is recorded as a link with its own target text and
        // never followed.
        if (lstat(it->path().c_str(), &st) != 0)
            throw Error("cannot read " + it->path().string() + ": " + std::strerror(errno));
        // Directories come before their contents in the walk, so each MakeDir precedes the entries
        // put inside it. Masking with 07777 keeps permission, setuid, setgid and sticky bits but
        // drops file-type bits. Files that are not directories, links or regular files are
        // skipped.
        if (S_ISDIR(st.st_mode))
            opts.MakeDir(target, st.st_mode & 07777);
        else if (S_ISLNK(st.st_mode))
            opts.Symlink(target, fs::read_symlink(it->path()).string());
        else if (S_ISREG(st.st_mode) && how == HostTree::CopiedAtBuild)
            opts.PutHostFile(target, it->path().string(), st.st_mode & 07777);
        else if (S_ISREG(st.st_mode)) {
            // Checked before each file read, so copying a large package can be stopped between
            // files.
            ThrowIfInterrupted();
            opts.Put(target, ReadHostFileText(it->path().string()), st.st_mode & 07777);
        }
    }
}

}  // namespace

std::string BuildTreePath(const std::string &rel)
{
    // A non-empty VARN_BUILD_DIR in the environment wins over the compiled-in build directory.
    const char *dir = std::getenv("VARN_BUILD_DIR");
    std::string base = dir && *dir ? dir : VARN_SIM_BUILD_DIR;
    return base + "/" + rel;
}

// Consumes the "mtd." faults and returns all others in their original order, for the next Apply
// step. AddFlashFault reports a problem as non-empty text, which is raised here as
// invalid_argument.
std::vector<std::string> ApplyFlashFaults(DeviceOptions &opts, const std::vector<std::string> &faults)
{
    std::vector<std::string> rest;
    for (const std::string &f : faults) {
        if (f.rfind("mtd.", 0) != 0) {
            rest.push_back(f);
            continue;
        }
        if (std::string why = simkernel::AddFlashFault(f, &opts.Kernel()); !why.empty())
            throw std::invalid_argument("bad flash fault \"" + f + "\": " + why);
    }
    return rest;
}

// Consumes "boot." faults and passes the rest on. A throw can leave opts already changed by
// earlier faults in the list.
std::vector<std::string> ApplyBootFaults(DeviceOptions &opts, const std::vector<std::string> &faults)
{
    std::vector<std::string> rest;
    for (const std::string &f : faults) {
        if (f.rfind("boot.", 0) != 0) {
            rest.push_back(f);
            continue;
        }
        const auto bad = [&f](const std::string &why) {
            return std::invalid_argument("bad boot fault \"" + f + "\": " + why);
        };
        // Looked up only once a boot fault is seen. A model without a boot partition therefore
        // fails only when boot faults are actually given.
        const auto part = ModelBootPartition(opts.model);
        if (!part)
            throw bad(std::string("the ") + ModelName(opts.model) + " model has no boot partition");
        const auto eq = f.find('=');
        // Requires both '=' and a non-empty value, so "boot.full=" is rejected here.
        if (eq == std::string::npos || eq + 1 >= f.size())
            throw bad("expected boot.NAME=VALUE");
        // The text between "boot." and '='. For "boot.mount=3+2:EIO" the name is "mount" and the
        // value is "3+2:EIO"; "boot.=x" gives an empty name, which is rejected as unknown.
        const std::string name = f.substr(5, eq - 5);
        const std::string value = f.substr(eq + 1);
        if (name == "mount") {
            MountFault m;
            m.source = part->device;
            std::string errno_text = value;
            // The value is either ERRNO alone, which leaves nth and count at MountFault's
            // defaults, or N[+COUNT]:ERRNO. Without '+', substr(0, npos) parses the whole of when
            // as N; for "3+2" nth is 3 and count is 2.
            if (const auto colon = value.find(':'); colon != std::string::npos) {
                const std::string when = value.substr(0, colon);
                errno_text = value.substr(colon + 1);
                const auto plus = when.find('+');
                if (!ParseUnsigned(when.substr(0, plus), &m.nth) || m.nth == 0 ||
                    (plus != std::string::npos && !ParseUnsigned(when.substr(plus + 1), &m.count)))
                    throw bad("expected N[+COUNT] before the errno");
            }
            // ParseErrno returns 0 for a name it does not know, and 0 is never a usable error.
            m.err = simkernel::ParseErrno(errno_text);
            if (m.err == 0)
                throw bad("unknown errno " + errno_text);
            opts.mount_faults.push_back(m);
        } else if (name == "verify") {
            const auto colon = value.find(':');
            std::uint32_t times = 0;
            // With no colon, substr(0, npos) takes the whole value as the count and the file
            // defaults to indexdb.txz. For "2:zImage" the count is 2 and the file is zImage. A
            // second verify for the same file replaces the first count.
            const std::string file = colon == std::string::npos ? "indexdb.txz" : value.substr(colon + 1);
            if (!ParseUnsigned(value.substr(0, colon), &times) || times == 0 || file.empty() ||
                file.find('/') != std::string::npos)
                throw bad("expected N[:FILE], N above 0, FILE a name on the boot partition");
            opts.cksum_faults["/tmp/bootmnt/" + file] = times;
        } else if (name == "backup") {
            if (value != "fail")
                throw bad("expected boot.backup=fail");
            // mkdir -p refuses a path that is a plain file.
            opts.Put("/volume1/varnb@ckup", "not a directory\n").Put("/tmp/varnb@ckup", "not a directory\n");
        } else if (name == "copy") {
            if (value.find('/') != std::string::npos)
                throw bad("expected a file name on the boot partition");
            // Names are appended as given; repeating one adds it twice.
            opts.boot.immutable.push_back(value);
        } else if (name == "full") {
            if (value != "1")
                throw bad("expected boot.full=1");
            opts.boot.full = true;
        } else {
            throw bad("unknown boot fault " + name);
        }
    }
    return rest;
}

// A fault is a program fault when it begins with one of these NAME= prefixes. Parsing is left to
// AddProgramFault; all other faults come back in order.
std::vector<std::string> ApplyProgramFaults(DeviceOptions &opts, const std::vector<std::string> &faults)
{
    static const char *const kPrograms[] = {"xz=", "cksum=", "cp=", "mv=", "dd="};
    std::vector<std::string> rest;
    for (const std::string &f : faults) {
        bool program = false;
        for (const char *p : kPrograms)
            program = program || f.rfind(p, 0) == 0;
        if (program)
            AddProgramFault(opts, f);
        else
            rest.push_back(f);
    }
    return rest;
}

// Linear search returning the first file with that name, or nullptr. The pointer stays valid only
// while files is not changed.
const BootFile *BootPartitionView::Find(const std::string &name) const
{
    for (const BootFile &f : files)
        if (f.name == name)
            return &f;
    return nullptr;
}

std::vector<std::string> BootPartitionView::Names() const
{
    std::vector<std::string> out;
    for (const BootFile &f : files)
        out.push_back(f.name);
    return out;
}

namespace {

// Two lowercase digits per byte, high nibble first, so "ab" becomes "6162". This lets names and
// contents containing spaces or newlines travel in the one-line-per-file output below.
std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The inverse of Hex. A trailing odd digit is dropped, and a non-hex pair makes std::stoi throw.
std::string Unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

namespace {

// Size and checksum of a file of the root, read from the host.
std::optional<FileSum> SumOf(const Device &dev, const std::string &device_path, std::string name)
{
    // Reads the device file through its host path; an unopenable file gives nullopt.
    std::ifstream in(dev.HostPath(device_path), std::ios::binary);
    if (!in)
        return std::nullopt;
    FileSum sum;
    sum.name = std::move(name);
    std::uint32_t crc = 0;
    std::vector<char> buf(1 << 20);
    // Reads in 1 MiB pieces. The last, short read sets the stream's failure state but still
    // reports its byte count through gcount, so that tail is summed before the loop ends.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        crc = PosixCksumUpdate(crc, reinterpret_cast<const unsigned char *>(buf.data()), n);
        sum.size += n;
    }
    // The finish step is given the total length as well as the running value, as the POSIX cksum
    // algorithm requires.
    sum.cksum = PosixCksumFinish(crc, sum.size);
    return sum;
}

// The regular files under a directory of the root, relative and sorted.
std::vector<FileSum> SumsUnder(const Device &dev, const std::string &dir, const std::string &prefix)
{
    // The walk uses error_code and stops quietly at its first error, so a missing directory yields
    // an empty list and a failing one yields a partial list.
    std::vector<FileSum> out;
    std::error_code ec;
    const fs::path host = dev.HostPath(dir);
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(host, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file() && !it->is_symlink())
            names.push_back(it->path().lexically_relative(host).string());
    // Sorted so that results compare in a stable order between runs. Files that cannot be opened
    // by the time they are summed are left out.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        if (auto sum = SumOf(dev, dir + "/" + n, prefix + n))
            out.push_back(*sum);
    return out;
}

}  // namespace

// A model without a boot partition gets an empty view with no device and no error.
BootPartitionView ReadBootPartition(Device &dev)
{
    BootPartitionView view;
    const auto part = ModelBootPartition(dev.options().model);
    if (!part)
        return view;
    view.device = part->device;
    RunOptions ro;
    // This read is not subject to the device's injected mount faults.
    ro.mount_faults = false;
    // Inside the device: a private read-only mount, each regular file as
    // "name-hex content-hex" on one line.
    const RunResult r = dev.RunFunction(
        [&part]() -> int {
            // mkdtemp fills in the X's, giving each view its own mount point.
            char dir[] = "/.sim/bootview-XXXXXX";
            if (!mkdtemp(dir))
                return 2;
            // Still mounted read-write (a run that was cut short): the same
            // file system, shared.
            if (mount(part->device.c_str(), dir, part->type.c_str(), MS_RDONLY | MS_SILENT, nullptr) != 0 &&
                mount(part->device.c_str(), dir, part->type.c_str(), MS_SILENT, nullptr) != 0) {
                rmdir(dir);
                return 3;
            }
            int status = 0;
            std::vector<std::string> names;
            // Only regular files directly on the partition are listed; subdirectories and links
            // are ignored.
            for (const auto &e : fs::directory_iterator(dir))
                if (e.is_regular_file() && !e.is_symlink())
                    names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            for (const std::string &name : names) {
                std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
                std::stringstream ss;
                ss << in.rdbuf();
                // A read error sets status 4, but the bytes read so far are still printed.
                if (!in && !in.eof())
                    status = 4;
                std::printf("%s %s\n", Hex(name).c_str(), Hex(ss.str()).c_str());
            }
            // Unmounting must come first, because rmdir refuses a directory that is still a mount
            // point.
            umount(dir);
            rmdir(dir);
            return status;
        },
        ro);
    if (!r.ok()) {
        // On failure, files stays empty and only error describes what happened.
        view.error = "cannot read " + part->device + " (" + r.Describe() + ")";
        return view;
    }
    std::istringstream in(r.stdout_text);
    // Each output line holds a hex name and hex content. The checksum is computed here on the host
    // from the decoded content.
    for (std::string name, content; in >> name >> content;) {
        BootFile f;
        f.name = Unhex(name);
        f.content = Unhex(content);
        f.cksum = PosixCksum(f.content);
        view.files.push_back(std::move(f));
    }
    return view;
}

std::optional<FileSum> SumOfFile(const Device &dev, const std::string &path, std::string name)
{
    return SumOf(dev, path, std::move(name));
}

// The result has a fixed order: the tar files, then the package directory's files as
// VarnUpgradePackages/..., then the remaining names. Each entry is included only when it exists
// and is not a directory, and names carry no volume prefix.
std::vector<FileSum> PlacementResults(Device &dev, const std::string &volume)
{
    std::vector<FileSum> out;
    for (const char *name : {"VarnUpgrade.tar", "VarnUpgrade.tar.gz"})
        if (dev.Exists(volume + "/" + name) && !dev.IsDir(volume + "/" + name))
            if (auto sum = SumOf(dev, volume + "/" + name, name))
                out.push_back(*sum);
    if (dev.IsDir(volume + "/VarnUpgradePackages"))
        for (FileSum &f : SumsUnder(dev, volume + "/VarnUpgradePackages", "VarnUpgradePackages/"))
            out.push_back(std::move(f));
    for (const char *name : {"VarnUpgradeIndexdb.txz", "VarnUpgradeVarnhdpackImg.txz", "checksum.varn"})
        if (dev.Exists(volume + "/" + name) && !dev.IsDir(volume + "/" + name))
            if (auto sum = SumOf(dev, volume + "/" + name, name))
                out.push_back(*sum);
    return out;
}

std::optional<std::vector<FileSum>> RecoveryDirectory(Device &dev, std::string *list)
{
    // RAID support is detected by the literal supportraid="yes" in the device's varninfo.conf,
    // which picks /dev/md0 over /dev/sda1.
    const bool raid = dev.TryReadFile("/etc.defaults/varninfo.conf").value_or("").find("supportraid=\"yes\"") !=
                      std::string::npos;
    const std::string device = raid ? "/dev/md0" : "/dev/sda1";
    constexpr char kMount[] = "/.sim/system-partition";
    const RunResult m = dev.Run({"/bin/sh", "-c", std::string("mkdir -p ") + kMount + " && mount -o ro " + device +
                                                       " " + kMount});
    // A failed mount gives nullopt, the same as a missing patch directory. An existing but empty
    // directory gives an empty vector instead.
    if (!m.ok())
        return std::nullopt;
    std::optional<std::vector<FileSum>> out;
    const std::string dir = std::string(kMount) + "/.varn/patch";
    if (dev.IsDir(dir)) {
        out = SumsUnder(dev, dir, "");
        // The list text is filled only when the patch directory exists.
        if (list)
            *list = dev.TryReadFile(dir + "/checksum.varn").value_or("");
    }
    // Runs after every successful mount, whether or not the directory was found; its result is not
    // checked.
    dev.Run({"/bin/umount", kMount});
    return out;
}

PackageSpec SamplePackageFor(Model model)
{
    PackageSpec spec = SamplePackageSpec(PresetKey(model, "/etc.defaults/varninfo.conf", "unique"));
    // Newer than the preset's installed build, in the same major version.
    const std::string build = PresetKey(model, "/etc.defaults/VERSION", "buildnumber");
    // std::atoi reads non-numeric text as 0. For example, a preset build of 42218 against a sample
    // build of 42000 gives 42318.
    if (!build.empty() && std::atoi(build.c_str()) >= spec.buildnumber)
        spec.buildnumber = std::atoi(build.c_str()) + 100;
    const std::string major = PresetKey(model, "/etc.defaults/VERSION", "majorversion");
    if (!major.empty())
        spec.majorversion = std::atoi(major.c_str());
    // Models other than these two get no flash images.
    switch (model) {
    case Model::Flash:
    case Model::Emmc: {
        // New images for the model's preset flash, each fitting its
        // partition (eMMC models patch their flash after the boot
        // partition).
        const simkernel::FlashLayout flash = simkernel::PresetLayout(
            model == Model::Emmc ? simkernel::FlashModel::Emmc : simkernel::FlashModel::Flash);
        AddFlashImages(spec, flash, SampleFlashImages(flash));
        break;
    }
    case Model::Usb: {
        // A new boot loader: its partition is rewritten after the boot
        // partition's files.
        const simkernel::FlashLayout flash = simkernel::PresetLayout(simkernel::FlashModel::UsbBoot);
        FlashImagesSpec images;
        images.fis_directory = false;
        // Integer division comes first. A 262144-byte partition gives 87381 * 2 + 1234 = 175996
        // bytes.
        images.sizes["RedBoot"] = flash.Find("RedBoot")->size / 3 * 2 + 1234;
        AddFlashImages(spec, flash, images);
        break;
    }
    }
    return spec;
}

void PrepareUpdate(DeviceOptions &opts, const UpdateSetup &setup)
{
    // "/" itself: the files go directly under the root.
    const std::string dir = setup.updater_dir == "/" ? "" : setup.updater_dir;
    if (!dir.empty())
        opts.MakeDir(dir, 0755);
    if (setup.package_dir) {
        // The host directory must still exist when the device is built, because its files are
        // copied only then.
        PutHostTree(opts, *setup.package_dir, dir, HostTree::CopiedAtBuild);
    } else {
        // A spec with an empty unique takes the unique of the model's sample package.
        PackageSpec spec = setup.package ? *setup.package : SamplePackageFor(opts.model);
        if (spec.unique.empty())
            spec.unique = SamplePackageFor(opts.model).unique;
        // The temporary directory is removed when this block ends, before the device is built.
        // That is why the tree is read into memory now.
        const HostTempDir tmp("varn-sim-package");
        BuildPackage(spec, tmp.path() + "/pkg");
        PutHostTree(opts, tmp.path() + "/pkg", dir, HostTree::ReadNow);
    }
    const std::string updater =
        setup.updater_binary.empty() ? BuildTreePath("updater/updater") : setup.updater_binary;
    const std::string shim =
        setup.shim_library.empty() ? BuildTreePath("sim/shim/libvarnshim.so") : setup.shim_library;
    opts.PutHostFile(dir + "/updater", updater, 0755);
    // The package's checksum list vouches for the updater it ships too (a
    // host package's list is read now, to be extended).
    const std::string list = dir + "/checksum.varn";
    // A checksum list that still refers to a host file is first turned into in-memory text so a
    // line can be appended. The updater line is added only when no " updater " entry is present.
    for (auto &[path, entry] : opts.entries) {
        if (path != list)
            continue;
        if (entry.kind == DeviceOptions::Entry::HostFile) {
            entry.content = ReadHostFileText(entry.content);
            entry.kind = DeviceOptions::Entry::File;
        }
        if (entry.kind == DeviceOptions::Entry::File && entry.content.find(" updater ") == std::string::npos)
            entry.content += ChecksumLine("updater", ReadHostFileText(updater), 0);
    }
    // Open to every user: a test may run the updater unprivileged.
    opts.MakeDir(fs::path(kShimDevicePath).parent_path().string(), 01777);
    opts.PutHostFile(kShimDevicePath, shim, 0755);
}

void AddShimEnvironment(RunOptions &options, const std::vector<std::string> &faults)
{
    // Shim variables overwrite any variables of the same name already in options.env.
    for (const auto &[k, v] : ShimEnvironment(faults))
        options.env[k] = v;
    // The shim is preloaded ahead of the sanitizer runtime of a sanitizer
    // build; tell the runtime that this is intended.
    std::string asan = options.env.count("ASAN_OPTIONS") ? options.env["ASAN_OPTIONS"] : "";
    if (asan.empty())
        if (const char *v = std::getenv("ASAN_OPTIONS"))
            asan = v;
    options.env["ASAN_OPTIONS"] = (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0";
}

// Drops everything up to the first tab on each line, so "stamp\tUpdate started" becomes "Update
// started". Lines without a tab are kept whole.
std::vector<std::string> HistoryTexts(const std::string &history)
{
    std::vector<std::string> out;
    std::istringstream in(history);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
}

// Skips lines without '=' and comment lines starting with '#' or ';'. Only the value is trimmed; a
// key written "name " keeps its space.
std::map<std::string, std::string> MessageKeys(const std::string &message)
{
    std::map<std::string, std::string> keys;
    std::istringstream in(message);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        std::string v = line.substr(eq + 1);
        // Trailing CR and spaces are removed before the quote check, so result="ok"\r yields ok.
        while (!v.empty() && (v.back() == '\r' || v.back() == ' '))
            v.pop_back();
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        // emplace keeps the first value when a key is repeated.
        keys.emplace(line.substr(0, eq), v);
    }
    return keys;
}

UpdateOutcome CollectOutcome(Device &dev, RunResult run)
{
    UpdateOutcome out;
    // A run ended by a signal reports an exit of -1, whatever exit_status holds.
    out.exit = run.signal == 0 ? run.exit_status : -1;
    out.journal = ParseShimJournal(dev.TryReadFile(kShimJournalDevicePath).value_or(""));
    out.progress = out.journal.ProgressLines();
    out.syscalls = out.journal.SyscallTexts();
    out.progress_final_raw = dev.TryReadFile(kProgressFile).value_or("");
    out.progress_final = NormalizeProgress(out.progress_final_raw);
    out.message = MessageKeys(dev.TryReadFile(kMessageFile).value_or(""));
    if (const auto reason = dev.TryReadFile(kReasonFile))
        out.reason = MessageKeys(*reason);
    const std::string history = dev.TryReadFile(kHistoryFile).value_or("");
    std::istringstream in(history);
    for (std::string line; std::getline(in, line);)
        out.history_raw.push_back(line);
    out.history = HistoryTexts(history);
    // syslog is copied before run is moved into the outcome.
    for (const auto &l : run.syslog)
        out.syslog.push_back(l.text);
    out.kernel_journal = dev.KernelJournal();
    out.unfired_faults = dev.UnfiredFaults();
    for (std::string &f : UnfiredDeviceFaults(dev))
        out.unfired_faults.push_back(std::move(f));
    out.run = std::move(run);
    // This runs another function inside the device, after all the update's own files have been
    // read.
    out.boot_partition = ReadBootPartition(dev);
    const std::string count = dev.TryReadFile("/proc/sys/kernel/varn_install_flag").value_or("");
    // The flag is set only when the file holds just digits and newlines; otherwise install_flag
    // keeps its default.
    if (!count.empty() && count.find_first_not_of("0123456789\n") == std::string::npos)
        out.install_flag = std::atoi(count.c_str());
    return out;
}

// options is taken by value, so ASAN_OPTIONS is not extended again across runs and the caller's
// options are left unchanged.
UpdateOutcome RunUpdate(Device &dev, const std::vector<std::string> &args,
                        const std::vector<std::string> &faults, RunOptions options,
                        const std::string &program)
{
    // Each run gets its own journal and history.
    if (dev.Exists(kShimJournalDevicePath))
        dev.Remove(kShimJournalDevicePath);
    // Both sizes are recorded before the run so that output left by earlier runs can be cut away
    // afterwards.
    const size_t history_before = dev.TryReadFile(kHistoryFile).value_or("").size();
    const size_t kernel_before = dev.KernelJournal().size();

    AddShimEnvironment(options, faults);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    UpdateOutcome out = CollectOutcome(dev, dev.Run(argv, options));
    // std::min guards against a kernel journal shorter than before the run.
    out.kernel_journal.erase(out.kernel_journal.begin(),
                             out.kernel_journal.begin() +
                                 static_cast<std::ptrdiff_t>(std::min(kernel_before, out.kernel_journal.size())));
    // The history is cut to the text appended after the saved size. If the log was rewritten
    // shorter, nothing counts as this run's. With no earlier history, CollectOutcome's full parse
    // is already correct.
    if (history_before > 0) {
        const std::string all = dev.TryReadFile(kHistoryFile).value_or("");
        const std::string mine = all.size() > history_before ? all.substr(history_before) : "";
        out.history = HistoryTexts(mine);
        out.history_raw.clear();
        std::istringstream in(mine);
        for (std::string line; std::getline(in, line);)
            out.history_raw.push_back(line);
    }
    return out;
}

}  // namespace sim
