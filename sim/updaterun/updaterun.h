// One update run on the simulated device, as devsim and the end-to-end
// tests do it: the package and the updater in the updater directory, the
// shim preloaded, and afterwards everything a device would show.
//
//   sim::DeviceOptions opts;
//   sim::UpdateSetup setup;                        // model's sample package
//   setup.package.noflashupdate = true;
//   sim::PrepareUpdate(opts, setup);               // package, updater, shim
//   sim::Device dev(opts);
//   sim::UpdateOutcome out = sim::RunUpdate(dev, {"-g"}, {"syscall405.0=EIO"});
//   out.exit, out.progress ("C:0", ...), out.history, out.message, out.syslog,
//   out.syscalls ("405 0"), out.journal, out.run (the raw RunResult)
#ifndef SIM_UPDATERUN_UPDATERUN_H
#define SIM_UPDATERUN_UPDATERUN_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "kernel/flash_faults.h"
#include "package/package.h"
#include "shim/journal.h"

namespace sim {

inline constexpr char kUpdaterDir[] = "/volume1/upd@te";

// A valid sample package for the model's preset: its unique identifier, a
// build newer than the installed one, the archives and a checksum list of
// all its files. On flash and eMMC models it carries new images for every
// flash partition (sim/package/flash_images.h) that fit the preset flash;
// on USB boot models a new boot loader ("RedBoot.msys").
PackageSpec SamplePackageFor(Model model);

struct UpdateSetup {
    // The package: a host directory copied as it is (its files in pieces,
    // when each device of these options is built: it must stay until
    // then), or else this spec (default: the model's sample package,
    // filled in by PrepareUpdate when `unique` is empty).
    std::optional<std::string> package_dir;
    std::optional<PackageSpec> package;
    // Host binaries; empty: the ones of this build tree (BuildTreePath).
    std::string updater_binary;
    std::string shim_library;
    std::string updater_dir = kUpdaterDir;
};

// Where a built program is: $VARN_BUILD_DIR or the build tree this was
// compiled in, plus rel ("updater/updater", "sim/shim/libvarnshim.so").
std::string BuildTreePath(const std::string &rel);

// Puts the package, the updater (as <dir>/updater) and the shim into the
// options. A generated package is built in a host temporary directory
// (under $TMPDIR, default /tmp) that is removed again, also when an
// InterruptScope (package/interrupt.h) cuts the build short. Throws
// sim::Error or sim::PackageError.
void PrepareUpdate(DeviceOptions &opts, const UpdateSetup &setup);

// The regular files at the top of a model's boot partition, read through a
// read-only mount of its own (outside the run's mount faults).
struct BootFile {
    std::string name;
    std::string content;
    std::uint32_t cksum = 0;  // as the device's cksum prints it
};
struct BootPartitionView {
    std::string device;  // "/dev/varnboot2", "/dev/sda4"; empty: none
    std::string error;   // why it could not be read; empty when read
    std::vector<BootFile> files;  // by name
    const BootFile *Find(const std::string &name) const;
    std::vector<std::string> Names() const;
};
BootPartitionView ReadBootPartition(Device &dev);

struct UpdateOutcome {
    RunResult run;
    int exit = -1;                     // the updater's exit status (or -1)
    std::vector<std::string> progress; // every value written, in order ("A:10")
    std::string progress_final;        // the file's content at the end, normalized
    std::string progress_final_raw;    // ... as it is
    std::vector<std::string> history;  // the history lines written by this run, without time stamps
    std::vector<std::string> history_raw;
    std::map<std::string, std::string> message;  // keys of /tmp/update.message
    // Keys of the pre-check's /tmp/customized_reason (can_continue, reason);
    // nullopt when the file is not there.
    std::optional<std::map<std::string, std::string>> reason;
    std::vector<std::string> syslog;   // texts of the syslog lines of the run
    std::vector<std::string> syscalls; // "405 1", "405 0"
    ShimJournal journal;
    // The kernel server's events of the run (flash requests, writes, install
    // flag; see kernel/journal.h).
    std::vector<simkernel::JournalEntry> kernel_journal;
    // The flash faults of the device's plan that have not fired (in the
    // syntax of kernel/flash_faults.h), then its boot faults (mount calls,
    // cksum answers) that have not (ApplyBootFaults' syntax, with what is
    // left of a count): a test that expects its fault to have happened
    // checks that this is empty.
    std::vector<std::string> unfired_faults;
    // What the boot partition holds after the run (USB boot and eMMC models)
    // and the kernel's install count (-1 when it cannot be read).
    BootPartitionView boot_partition;
    int install_flag = -1;
};

inline constexpr char kUpdaterProgram[] = "/volume1/upd@te/updater";

// Runs the updater (by default /volume1/upd@te/updater, from "/") with args,
// the shim and the faults ("syscall405.1=EIO", ...), then collects the
// outcome. `program` is argv[0] as given: a relative path resolves from
// options.cwd, a bare name through options.path.
UpdateOutcome RunUpdate(Device &dev, const std::vector<std::string> &args,
                        const std::vector<std::string> &faults = {}, RunOptions options = {},
                        const std::string &program = kUpdaterProgram);

// Flash faults of the kernel server, for devsim's --fail and for tests, in
// the syntax of kernel/flash_faults.h ("mtd.zImage.write=2:EIO",
// "mtd.RedBoot Config.erase=1+0:EROFS", "mtd.rd.gz.write=3:short",
// "mtd.zImage.stuck=100:0x01"). Puts the flash faults into the options'
// kernel configuration (the model must be set) and returns the other faults
// (for the shim). Throws std::invalid_argument for a malformed flash fault.
std::vector<std::string> ApplyFlashFaults(DeviceOptions &opts, const std::vector<std::string> &faults);
inline constexpr const char *kFlashFaultHelp = simkernel::kFlashFaultHelp;

// Faults of the model's boot partition, for devsim's --fail and for tests:
//   boot.mount=[N[+COUNT]:]ERRNO  mount calls N .. N+COUNT-1 of the boot
//                                 partition's device fail (N default 1,
//                                 COUNT default 1, 0 = every one from N)
//   boot.verify=N[:FILE]          the device's cksum gives a wrong sum for
//                                 /tmp/bootmnt/FILE (default indexdb.txz) N
//                                 times: that many verifications fail
//   boot.backup=fail              the backup directory cannot be made (a
//                                 plain file named varnb@ckup on /volume1
//                                 and /tmp)
//   boot.copy=FILE                FILE on the boot partition cannot be
//                                 replaced or removed (immutable)
//   boot.full=1                   the boot partition has no free block left
// Puts them into the options (the model must be set) and returns the other
// faults. Throws std::invalid_argument for a malformed one or a model
// without a boot partition.
std::vector<std::string> ApplyBootFaults(DeviceOptions &opts, const std::vector<std::string> &faults);
inline constexpr char kBootFaultHelp[] =
    "        boot.mount=[N[+COUNT]:]ERRNO    fail mount calls N..N+COUNT-1 of the boot partition\n"
    "                                        (usb, emmc; N default 1, COUNT 0: all from N)\n"
    "        boot.verify=N[:FILE]            the device's cksum sums /tmp/bootmnt/FILE wrong N\n"
    "                                        times (FILE default indexdb.txz)\n"
    "        boot.backup=fail                the boot files' backup directory cannot be made\n"
    "        boot.copy=FILE                  FILE on the boot partition cannot be replaced\n"
    "        boot.full=1                     the boot partition has no free space\n";

// Faults of the device's programs ("xz=kill@1M", see AddProgramFault in
// device/device.h) put into the options; returns the other faults. Throws
// std::invalid_argument for a malformed one.
std::vector<std::string> ApplyProgramFaults(DeviceOptions &opts, const std::vector<std::string> &faults);

// One file as the device holds it: its path relative to the directory
// looked at, size and POSIX checksum (as the device's cksum prints it).
struct FileSum {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t cksum = 0;
};
// The size and checksum of a file of the device, under the given name;
// nullopt when it cannot be read.
std::optional<FileSum> SumOfFile(const Device &dev, const std::string &path, std::string name);
// The placement's results on a volume (VarnUpgrade.tar, VarnUpgrade.tar.gz,
// the files in VarnUpgradePackages, VarnUpgradeIndexdb.txz,
// VarnUpgradeVarnhdpackImg.txz) and its checksum.varn, those present, in
// that order.
std::vector<FileSum> PlacementResults(Device &dev, const std::string &volume = "/volume1");
// The recovery directory /.varn/patch of the system partition (/dev/md0 on
// RAID models, else /dev/sda1), mounted read-only for the look; nullopt
// when the partition cannot be mounted or has no such directory. Sorted by
// name; the list's text in *list when asked.
std::optional<std::vector<FileSum>> RecoveryDirectory(Device &dev, std::string *list = nullptr);

// The pieces, for callers that run the updater themselves.
void AddShimEnvironment(RunOptions &options, const std::vector<std::string> &faults);
UpdateOutcome CollectOutcome(Device &dev, RunResult run);

// Parsers of the status files.
std::vector<std::string> HistoryTexts(const std::string &history);  // drops "date time\t"
std::map<std::string, std::string> MessageKeys(const std::string &message);

}  // namespace sim

#endif
