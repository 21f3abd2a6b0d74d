/*
 * Starts the varnkernel server as a child process and manages its lifetime. SpawnKernelServer
 * passes the configuration as a memfd on standard input and puts the passed descriptors and a
 * readiness pipe at fixed numbers. It then execs the program by path or by descriptor and reads
 * the pipe until the server answers "OK" or "ERR ...", or goes quiet. On failure it kills and
 * reaps the child and detaches the mount point. KernelServer::Start validates the configuration
 * before spawning, and Stop, which the destructor also runs, ends the process with SIGTERM and
 * then SIGKILL and always detaches the mount.
 */
#include "kernel_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

#include "unique_fd.h"

#ifndef SIMKERNEL_EXE
#error "SIMKERNEL_EXE must name the varnkernel program"
#endif

namespace simkernel {

namespace {

// Each poll in SpawnKernelServer waits up to this long, so the wait starts over whenever part of
// the answer arrives.
constexpr int kStartTimeoutMs = 15000;
constexpr int kStopTimeoutMs = 5000;

// Loops over partial writes and retries on EINTR; an error or a write of zero bytes gives false.
bool WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Waits up to timeout_ms for the child; true once it has been reaped.
bool WaitFor(pid_t pid, int timeout_ms, int *status)
{
    // Polls every 10 ms, so a 5000 ms limit makes about 501 waitpid calls; ECHILD counts as reaped
    // because no such child is left to wait for.
    for (int waited = 0;; waited += 10) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (waited >= timeout_ms)
            return false;
        struct timespec ts {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

}  // namespace

std::string KernelExecutable() { return SIMKERNEL_EXE; }

std::string EnterPrivateMountNamespace()
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Recursive private propagation keeps the server's FUSE mount, and its later unmount, from
    // reaching the parent namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    return {};
}

pid_t SpawnKernelServer(const KernelSpawn &spawn, std::string *err)
{
    auto fail = [err](std::string why) -> pid_t {
        if (err)
            *err = std::move(why);
        return -1;
    };
    // The configuration goes to the server's standard input.
    UniqueFd conf(memfd_create("varnkernel.conf", MFD_CLOEXEC));
    // The write leaves the shared file offset at the end; rewinding lets the child, whose stdin
    // shares this open file, read the text from the start.
    if (!conf || !WriteAll(conf.get(), spawn.config_text) || lseek(conf.get(), 0, SEEK_SET) != 0)
        return fail(std::string("cannot pass the configuration: ") + std::strerror(errno));
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));
    UniqueFd ready_rd(ready[0]);
    UniqueFd ready_wr(ready[1]);

    // Everything the child needs is made before the fork.
    const std::string exe = spawn.exe_fd >= 0 ? std::string() : KernelExecutable();
    const int n_pass = static_cast<int>(spawn.pass_fds.size());
    // Targets follow the passed descriptors: with two pass_fds those land on 3 and 4, the ready
    // pipe on 5 and the program's descriptor on 6.
    const int ready_target = 3 + n_pass;
    const int exe_target = ready_target + 1;
    const std::string ready_arg = std::to_string(ready_target);
    std::vector<int> sources = spawn.pass_fds;
    sources.push_back(ready_wr.get());
    if (spawn.exe_fd >= 0)
        sources.push_back(spawn.exe_fd);
    const char *argv[] = {"varnkernel", "--ready-fd", ready_arg.c_str(), "--config", "-",
                          spawn.mountpoint.c_str(), nullptr};
    // Allocated before the fork so that the child never allocates.
    std::vector<int> moved(sources.size(), -1);

    pid_t pid = fork();
    if (pid < 0)
        return fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Only async-signal-safe calls until exec. A starter may block
        // signals (the device's init does); the server needs SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Out of the way of the targets first, then into place.
        for (size_t i = 0; i < sources.size(); ++i)
            if ((moved[i] = fcntl(sources[i], F_DUPFD, 64)) < 0)
                _exit(127);
        // dup2 clears close-on-exec on the new descriptor, so the MFD_CLOEXEC memfd and the
        // O_CLOEXEC pipe survive exec only at their target numbers.
        if (dup2(conf.get(), STDIN_FILENO) < 0)
            _exit(127);
        // The earlier copies to 64 and up keep a source that already sits on a target from being
        // overwritten: with pass_fds {4, 3}, a direct dup2(4, 3) would lose descriptor 3 before it
        // reached 4.
        for (size_t i = 0; i < moved.size(); ++i)
            if (dup2(moved[i], 3 + static_cast<int>(i)) < 0)
                _exit(127);
        // Closes the high copies and everything else inherited above the last target; 0, 1 and 2
        // stay open.
        close_range(3 + static_cast<unsigned>(moved.size()), ~0u, 0);
        if (spawn.exe_fd >= 0)
            execveat(exe_target, "", const_cast<char *const *>(argv), environ, AT_EMPTY_PATH);
        else
            execv(exe.c_str(), const_cast<char *const *>(argv));
        _exit(127);
    }
    // The parent's write end must go, or the pipe never reaches end of file and a dead child is
    // noticed only after the timeout.
    ready_wr.reset();

    std::string answer;
    for (;;) {
        struct pollfd pfd {ready_rd.get(), POLLIN, 0};
        int r = poll(&pfd, 1, kStartTimeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[512];
        ssize_t n = read(ready_rd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    if (answer.rfind("OK", 0) == 0)
        return pid;

    kill(pid, SIGKILL);
    int status = 0;
    WaitFor(pid, kStopTimeoutMs, &status);
    umount2(spawn.mountpoint.c_str(), MNT_DETACH);
    if (answer.rfind("ERR ", 0) == 0) {
        const size_t nl = answer.find('\n');
        // Keeps the text after "ERR " up to the first newline: "ERR cannot mount at /m\n" becomes
        // "varnkernel: cannot mount at /m".
        return fail("varnkernel: " + answer.substr(4, nl == std::string::npos ? std::string::npos : nl - 4));
    }
    return fail("varnkernel did not start (" + (exe.empty() ? std::string("by descriptor") : exe) + ")");
}

std::unique_ptr<KernelServer> KernelServer::Start(const KernelConfig &config, const std::string &mountpoint,
                                                  std::string *err)
{
    if (std::string bad = config.Validate(); !bad.empty()) {
        if (err)
            *err = bad;
        return nullptr;
    }
    KernelSpawn spawn;
    spawn.config_text = config.ToText();
    spawn.mountpoint = mountpoint;
    pid_t pid = SpawnKernelServer(spawn, err);
    if (pid < 0)
        return nullptr;
    return std::unique_ptr<KernelServer>(new KernelServer(pid, mountpoint));
}

KernelServer::~KernelServer() { Stop(); }

bool KernelServer::Stop()
{
    // A pid of -1 marks a server already stopped, so Stop followed by the destructor does nothing
    // the second time.
    if (pid_ <= 0)
        return true;
    bool clean = false;
    int status = 0;
    kill(pid_, SIGTERM);
    if (WaitFor(pid_, kStopTimeoutMs, &status)) {
        // Only exit status 0 counts as clean; the SIGKILL path leaves clean false.
        clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } else {
        kill(pid_, SIGKILL);
        WaitFor(pid_, kStopTimeoutMs, &status);
    }
    pid_ = -1;
    // A server that died without unmounting leaves a dead mount behind.
    umount2(mountpoint_.c_str(), MNT_DETACH);
    return clean;
}

}  // namespace simkernel
