// The simulated device: a throw-away device root for one model, in its own
// mount, IPC and PID namespaces, in which the unchanged updater (or a piece
// of test code) runs.
//
//   sim::DeviceOptions opts;                   // model preset, files, volumes
//   opts.model = sim::Model::Emmc;
//   opts.Set("/etc.defaults/VERSION", "buildnumber", "7000");
//   opts.Put("/volume1/upd@te/VERSION", text, 0644);
//   sim::Device dev(opts);                     // builds it (a few ms)
//   sim::RunResult r = dev.Run({"/volume1/upd@te/updater", "-h"});
//   r.exit_status, r.signal, r.stdout_text, r.stderr_text, r.syslog
//   dev.ReadFile("/tmp/update.progress");
//   dev.RunFunction([] { ... return 0; });     // test code, chrooted inside
//                                              // (the device is torn down
//                                              //  when `dev` goes out of scope)
//
// How it works. The constructor starts a "device init" process, PID 1 of new
// mount, IPC and PID namespaces (through a small keeper process that reaps
// it). It mounts a tmpfs over /tmp of its own mount
// namespace (nothing is created on the host), builds the root in /tmp/root
// (see DeviceOptions for what is there) and then only reaps orphans until the
// simulator kills it. Every command is forked by the simulator, joins the
// device's namespaces, chroots into the root and runs there; its stdout and
// stderr are captured and every datagram sent to the device's /dev/log is
// read by the simulator. Killing init ends every process of the device and
// drops its mount namespace with all its mounts; init also dies with the
// simulator (PR_SET_PDEATHSIG and its control socket), so a killed test
// leaves nothing behind. Build, use and destroy a device on one thread: the
// death signal follows the thread that built it. Devices, commands and
// functions are started with fork(): in a sanitizer build (whose allocator
// is not fork-safe) do that while the test runs no other thread.
//
// The host reaches the root through /proc/<init>/root/tmp/root (HostPath()).
// ReadFile(), WriteFile() and the other file functions resolve device paths
// as the device does (absolute symlinks stay inside the root).
//
// Everything here needs root (CAP_SYS_ADMIN); see CanBuildDevices(). Errors
// of the simulator itself are thrown as sim::Error.
#ifndef SIM_DEVICE_DEVICE_H
#define SIM_DEVICE_DEVICE_H

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel/flash_layout.h"
#include "kernel/journal.h"
#include "kernel/kernel_config.h"
#include "mount_faults.h"
#include "storage.h"

namespace sim {

// Where the kernel server is mounted in a device's root; /dev/mtdN and its
// /proc entries are symlinks into it.
inline constexpr char kKernelMount[] = "/.varnsim/kernel";

// A failure of the simulator itself (not of the program run inside).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The model presets. Each gives /etc.defaults/VERSION,
// /etc.defaults/varninfo.conf, /proc/cmdline and
// /proc/sys/kernel/varn_dyn_module; every key can be changed.
enum class Model {
    Flash,  // boots from its MTD flash alone
    Emmc,   // eMMC boot partition (support_emmc_boot="yes")
    Usb,    // boots from a USB boot device (varn_dyn_module = 1)
};

const char *ModelName(Model model);                       // "flash", "emmc", "usb"
std::optional<Model> ModelFromName(std::string_view name);  // the reverse

// The preset's text for one of the files above ("/etc.defaults/VERSION",
// "/etc.defaults/varninfo.conf", "/proc/cmdline",
// "/proc/sys/kernel/varn_dyn_module"); empty for any other path.
std::string PresetFile(Model model, std::string_view device_path);

// Where a model keeps its boot files, or nullopt (flash models). USB boot
// models: /dev/varnboot2 (ext2), the second partition of the USB boot device
// /dev/varnboot, whose first partition /dev/varnboot1 is its EFI partition
// (no file system this kernel can mount: it has no vfat). eMMC models:
// /dev/sda4 (ext4) of the eMMC /dev/sda.
struct BootPartitionInfo {
    std::string disk;    // "varnboot", "sda"
    int number = 0;      // 2, 4
    std::string device;  // "/dev/varnboot2", "/dev/sda4"
    std::string type;    // "ext2", "ext4"
};
std::optional<BootPartitionInfo> ModelBootPartition(Model model);
// The installed system's files on it: "hda1.tgz", "indexdb.txz",
// "varnhdpack_img.txz" (a few KiB of pattern bytes each, smaller than any
// package's) and the "checksum.varn" that lists them (empty for flash
// models).
std::map<std::string, std::string> InstalledBootFiles(Model model);

// One syslog datagram received on the device's /dev/log.
struct SyslogLine {
    int priority = 0;   // facility | severity, as sent ("<PRI>")
    std::string ident;  // the tag before ": " ("updater"); empty if none
    int pid = 0;        // the "[pid]" of the tag, 0 without LOG_PID
    std::string text;   // the message without the header and without
                        // trailing newlines
    int severity() const { return priority & 7; }  // LOG_ERR, LOG_DEBUG, ...
    int facility() const { return priority & ~7; }  // LOG_USER, LOG_AUTH, ...
};

// Parses one datagram as the C library's syslog() sends it
// ("<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT"); a datagram that does not look
// like that is kept whole as the text.
SyslogLine ParseSyslogDatagram(std::string_view datagram);

// A size-limited file system mounted at a path of the device.
struct Volume {
    Volume() = default;
    Volume(std::string volume_path, unsigned mib = 0) : path(std::move(volume_path)), size_mib(mib) {}

    std::string path;       // "/volume1"
    unsigned size_mib = 0;  // tmpfs size limit
    // What it is made of: tmpfs, or an ext4/ext3/ext2 image behind a loop device.
    VolumeFs fs = VolumeFs::Tmpfs;
    // Mounted read-only once the device's files are in place.
    bool read_only = false;
    // An exact size in KiB in place of size_mib (tmpfs: whole pages).
    std::uint64_t size_kib = 0;
    // Free space for unprivileged users (statfs: block size x available
    // blocks) once the device's files are in place, exactly, in KiB: a tmpfs
    // is resized to it, a file system image gets a filler file.
    std::optional<std::uint64_t> avail_kib;
    // ext2/3/4 without the filetype feature: readdir reports every entry
    // as DT_UNKNOWN, as file systems that keep no type in their
    // directories do, so readers must ask the inode.
    bool untyped_dirents = false;
};

struct DeviceOptions {
    Model model = Model::Flash;

    // Installer environment: no /initrd. A normal system has the directory.
    bool installer = false;

    // Volumes; /volume1 (256 MiB) unless changed. AddVolume replaces a
    // volume of the same path.
    std::vector<Volume> volumes{{"/volume1", 256}};

    // Size limits of the root and of the tmpfs under /tmp, /run and /var.
    unsigned root_size_mib = 1024;
    unsigned tmp_size_mib = 512;
    unsigned run_size_mib = 16;
    unsigned var_size_mib = 128;

    // Sets KEY="VALUE" in a key=value file of the device (replacing the
    // key's first line, dropping later ones, or appending it). Works on the
    // preset files and on files given with Put. Applied after Put.
    DeviceOptions &Set(std::string path, std::string key, std::string value);
    // Removes every line of KEY from that file.
    DeviceOptions &Unset(std::string path, std::string key);

    // Places a file (parents are created 0755), a directory or a symlink in
    // the root; later calls for the same path win. Paths are absolute device
    // paths, anywhere in the root (also in /tmp, /var, a volume, /dev).
    // Put of "/etc.defaults/VERSION" etc. replaces the preset's file.
    DeviceOptions &Put(std::string path, std::string content, mode_t mode = 0644);
    DeviceOptions &PutHostFile(std::string path, std::string host_file,
                               std::optional<mode_t> mode = std::nullopt);
    DeviceOptions &MakeDir(std::string path, mode_t mode = 0755);
    DeviceOptions &Symlink(std::string path, std::string target);

    DeviceOptions &AddVolume(std::string path, unsigned size_mib);
    // A volume with every setting; replaces a volume of the same path.
    DeviceOptions &AddVolume(Volume volume);

    // Storage (see storage.h): disks with partition tables, plain block
    // devices, file systems written on them. Each replaces one of the same
    // name, path or device.
    DeviceOptions &AddDisk(Disk disk);
    DeviceOptions &AddBlockDevice(std::string path, std::uint64_t bytes);
    DeviceOptions &PutFileSystem(FileSystemImage fs);
    std::vector<Disk> disks;
    std::vector<BlockDevice> block_devices;
    std::vector<FileSystemImage> file_systems;
    // The model's system disk when the options name none (see storage.h).
    bool default_system_disk = true;

    // The device's own /proc entries, relative to /proc
    // ("cmdline", "sys/kernel/varn_dyn_module"). SetProc makes a plain file;
    // LinkProc a symlink (for a file served elsewhere in the root, e.g. by
    // the kernel server). Everything else under /proc is a symlink into the
    // real procfs. The preset fills "cmdline" and
    // "sys/kernel/varn_dyn_module" unless set here.
    DeviceOptions &SetProc(std::string rel_path, std::string content);
    DeviceOptions &LinkProc(std::string rel_path, std::string target);

    // A program flavour of the device laid over the host's /usr (overlayfs):
    // rel_path is under /usr ("bin/cksum"). The host's /usr is never changed.
    // /usr/varn/etc is the device's own writable tmpfs (the system's
    // configuration); a flavour under "varn/etc/" is written into it.
    DeviceOptions &AddUsrFlavour(std::string rel_path, std::string content,
                                 mode_t mode = 0755);

    // Environment of every command, besides PATH (see RunOptions).
    DeviceOptions &SetEnv(std::string name, std::string value);

    // /dev/ttyS1, the serial line to the board controller (a pseudo-
    // terminal; see Device::SerialOutput). false: the device has none.
    bool serial_line = true;

    // The device's time zone: a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3",
    // "<+0530>-5:30") that its /etc/localtime follows. Unset: the host's.
    std::optional<std::string> time_zone;
    // The device's wall clock, in seconds since 1970 (UTC), standing still
    // at that time, for the programs run with the shim (sim/shim: time,
    // gettimeofday, clock_gettime). Unset: the host's clock.
    std::optional<std::int64_t> clock;

    // Extension point for the simulator's other pieces (kernel server, loop
    // devices, ...): steps that the device init runs in the device's mount
    // namespace once the root is built (mounts, /dev, /proc) and before the
    // test's files are placed. A step may start helper processes (children
    // of init, they die with the device) and reports failure by throwing.
    struct SetupContext {
        int root_fd;       // the root (openat(2) relative to it)
        std::string root;  // the root's path in init's namespace
        std::string work;  // the simulator's files, not visible inside
                           // (reached from the host with Device::WorkPath)
    };
    DeviceOptions &AddSetupStep(std::function<void(const SetupContext &)> step);

    // The kernel server (sim/kernel): the device's MTD flash as /dev/mtd0,
    // /dev/mtd1, ..., /proc/mtd and the settings
    // /proc/sys/kernel/varn_install_flag and varn_dyn_module, served live
    // inside the device (kernel/kernel_config.h: fault plans;
    // kernel/journal.h: the journal). On by default; SetProc of one of those
    // entries still replaces it with a plain file. The server is mounted at
    // kKernelMount in the root and runs as a setup step.
    bool kernel_server = true;
    // Its configuration; unset: the model's preset flash and the preset's
    // varn_dyn_module. Empty image or journal paths: unnamed files of the
    // device (Device::FlashImagePath(), KernelJournalPath()), gone with it.
    // An image path that exists is used as it is, else it is built there.
    std::optional<simkernel::KernelConfig> kernel;
    // What an image built by the device holds (simkernel::BuildFlashImage).
    simkernel::FlashImageOptions flash;
    // The configuration above, made from the model's preset on first use (so
    // set the model first): opts.Kernel().faults.push_back({...}).
    simkernel::KernelConfig &Kernel();

    // Mount calls that the kernel refuses (mount_faults.h).
    std::vector<MountFault> mount_faults;

    // The model's boot partition (ModelBootPartition) on its disk, holding
    // the installed boot files. A disk of that name given with AddDisk is
    // used as it is (an eMMC disk without a fourth partition gets one after
    // its last), and a file system given for the partition's device with
    // PutFileSystem replaces the default one.
    struct BootPartitionOptions {
        bool present = true;
        // Its files; nullopt: InstalledBootFiles(model).
        std::optional<std::map<std::string, std::string>> files;
        // No room left: a filler file (".varnsim-filler") takes every free
        // block, so a file that grows cannot be written.
        bool full = false;
        // Files marked immutable: they cannot be replaced, changed or
        // removed (EPERM), even by root.
        std::vector<std::string> immutable;
    } boot;

    // The device's cksum reports a wrong sum for the file named exactly
    // PATH (as cksum is given it), the next COUNT times it is asked.
    std::map<std::string, unsigned> cksum_faults;

    // ---- what the setters above fill in; read by the simulator ----------
    struct Entry {
        enum Kind { File, HostFile, Dir, Link } kind = File;
        std::string content;  // File: the bytes; HostFile: the host path;
                              // Link: the target
        std::optional<mode_t> mode;
    };
    struct KeyEdit {
        std::string path, key;
        std::optional<std::string> value;  // nullopt: remove the key
    };
    struct ProcEntry {
        bool link = false;
        std::string content;  // file content or link target
    };
    std::vector<std::pair<std::string, Entry>> entries;  // in order of calls
    std::vector<KeyEdit> key_edits;
    std::map<std::string, ProcEntry> proc;  // rel path -> entry (overrides)
    std::map<std::string, std::pair<std::string, mode_t>> usr_flavours;
    std::map<std::string, std::string> env;
    std::vector<std::function<void(const SetupContext &)>> setup_steps;
};

struct RunResult {
    int exit_status = -1;  // 0..255 when the program exited, else -1
    int signal = 0;        // the terminating signal, 0 when it exited
    bool timed_out = false;  // killed by the simulator after RunOptions::timeout
    // Timed out: what the command and the processes it started were waiting
    // in then, each with its kernel wait ("updater in __do_semtimedop").
    std::string waiting_in;
    std::string stdout_text;
    std::string stderr_text;
    std::vector<SyslogLine> syslog;  // received while the command ran

    bool ok() const { return signal == 0 && exit_status == 0; }
    std::string Describe() const;  // "exit status 3", "killed by signal 11 (...)"
    std::vector<std::string> SyslogTexts() const;
    bool SyslogContains(std::string_view needle) const;  // any line's text
};

// What a process and the processes it started wait in, each with the
// kernel function it sleeps in ("updater in __do_semtimedop; sh in
// do_wait"): how a command that overran its time limit names its wait.
std::string DescribeWaits(pid_t pid);

// The time limit that RunOptions start with in this process: 5 minutes
// unless set lower. The GoogleTest helper sets it lower, so that a command
// that waits for good fails its test in time, naming its wait.
std::chrono::milliseconds DefaultRunTimeLimit();
void SetDefaultRunTimeLimit(std::chrono::milliseconds limit);

struct RunOptions {
    std::string cwd = "/";  // working directory inside the device
    // PATH of the command; other variables from DeviceOptions::SetEnv, env
    // below, and the sanitizer settings (ASAN_OPTIONS, ...) of the caller.
    std::string path = "/usr/sbin:/usr/bin:/sbin:/bin";
    std::map<std::string, std::string> env;
    // The command is killed (and the result marked timed_out) after this.
    std::chrono::milliseconds timeout = DefaultRunTimeLimit();
    // Called every poll_interval while the command runs (e.g. to draw a
    // progress bar from the progress file).
    std::function<void()> on_poll;
    std::chrono::milliseconds poll_interval{100};
    // The device's mount faults apply to this command (mount_faults.h);
    // off for the simulator's own look at a partition.
    bool mount_faults = true;
};

// A fault of one of the device's programs (xz, cksum, cp, mv, dd), laid
// over /usr as a small wrapper in front of the real program, only in a
// device that asks for it. "PROG=fail|kill|kill-caller[@BYTES][:MATCH]":
// the calls whose arguments contain MATCH (every call without it) first
// pass BYTES bytes of the program's output (K or M suffix; default none),
// then exit with status 1 (fail), are killed by SIGKILL (kill), or kill the
// program that ran them (the nearest ancestor that is not a shell) by
// SIGKILL and exit with status 1 (kill-caller). Each time a fault fires,
// "PROG fail", "PROG kill" or "PROG kill-caller" is appended to
// kProgramFaultsFired in the device. Throws std::invalid_argument for a
// malformed fault.
void AddProgramFault(DeviceOptions &options, const std::string &spec);
inline constexpr char kProgramFaultsFired[] = "/.sim/program-faults.fired";
inline constexpr char kProgramFaultHelp[] =
    "        PROG=fail|kill[@BYTES][:MATCH]  PROG (xz, cksum, cp, mv, dd) fails (status 1) or\n"
    "                                        is killed after BYTES bytes of output (K, M), in\n"
    "                                        the calls whose arguments contain MATCH (all\n"
    "                                        without it), e.g. xz=kill@1M, cp=fail:.varn/patch\n"
    "        PROG=kill-caller[@BYTES][:MATCH]\n"
    "                                        ... or kills the program that ran it (the\n"
    "                                        updater's decompression child: xz=kill-caller)\n";

// Hooks for code run with RunFunction, set once per process (the GoogleTest
// helper sets them so that failures of EXPECT_/ASSERT_ inside the device are
// reported in the test). in_child gets a descriptor to write reports to;
// in_parent gets everything written there after the function ended.
struct FunctionHooks {
    std::function<void(int report_fd)> in_child;
    std::function<void(const std::string &reports)> in_parent;
};
void SetFunctionHooks(FunctionHooks hooks);

// Hook run when a device is torn down; it may keep the root (KeepTo) and
// print where it is. The GoogleTest helper sets it to keep the root of a
// failed test.
void SetTeardownHook(std::function<void(class Device &)> hook);

// Set once per process by a tool that ends on Ctrl-C (devsim): the
// simulator's waits (a device's build, a command run in it, the copy of a
// root by KeepTo) ask `interrupted` at least every kInterruptCheckMs and,
// when it says true, kill what they waited for and throw sim::Error. The
// device itself goes with its Device, as on any error.
void SetInterruptCheck(std::function<bool()> interrupted);
inline constexpr int kInterruptCheckMs = 100;

// Whether this process can build devices (root with CAP_SYS_ADMIN, new
// namespaces allowed). On false, *reason says why in one line.
bool CanBuildDevices(std::string *reason = nullptr);

class Device {
public:
    explicit Device(DeviceOptions options = {});
    ~Device();  // tears the device down (see Shutdown)
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Runs a program inside: chroot, cwd, PATH, stdin on /dev/null, stdout
    // and stderr captured, new session. argv[0] without a slash is looked up
    // in PATH. A program that cannot be started gives exit status 127 and the
    // reason on stderr_text.
    RunResult Run(const std::vector<std::string> &argv, const RunOptions &options = {});

    // Runs test code inside, in a forked copy of this process that joined the
    // device (chroot, cwd, environment and stdio as for Run). The function
    // returns the exit status (a void function gives 0). It ends with
    // _exit(): nothing of it reaches this process except its result, what it
    // wrote and the reports of the function hooks.
    template <class F>
    RunResult RunFunction(F &&fn, const RunOptions &options = {})
    {
        if constexpr (std::is_void_v<std::invoke_result_t<F &>>)
            return RunFunctionImpl([&fn]() -> int { fn(); return 0; }, options);
        else
            return RunFunctionImpl([&fn]() -> int { return static_cast<int>(fn()); }, options);
    }

    // Files of the root, resolved as the device resolves them. ReadFile
    // throws when the file cannot be read; TryReadFile gives nullopt.
    std::string ReadFile(std::string_view path) const;
    std::optional<std::string> TryReadFile(std::string_view path) const;
    void WriteFile(std::string_view path, std::string_view content, mode_t mode = 0644);
    void CopyHostFile(const std::string &host_file, std::string_view path,
                      std::optional<mode_t> mode = std::nullopt);
    void MakeDir(std::string_view path, mode_t mode = 0755);  // with parents
    void Symlink(std::string_view path, std::string_view target);
    void Remove(std::string_view path);  // a file, link or empty directory
    bool Exists(std::string_view path) const;  // does not follow a last symlink
    bool IsDir(std::string_view path) const;
    std::optional<mode_t> Mode(std::string_view path) const;  // st_mode of lstat
    std::optional<std::string> ReadLink(std::string_view path) const;  // a symlink's target
    std::vector<std::string> ListDir(std::string_view path) const;  // sorted names

    // The host's path of a device path (through /proc/<init>/root). Handy
    // for people and for tools; absolute symlinks inside the root do not
    // resolve from the host, so code should prefer the functions above.
    std::string HostPath(std::string_view path = "/") const;
    // The host's path of the simulator's work directory (outside the root;
    // SetupContext::work), or of a file in it.
    std::string WorkPath(std::string_view rel = "") const;

    // Every syslog line received since the device was built.
    const std::vector<SyslogLine> &Syslog();

    // Copies the root (without the host's /usr, the real procfs and device
    // nodes) with the flash image, the kernel journal and the syslog (in
    // .varnsim/) to host_dir; returns host_dir. host_dir must be an empty
    // directory, or not exist yet (it is created; its parent must exist):
    // anything else is refused (sim::Error) before a byte is written. Every
    // entry is created new inside it, never through a link; entries that
    // cannot be copied are reported (sim::Error) after the rest is kept.
    std::string KeepTo(const std::string &host_dir);
    // Keeps the root in a new directory under $VARN_SIM_KEEP_DIR (or /tmp)
    // named after `label`; returns its path.
    std::string KeepToNewDir(std::string_view label);

    // Ends every process of the device and drops its mounts; idempotent.
    // The destructor calls it (after the teardown hook).
    void Shutdown();
    bool alive() const { return keeper_pid_ > 0 && init_pid_ > 0; }

    // The kernel server's flash image and journal on the host ("" without a
    // server), readable during and after runs until the device is destroyed
    // (a /proc/<pid>/fd/N path unless the test named the files);
    // options().kernel->layout is the flash layout it started with.
    const std::string &FlashImagePath() const { return kernel_files_.image; }
    const std::string &KernelJournalPath() const { return kernel_files_.journal; }
    std::vector<simkernel::JournalEntry> KernelJournal() const;
    // The faults of the kernel server's plan that no request has met so far,
    // in the words of kernel/flash_faults.h ("mtd.zImage.corrupt=99999:1").
    std::vector<std::string> UnfiredFaults() const;

    // The serial line /dev/ttyS1 (a pseudo-terminal whose other end the
    // simulator holds): every byte written to it since the device was
    // built, and the line's settings as they are now. The device's terminal
    // driver keeps 8-bit characters, the receiver on and no parity whatever
    // a program asks; the shim's journal has the settings asked for.
    std::string SerialOutput();
    termios SerialSettings() const;

    // Requests to the device's reboot, poweroff and halt (stand-ins in its
    // writable /sbin, links to /sbin/reboot): one line each, the name the
    // command was started under and its arguments ("poweroff", "reboot -f").
    std::vector<std::string> PowerRequests() const;

    // Every mount(2) of a device named by a mount fault, in order, and the
    // faults that failed no call (mount_faults.h).
    const std::vector<MountCall> &MountCalls() const { return mount_watch_.calls(); }
    std::vector<MountFault> UnfiredMountFaults() const { return mount_watch_.Unfired(); }

    pid_t init_pid() const { return init_pid_; }  // host pid of the device init
    const DeviceOptions &options() const { return options_; }
    // One line for people: model, init pid and where the root is.
    std::string Describe() const;

private:
    RunResult RunFunctionImpl(const std::function<int()> &fn, const RunOptions &options);
    // Forks a process that joins the device and calls `body` there with the
    // report descriptor (-1 without reports); body execs or _exits, and
    // returns only after a failed exec (errno set).
    RunResult RunInside(const std::function<void(int report_fd)> &body,
                        const RunOptions &options, std::string *reports,
                        const std::string &program);
    void ReceiveFromInit();
    void DrainSyslog();
    void CheckRunning() const;  // throws once the device is gone
    int OpenAt(std::string_view path, int flags, mode_t mode = 0) const;
    // The parent directory of `path` in the root (-1 when it cannot be
    // reached) and the path's last component in *name.
    int OpenParentAt(std::string_view path, std::string *name) const;

    // Resolves the kernel server's configuration and builds its image.
    void PrepareKernel();

    DeviceOptions options_;
    // The kernel server's host files, held open for the server; files the
    // device made have no name and go with the device, also when its test
    // process is killed.
    struct KernelFiles {
        std::string image, journal;
        int image_fd = -1, journal_fd = -1, exe_fd = -1;
        KernelFiles() = default;
        KernelFiles(const KernelFiles &) = delete;
        KernelFiles &operator=(const KernelFiles &) = delete;
        ~KernelFiles();
    } kernel_files_;
    detail::MountWatch mount_watch_;
    pid_t keeper_pid_ = -1;  // our child; its child is init
    pid_t init_pid_ = -1;
    int init_pidfd_ = -1;
    int control_fd_ = -1;  // socket to init; init ends when it closes
    int syslog_fd_ = -1;   // the device's /dev/log
    int root_fd_ = -1;     // O_PATH descriptor of the root
    int serial_fd_ = -1;   // the other end of /dev/ttyS1
    std::string serial_output_;
    std::vector<SyslogLine> syslog_;
};

}  // namespace sim

#endif  // SIM_DEVICE_DEVICE_H
