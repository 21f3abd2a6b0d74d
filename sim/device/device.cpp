// A device's life: building it (through its init), the root's files from
// the host, the syslog socket, keeping the root, and the teardown.
#include "device.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "device_init.h"
#include "sim_util.h"

namespace sim {

using detail::OpenInRoot;
using detail::ThrowErrno;
using detail::UniqueFd;

namespace {

FunctionHooks &Hooks()
{
    static FunctionHooks hooks;
    return hooks;
}

std::function<void(Device &)> &TeardownHook()
{
    static std::function<void(Device &)> hook;
    return hook;
}

std::function<bool()> &InterruptCheck()
{
    static std::function<bool()> check;
    return check;
}

// A pidfd of the device init, whose pid the keeper named, or -1 when init
// is gone already. Only a child of the keeper can be init (the keeper
// forks nothing else, and ends once it has reaped init; it stays our
// unreaped child, so no later process has it for its parent): a process
// that is the keeper's child after the pidfd was opened is the one the
// pidfd holds.
int OpenInitPidfd(pid_t init, pid_t keeper)
{
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, init, 0)));
    if (!fd)
        return -1;
    // "pid (comm) state ppid ..."; comm may hold anything but the last ')'.
    const UniqueFd stat_fd(::open(("/proc/" + std::to_string(init) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    std::string stat;
    if (!stat_fd || !detail::ReadAll(stat_fd.get(), &stat))
        return -1;
    const size_t paren = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (paren == std::string::npos || std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2 ||
        ppid != keeper)
        return -1;
    return fd.release();
}

// How long init may take to build the root (the sanitizer build is slow).
constexpr int kReadyTimeoutMs = 60000;

}  // namespace

void SetFunctionHooks(FunctionHooks hooks)
{
    Hooks() = std::move(hooks);
}

const FunctionHooks &detail::CurrentFunctionHooks()
{
    return Hooks();
}

void SetTeardownHook(std::function<void(Device &)> hook)
{
    TeardownHook() = std::move(hook);
}

void SetInterruptCheck(std::function<bool()> interrupted)
{
    InterruptCheck() = std::move(interrupted);
}

bool detail::Interrupted()
{
    const std::function<bool()> &check = InterruptCheck();
    return check && check();
}

bool CanBuildDevices(std::string *reason)
{
    static int cached = -1;  // -1 unknown, 0 no, 1 yes
    static std::string cached_reason;
    if (cached < 0) {
        if (::geteuid() != 0) {
            cached = 0;
            cached_reason =
                "the simulated device needs root (it mounts file systems in new namespaces)";
        } else {
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) {
                const bool ok = ::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC) == 0 &&
                                ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                                ::mount("probe", "/tmp", "tmpfs", 0, "size=1m") == 0;
                ::_exit(ok ? 0 : 1);
            }
            int status = 0;
            while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            cached = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (!cached)
                cached_reason =
                    "the simulated device needs root with CAP_SYS_ADMIN (new mount, IPC and "
                    "PID namespaces and tmpfs mounts are refused here)";
        }
    }
    if (reason)
        *reason = cached_reason;
    return cached == 1;
}

Device::Device(DeviceOptions options)
    : options_(std::move(options)), mount_watch_(options_.mount_faults)
{
    detail::AddDefaultFlavours(options_);
    PrepareKernel();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        ThrowErrno("cannot create the control socket");
    UniqueFd ours(sv[0]);
    UniqueFd theirs(sv[1]);

    // Nothing buffered may be written twice by a child.
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    // The keeper: a child in a new PID namespace whose own child, the device
    // init, is PID 1 there. The keeper tells us init's pid, then only waits
    // for it; so init's end (and with it that of every process of the
    // device) is known when the keeper ends. Plain fork() keeps the C
    // library consistent even when the caller runs other threads.
    const pid_t keeper = ::fork();
    if (keeper < 0)
        ThrowErrno("cannot start the device (fork)");
    if (keeper == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
        const int fd = theirs.release();
        if (::unshare(CLONE_NEWPID) != 0) {
            const std::string msg =
                std::string("error cannot create a PID namespace: ") + std::strerror(errno);
            ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
            ::_exit(1);
        }
        const pid_t init = ::fork();
        if (init == 0)
            detail::RunDeviceInit(options_, fd);
        const std::string msg = init > 0 ? "pid " + std::to_string(init)
                                         : std::string("error cannot fork the device init: ") +
                                               std::strerror(errno);
        ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
        // Only init holds the socket now: its end is seen by the simulator.
        ::close(fd);
        int status;
        while (init > 0 && ::waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    keeper_pid_ = keeper;
    theirs.reset();
    control_fd_ = ours.release();

    // Wait for init's pid (from the keeper) and "ready" with the /dev/log
    // socket and the root's descriptor (from init), in either order.
    try {
        while (init_pid_ <= 0 || root_fd_ < 0)
            ReceiveFromInit();
        if (init_pidfd_ < 0)
            throw Error("cannot open the device init (pidfd_open)");
    } catch (...) {
        Shutdown();
        throw;
    }
}

void Device::ReceiveFromInit()
{
    // The build may wait long (for a host pipe that nobody writes yet): the
    // interrupt check is asked all along.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    for (pollfd p{control_fd_, POLLIN, 0};;) {
        const int n = ::poll(&p, 1, kInterruptCheckMs);
        if (n > 0)
            break;
        if (n < 0 && errno != EINTR)
            ThrowErrno("cannot wait for the device init");
        if (detail::Interrupted())
            throw Error("the device build was interrupted");
        if (std::chrono::steady_clock::now() >= deadline)
            throw Error("the device init did not get ready in time");
    }
    {
        char buf[4096];
        std::vector<UniqueFd> fds;
        const ssize_t r = detail::ReceiveWithFds(control_fd_, {buf, sizeof buf - 1}, 0, &fds);
        if (r <= 0)
            throw Error("the device init ended while building the root");
        const std::string msg(buf, static_cast<size_t>(r));
        if (msg.rfind("error ", 0) == 0)
            throw Error("cannot build the device: " + msg.substr(6));
        if (msg.rfind("pid ", 0) == 0) {
            init_pid_ = std::atoi(msg.c_str() + 4);
            // Held from now on, so that a build cut short kills init itself
            // and waits until the device is gone (see Shutdown).
            init_pidfd_ = OpenInitPidfd(init_pid_, keeper_pid_);
            return;
        }
        if (msg != "ready" || fds.size() != 3)
            throw Error("unexpected answer from the device init: " + msg);
        syslog_fd_ = fds[0].release();
        root_fd_ = fds[1].release();
        serial_fd_ = fds[2].release();
        ::fcntl(syslog_fd_, F_SETFL, ::fcntl(syslog_fd_, F_GETFL) | O_NONBLOCK);
        ::fcntl(serial_fd_, F_SETFL, ::fcntl(serial_fd_, F_GETFL) | O_NONBLOCK);
    }
}

Device::~Device()
{
    if (alive() && TeardownHook()) {
        try {
            TeardownHook()(*this);
        } catch (const std::exception &e) {
            std::cerr << "sim: teardown hook failed: " << e.what() << "\n";
        } catch (...) {
        }
    }
    Shutdown();
}

void Device::Shutdown()
{
    if (keeper_pid_ <= 0)
        return;
    if (syslog_fd_ >= 0) {
        DrainSyslog();
        ::close(syslog_fd_);
        syslog_fd_ = -1;
    }
    if (root_fd_ >= 0) {
        ::close(root_fd_);
        root_fd_ = -1;
    }
    if (serial_fd_ >= 0) {
        SerialOutput();  // what the device wrote stays readable
        ::close(serial_fd_);
        serial_fd_ = -1;
    }
    if (control_fd_ >= 0) {
        ::close(control_fd_);
        control_fd_ = -1;
    }
    // Killing PID 1 of the namespace kills every process in it; the mount
    // namespace and all its mounts go with the last of them. The keeper
    // reaps init only after all of them are gone, and then ends.
    if (init_pidfd_ >= 0) {
        ::syscall(SYS_pidfd_send_signal, init_pidfd_, SIGKILL, nullptr, 0);
        ::close(init_pidfd_);
        init_pidfd_ = -1;
    } else {
        // Init's pid is not known for sure: ending the keeper ends it too
        // (it dies with its parent).
        ::kill(keeper_pid_, SIGKILL);
    }
    int status;
    while (::waitpid(keeper_pid_, &status, 0) < 0 && errno == EINTR) {
    }
    keeper_pid_ = -1;
    init_pid_ = -1;
}

std::string Device::HostPath(std::string_view path) const
{
    std::string out = "/proc/" + std::to_string(init_pid_) + "/root" + detail::kRoot;
    for (const std::string &part : detail::DevicePathParts(path))
        out += "/" + part;
    return out;
}

std::string Device::WorkPath(std::string_view rel) const
{
    std::string out = "/proc/" + std::to_string(init_pid_) + "/root" + detail::kWork;
    for (const std::string &part : detail::DevicePathParts("/" + std::string(rel)))
        out += "/" + part;
    return out;
}

std::string Device::Describe() const
{
    return std::string(ModelName(options_.model)) + " device" +
           (options_.installer ? " (installer environment)" : "") + ", init pid " +
           std::to_string(init_pid_) + ", root " + HostPath("/");
}

void Device::CheckRunning() const
{
    if (root_fd_ < 0)
        throw Error("the device is no longer running");
}

int Device::OpenAt(std::string_view path, int flags, mode_t mode) const
{
    CheckRunning();
    return OpenInRoot(root_fd_, path, flags, mode);
}

int Device::OpenParentAt(std::string_view path, std::string *name) const
{
    CheckRunning();
    try {
        return detail::OpenParentInRoot(root_fd_, path, name, false).release();
    } catch (const Error &) {
        return -1;
    }
}

std::optional<std::string> Device::TryReadFile(std::string_view path) const
{
    UniqueFd fd(OpenAt(path, O_RDONLY));
    if (!fd)
        return std::nullopt;
    std::string data;
    if (!detail::ReadAll(fd.get(), &data))
        return std::nullopt;
    return data;
}

std::string Device::ReadFile(std::string_view path) const
{
    UniqueFd fd(OpenAt(path, O_RDONLY));
    if (!fd)
        ThrowErrno("cannot open " + std::string(path) + " in the device");
    std::string data;
    if (!detail::ReadAll(fd.get(), &data))
        ThrowErrno("cannot read " + std::string(path) + " in the device");
    return data;
}

void Device::WriteFile(std::string_view path, std::string_view content, mode_t mode)
{
    CheckRunning();
    detail::WriteFileInRoot(root_fd_, path, content, mode);
}

void Device::CopyHostFile(const std::string &host_file, std::string_view path,
                          std::optional<mode_t> mode)
{
    UniqueFd src(::open(host_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src)
        ThrowErrno("cannot open " + host_file);
    struct stat st{};
    ::fstat(src.get(), &st);
    CheckRunning();
    detail::CopyFdToRoot(root_fd_, src.get(), path, mode.value_or(st.st_mode & 07777));
}

void Device::MakeDir(std::string_view path, mode_t mode)
{
    CheckRunning();
    detail::MakeDirsInRoot(root_fd_, path, mode);
}

void Device::Symlink(std::string_view path, std::string_view target)
{
    CheckRunning();
    detail::SymlinkInRoot(root_fd_, path, target);
}

void Device::Remove(std::string_view path)
{
    CheckRunning();
    std::string name;
    UniqueFd dir = detail::OpenParentInRoot(root_fd_, path, &name, false);
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0)
        return;
    if (errno == EISDIR && ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0)
        return;
    ThrowErrno("cannot remove " + std::string(path) + " in the device");
}

std::optional<mode_t> Device::Mode(std::string_view path) const
{
    std::string name;
    UniqueFd dir(OpenParentAt(path, &name));
    if (!dir)
        return std::nullopt;
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st.st_mode;
}

std::optional<std::string> Device::ReadLink(std::string_view path) const
{
    std::string name;
    UniqueFd dir(OpenParentAt(path, &name));
    if (!dir)
        return std::nullopt;
    char target[4096];
    const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target, sizeof target);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target)
        return std::nullopt;
    return std::string(target, static_cast<size_t>(n));
}

bool Device::Exists(std::string_view path) const
{
    if (detail::DevicePathParts(path).empty())
        return true;
    return Mode(path).has_value();
}

bool Device::IsDir(std::string_view path) const
{
    UniqueFd fd(OpenAt(path, O_PATH | O_DIRECTORY));
    return static_cast<bool>(fd);
}

std::vector<std::string> Device::ListDir(std::string_view path) const
{
    UniqueFd fd(OpenAt(path, O_RDONLY | O_DIRECTORY));
    if (!fd)
        ThrowErrno("cannot list " + std::string(path) + " in the device");
    DIR *d = ::fdopendir(fd.release());
    if (!d)
        ThrowErrno("cannot list " + std::string(path) + " in the device");
    std::vector<std::string> names;
    while (const dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void Device::DrainSyslog()
{
    if (syslog_fd_ < 0)
        return;
    // A datagram of syslog(3) may be as long as a socket buffer.
    static thread_local std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::recv(syslog_fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        const size_t len = std::min(static_cast<size_t>(n), buf.size());
        syslog_.push_back(ParseSyslogDatagram(std::string_view(buf.data(), len)));
    }
}

const std::vector<SyslogLine> &Device::Syslog()
{
    DrainSyslog();
    return syslog_;
}

}  // namespace sim
