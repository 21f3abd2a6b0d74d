// The device init: PID 1 of the device's namespaces. It builds the root and
// then only reaps orphans until the simulator closes its control socket or
// kills it; its end ends every process and mount of the device.
#include "device_init.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "sim_util.h"
#include "storage_init.h"

namespace sim::detail {

namespace {

// Where init keeps things in its own mount namespace: a tmpfs over /tmp
// (so that nothing is created on the host) holding the root and the
// simulator's work files (layers, later images), which the device does not
// see.
constexpr char kBase[] = "/tmp";
constexpr char kUsrLayer[] = "/tmp/work/usr";
// The system's own configuration under /usr (service definitions and their
// overrides) is written on the device: a tmpfs of its own in the read-only
// /usr.
constexpr char kUsrEtc[] = "/usr/varn/etc";
constexpr unsigned kUsrEtcMib = 16;

// The host directories that the root shares as they are on the host.
constexpr const char *kHostTopDirs[] = {"bin", "sbin", "lib", "lib32", "lib64", "libx32"};

// /proc/<pid> links exist this far ahead of the last pid of the device's
// namespace (pids are handed out in order), and init keeps them ahead
// every kPidLinkCheckMs: programs such as LeakSanitizer open /proc/<pid>/...
// by number, not through /proc/self.
constexpr int kPidLinksAhead = 256;
constexpr int kPidLinkCheckMs = 5;

// Entries of the real procfs that the device's /proc does not link.
constexpr const char *kProcHidden[] = {"sysrq-trigger", "kcore", "kmsg"};

void Mount(const std::string &source, const std::string &target, const char *type,
           unsigned long flags, const std::string &data = {})
{
    if (::mount(source.c_str(), target.c_str(), type, flags,
                data.empty() ? nullptr : data.c_str()) != 0)
        ThrowErrno("cannot mount " + std::string(type ? type : source) + " on " + target);
}

// The init-namespace path of a directory of the root, resolved inside the
// root; mount(2) then cannot be led outside by a symlink of the root.
std::string MountPoint(int root_fd, const std::string &device_path, UniqueFd *holder)
{
    MakeDirsInRoot(root_fd, device_path, 0755);
    *holder = UniqueFd(OpenInRoot(root_fd, device_path, O_PATH | O_DIRECTORY));
    if (!*holder)
        ThrowErrno("cannot open " + device_path);
    return "/proc/self/fd/" + std::to_string(holder->get());
}

// Binds `source` (an init-namespace path) read-only at a device path.
void BindReadOnly(int root_fd, const std::string &source, const std::string &device_path)
{
    UniqueFd holder;
    const std::string target = MountPoint(root_fd, device_path, &holder);
    Mount(source, target, nullptr, MS_BIND | MS_REC);
    // The remount needs the new mount's root, not the directory under it.
    UniqueFd top(OpenInRoot(root_fd, device_path, O_PATH | O_DIRECTORY));
    if (!top)
        ThrowErrno("cannot open " + device_path);
    Mount("none", "/proc/self/fd/" + std::to_string(top.get()), nullptr,
          MS_BIND | MS_REMOUNT | MS_RDONLY);
}

void MountTmpfs(int root_fd, const std::string &device_path, unsigned size_mib, mode_t mode)
{
    UniqueFd holder;
    const std::string target = MountPoint(root_fd, device_path, &holder);
    char data[64];
    std::snprintf(data, sizeof data, "size=%um,mode=%o", size_mib, mode);
    Mount("tmpfs", target, "tmpfs", MS_NOSUID, data);
}

void MakeNode(int root_fd, const char *path, unsigned major, unsigned minor)
{
    std::string name;
    UniqueFd dir = OpenParentInRoot(root_fd, path, &name, true);
    if (::mknodat(dir.get(), name.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0)
        ThrowErrno(std::string("cannot create ") + path);
    ::fchmodat(dir.get(), name.c_str(), 0666, 0);
}

bool IsNumeric(const char *s)
{
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// /bin, /sbin, /lib*: the host's symlinks as they are, the host's
// directories bound read-only.
void ShareHostTopDirs(int root_fd)
{
    for (const char *name : kHostTopDirs) {
        const std::string host = std::string("/") + name;
        struct stat st{};
        if (::lstat(host.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
            if (n <= 0)
                ThrowErrno("cannot read the link " + host);
            SymlinkInRoot(root_fd, host, std::string_view(target, static_cast<size_t>(n)));
        } else if (S_ISDIR(st.st_mode)) {
            BindReadOnly(root_fd, host, host);
        }
    }
}

// /usr: the host's, read-only, with the device's program flavours over it.
void MountUsr(int root_fd, const DeviceOptions &o)
{
    if (::mkdir(kUsrLayer, 0755) != 0)
        ThrowErrno(std::string("cannot create ") + kUsrLayer);
    UniqueFd layer(::open(kUsrLayer, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!layer)
        ThrowErrno(std::string("cannot open ") + kUsrLayer);
    auto flavours = DefaultUsrFlavours();
    for (const auto &[rel, flavour] : o.usr_flavours)
        flavours[rel] = flavour;
    // Flavours under the writable configuration go into it, once mounted.
    const std::string etc_rel = std::string(kUsrEtc).substr(5) + "/";
    for (const auto &[rel, flavour] : flavours)
        if (!rel.starts_with(etc_rel))
            WriteFileInRoot(layer.get(), "/" + rel, flavour.first, flavour.second);
    // The mount point of the writable configuration, made in the layer:
    // the overlay itself is read-only.
    MakeDirsInRoot(layer.get(), std::string(kUsrEtc).substr(4), 0755);
    UniqueFd holder;
    const std::string target = MountPoint(root_fd, "/usr", &holder);
    Mount("overlay", target, "overlay", MS_RDONLY,
          std::string("lowerdir=") + kUsrLayer + ":/usr");
    MountTmpfs(root_fd, kUsrEtc, kUsrEtcMib, 0755);
    for (const auto &[rel, flavour] : flavours)
        if (rel.starts_with(etc_rel))
            WriteFileInRoot(root_fd, "/usr/" + rel, flavour.first, flavour.second);
}

void BuildEtc(int root_fd, const DeviceOptions &o)
{
    WriteFileInRoot(root_fd, "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n", 0644);
    WriteFileInRoot(root_fd, "/etc/group", "root:x:0:\n", 0644);
    WriteFileInRoot(root_fd, "/etc/hosts", "127.0.0.1\tlocalhost\n", 0644);
    WriteFileInRoot(root_fd, "/etc/hostname", "varn-device\n", 0644);
    SymlinkInRoot(root_fd, "/etc/mtab", "../proc/self/mounts");
    if (o.time_zone) {
        WriteFileInRoot(root_fd, "/etc/localtime", TimeZoneFile(*o.time_zone), 0644);
    } else {
        // Local time as on the host, so that dated lines read as the host's.
        char target[4096];
        const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
        if (n > 0)
            SymlinkInRoot(root_fd, "/etc/localtime", std::string_view(target, static_cast<size_t>(n)));
    }
    MakeDirsInRoot(root_fd, "/root", 0700);
}

// /dev: a tmpfs with the usual nodes; /dev/log is made by the caller.
void BuildDev(int root_fd)
{
    MountTmpfs(root_fd, "/dev", 64, 0755);
    MakeNode(root_fd, "/dev/null", 1, 3);
    MakeNode(root_fd, "/dev/zero", 1, 5);
    MakeNode(root_fd, "/dev/full", 1, 7);
    MakeNode(root_fd, "/dev/random", 1, 8);
    MakeNode(root_fd, "/dev/urandom", 1, 9);
    MakeNode(root_fd, "/dev/tty", 5, 0);
    SymlinkInRoot(root_fd, "/dev/fd", "/proc/self/fd");
    SymlinkInRoot(root_fd, "/dev/stdin", "/proc/self/fd/0");
    SymlinkInRoot(root_fd, "/dev/stdout", "/proc/self/fd/1");
    SymlinkInRoot(root_fd, "/dev/stderr", "/proc/self/fd/2");
    MountTmpfs(root_fd, "/dev/shm", 64, 01777);
}

// The real procfs of the device's PID namespace, at /.varnsim/proc; its /sys is
// read-only so that the device cannot change the host's kernel settings.
void MountRealProc(int root_fd)
{
    UniqueFd holder;
    const std::string target = MountPoint(root_fd, kRealProc, &holder);
    Mount("proc", target, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    const std::string sys = std::string(kRealProc) + "/sys";
    UniqueFd sys_fd(OpenInRoot(root_fd, sys, O_PATH | O_DIRECTORY));
    if (!sys_fd)
        ThrowErrno("cannot open " + sys);
    BindReadOnly(root_fd, "/proc/self/fd/" + std::to_string(sys_fd.get()), sys);
}

// Keeps /proc/1 ... /proc/<last pid + kPidLinksAhead> as links into the
// real procfs (a link of a pid without a process dangles, as the entry of
// an ended process would be gone).
class PidLinks {
public:
    void Open(int root_fd)
    {
        dir_ = UniqueFd(OpenInRoot(root_fd, "/proc", O_PATH | O_DIRECTORY));
        if (!dir_)
            ThrowErrno("cannot open /proc of the root");
        last_pid_ = UniqueFd(::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC));
        Extend(0);
    }

    // Reads the namespace's last pid and extends the links.
    void Update()
    {
        char buf[32];
        const ssize_t n = last_pid_ ? ::pread(last_pid_.get(), buf, sizeof buf - 1, 0) : -1;
        if (n <= 0)
            return;
        buf[n] = '\0';
        Extend(std::atoi(buf));
    }

private:
    void Extend(int last_pid)
    {
        for (; high_ < last_pid + kPidLinksAhead; ++high_) {
            const std::string name = std::to_string(high_ + 1);
            const std::string target = std::string("..") + kRealProc + "/" + name;
            if (::symlinkat(target.c_str(), dir_.get(), name.c_str()) != 0 && errno != EEXIST)
                return;
        }
    }

    UniqueFd dir_;
    UniqueFd last_pid_;
    int high_ = 0;
};

// /proc: a directory of relative symlinks into the real procfs, except for
// the device's own entries. A directory that holds an own entry (like
// sys/kernel for sys/kernel/varn_dyn_module) is itself a directory of links.
void BuildProc(int root_fd, const std::map<std::string, DeviceOptions::ProcEntry> &own)
{
    std::set<std::string> farm_dirs{""};
    for (const auto &[rel, entry] : own) {
        size_t slash = rel.find('/');
        while (slash != std::string::npos) {
            farm_dirs.insert(rel.substr(0, slash));
            slash = rel.find('/', slash + 1);
        }
    }
    for (const std::string &dir : farm_dirs) {
        const std::string dev_dir = dir.empty() ? "/proc" : "/proc/" + dir;
        MakeDirsInRoot(root_fd, dev_dir, 0555);
        const std::string real_dir = dir.empty() ? kRealProc : std::string(kRealProc) + "/" + dir;
        UniqueFd dfd(OpenInRoot(root_fd, real_dir, O_RDONLY | O_DIRECTORY));
        if (!dfd)
            continue;  // a directory the real procfs does not have
        DIR *d = ::fdopendir(dfd.release());
        if (!d)
            ThrowErrno("cannot list " + real_dir);
        // From /proc/<dir>/<name> back up to the root.
        std::string up = "../";
        for (char c : dir)
            if (c == '/')
                up += "../";
        if (!dir.empty())
            up += "../";
        try {
            while (const dirent *e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                if (dir.empty() && IsNumeric(name.c_str()))
                    continue;  // processes come and go; /proc/self is linked
                bool hidden = false;
                for (const char *h : kProcHidden)
                    hidden = hidden || (dir.empty() && name == h);
                const std::string rel = dir.empty() ? name : dir + "/" + name;
                if (hidden || farm_dirs.count(rel) || own.count(rel))
                    continue;
                SymlinkInRoot(root_fd, dev_dir + "/" + name,
                              up + (kRealProc + 1) + "/" + rel);
            }
        } catch (...) {
            ::closedir(d);
            throw;
        }
        ::closedir(d);
    }
    for (const auto &[rel, entry] : own) {
        if (entry.link)
            SymlinkInRoot(root_fd, "/proc/" + rel, entry.content);
        else
            WriteFileInRoot(root_fd, "/proc/" + rel, entry.content, 0644);
    }
}

// The files, directories and links that the test placed, with the preset
// files and the key edits.
void PlaceEntries(int root_fd, const DeviceOptions &o, const std::map<std::string, int> &host_fds)
{
    // The content of each key=value file that a key edit touches; a host
    // file's is read once it is copied into the root (nullopt here), so
    // that no more of a pipe is read than its place there holds.
    std::map<std::string, std::optional<std::string>> bases;
    for (const auto &edit : o.key_edits) {
        if (bases.count(edit.path))
            continue;
        std::optional<std::string> base = PresetFile(o.model, edit.path);
        for (const auto &[path, entry] : o.entries) {
            if (path != edit.path)
                continue;
            if (entry.kind == DeviceOptions::Entry::File)
                base = entry.content;
            else if (entry.kind == DeviceOptions::Entry::HostFile)
                base.reset();
            else
                throw Error("cannot set a key in " + path + ": not a file");
        }
        bases[edit.path] = base;
    }

    // The preset's files first, so that the test's entries may replace them.
    for (const char *path : {"/etc.defaults/VERSION", "/etc.defaults/varninfo.conf"})
        WriteFileInRoot(root_fd, path, PresetFile(o.model, path), 0644);

    for (size_t i = 0; i < o.entries.size(); ++i) {
        const auto &[path, entry] = o.entries[i];
        switch (entry.kind) {
        case DeviceOptions::Entry::File:
            WriteFileInRoot(root_fd, path, entry.content, entry.mode.value_or(0644));
            break;
        case DeviceOptions::Entry::HostFile: {
            const int src = host_fds.at(path + "\n" + std::to_string(i));
            struct stat st{};
            ::fstat(src, &st);
            ::lseek(src, 0, SEEK_SET);
            CopyFdToRoot(root_fd, src, path, entry.mode.value_or(st.st_mode & 07777));
            break;
        }
        case DeviceOptions::Entry::Dir: {
            MakeDirsInRoot(root_fd, path, entry.mode.value_or(0755));
            UniqueFd d(OpenInRoot(root_fd, path, O_RDONLY | O_DIRECTORY));
            if (d)
                ::fchmod(d.get(), entry.mode.value_or(0755));
            break;
        }
        case DeviceOptions::Entry::Link:
            SymlinkInRoot(root_fd, path, entry.content);
            break;
        }
    }
    for (const auto &[path, base] : bases) {
        std::string text;
        if (base) {
            text = *base;
        } else {
            UniqueFd copied(OpenInRoot(root_fd, path, O_RDONLY));
            if (!copied || !ReadAll(copied.get(), &text))
                ThrowErrno("cannot read " + path);
        }
        for (const auto &edit : o.key_edits)
            if (edit.path == path)
                text = EditKeyValue(text, edit.key, edit.value);
        std::optional<mode_t> mode;
        struct stat st{};
        UniqueFd f(OpenInRoot(root_fd, path, O_PATH));
        if (f && ::fstat(f.get(), &st) == 0)
            mode = st.st_mode & 07777;
        WriteFileInRoot(root_fd, path, text, mode.value_or(0644));
    }
}

UniqueFd BindDevLog(int root_fd)
{
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        ThrowErrno("cannot create the syslog socket");
    UniqueFd dev(OpenInRoot(root_fd, "/dev", O_PATH | O_DIRECTORY));
    if (!dev)
        ThrowErrno("cannot open /dev");
    // Bind through the directory's descriptor: the path stays short.
    const std::string path = "/proc/self/fd/" + std::to_string(dev.get()) + "/log";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        ThrowErrno("cannot bind /dev/log");
    ::fchmodat(dev.get(), "log", 0666, 0);
    // Room for bursts; senders block (and are never dropped) when it is full.
    const int size = 4 << 20;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    return sock;
}

void SendReady(int control_fd, int syslog_fd, int root_fd, int serial_fd)
{
    const int fds[3] = {syslog_fd, root_fd, serial_fd};
    if (SendWithFds(control_fd, "ready", fds) < 0)
        ThrowErrno("cannot report to the simulator");
}

void BuildDevice(const DeviceOptions &o, int control_fd, PidLinks *pid_links)
{
    // Nothing of what follows may reach the host's mount namespace.
    Mount("none", "/", nullptr, MS_REC | MS_PRIVATE);

    // Host files to copy in, opened before /tmp is covered.
    std::map<std::string, int> host_fds;
    std::vector<UniqueFd> host_holders;
    for (size_t i = 0; i < o.entries.size(); ++i) {
        const auto &[path, entry] = o.entries[i];
        if (entry.kind != DeviceOptions::Entry::HostFile)
            continue;
        UniqueFd fd(::open(entry.content.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            ThrowErrno("cannot open " + entry.content);
        host_fds[path + "\n" + std::to_string(i)] = fd.get();
        host_holders.push_back(std::move(fd));
    }

    Mount("varn-sim", kBase, "tmpfs", MS_NOSUID, "mode=0700");
    if (::mkdir(kRoot, 0755) != 0 || ::mkdir(kWork, 0700) != 0)
        ThrowErrno("cannot create the device directories");
    Mount("rootfs", kRoot, "tmpfs", 0,
          "size=" + std::to_string(o.root_size_mib) + "m,mode=0755");
    UniqueFd root(::open(kRoot, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        ThrowErrno(std::string("cannot open ") + kRoot);
    const int rfd = root.get();

    ShareHostTopDirs(rfd);
    MountUsr(rfd, o);
    MountSbin(rfd);
    BuildEtc(rfd, o);
    MountTmpfs(rfd, "/tmp", o.tmp_size_mib, 01777);
    MountTmpfs(rfd, "/run", o.run_size_mib, 0755);
    MountTmpfs(rfd, "/var", o.var_size_mib, 0755);
    MakeDirsInRoot(rfd, "/var/log", 0755);
    MakeDirsInRoot(rfd, "/var/tmp", 01777);
    MakeDirsInRoot(rfd, "/run/lock", 0755);
    SymlinkInRoot(rfd, "/var/run", "../run");
    SymlinkInRoot(rfd, "/var/lock", "../run/lock");
    if (!o.installer)
        MakeDirsInRoot(rfd, "/initrd", 0755);
    for (size_t i = 0; i < o.volumes.size(); ++i)
        MountVolume(rfd, o.volumes[i], static_cast<int>(i));
    BuildDev(rfd);
    // Init holds the line's own end for as long as it lives.
    UniqueFd line_keeper;
    UniqueFd serial(BuildSerialLine(rfd, o, &line_keeper));
    (void)line_keeper.release();
    MountRealProc(rfd);

    std::map<std::string, DeviceOptions::ProcEntry> proc;
    proc["cmdline"] = {false, PresetFile(o.model, "/proc/cmdline")};
    proc["sys/kernel/varn_dyn_module"] = {false,
                                          PresetFile(o.model, "/proc/sys/kernel/varn_dyn_module")};
    for (const auto &[rel, entry] : o.proc)
        proc[rel] = entry;
    BuildProc(rfd, proc);
    pid_links->Open(rfd);

    const DeviceOptions::SetupContext ctx{rfd, kRoot, kWork};
    for (const auto &step : o.setup_steps)
        step(ctx);

    PlaceEntries(rfd, o, host_fds);
    host_holders.clear();
    // The simulator's own records inside the device (the flavours' calls
    // and faults).
    MakeDirsInRoot(rfd, "/.sim", 0755);
    if (!o.cksum_faults.empty()) {
        std::string faults;
        for (const auto &[path, count] : o.cksum_faults)
            faults += std::to_string(count) + " " + path + "\n";
        WriteFileInRoot(rfd, "/.sim/cksum.faults", faults, 0644);
    }
    AttachStorage(rfd, o);
    FinishVolumes(rfd, o);

    UniqueFd log = BindDevLog(rfd);
    SendReady(control_fd, log.get(), rfd, serial.get());
}

void ReportFailure(int control_fd, const std::string &text)
{
    const std::string msg = "error " + text;
    ::send(control_fd, msg.data(), msg.size(), MSG_NOSIGNAL);
}

}  // namespace

[[noreturn]] void RunDeviceInit(const DeviceOptions &options, int control_fd)
{
    // Die with the keeper (which dies with the simulator); the control
    // socket covers the window before this call.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd probe{control_fd, POLLIN, 0};
    if (::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLERR)))
        ::_exit(1);

    // Keep no descriptor of the simulator's (other devices' sockets among
    // them): only the control socket, moved to 3.
    if (control_fd != 3) {
        if (::dup2(control_fd, 3) < 0)
            ::_exit(1);
        control_fd = 3;
    }
    CloseAllExcept({3});

    // Helpers that setup steps start inherit a clean signal state. (As PID 1
    // of its namespace, init gets no signal from inside that it does not
    // handle.)
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::signal(sig, SIG_DFL);

    PidLinks pid_links;
    try {
        if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0)
            ThrowErrno("cannot create mount and IPC namespaces");
        BuildDevice(options, control_fd, &pid_links);
    } catch (const std::exception &e) {
        ReportFailure(control_fd, e.what());
        ::_exit(1);
    } catch (...) {
        ReportFailure(control_fd, "unknown failure");
        ::_exit(1);
    }

    sigset_t chld;
    ::sigemptyset(&chld);
    ::sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    const int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    for (;;) {
        pollfd fds[2] = {{control_fd, POLLIN, 0}, {sfd, POLLIN, 0}};
        const int n = ::poll(fds, sfd >= 0 ? 2 : 1, kPidLinkCheckMs);
        if (n < 0 && errno != EINTR)
            ::_exit(1);
        if (fds[0].revents) {
            char buf[64];
            const ssize_t r = ::recv(control_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                ::_exit(0);  // the simulator is gone or done with us
        }
        if (sfd >= 0 && (fds[1].revents & POLLIN)) {
            signalfd_siginfo si;
            while (::read(sfd, &si, sizeof si) > 0) {
            }
        }
        pid_links.Update();
        // Orphans of the device are ours to reap.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

}  // namespace sim::detail
