#include "kernel_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "unique_fd.h"

#ifndef SIMKERNEL_EXE
#error "SIMKERNEL_EXE must name the varnkernel program"
#endif

namespace simkernel {

namespace {

constexpr int kStartTimeoutMs = 15000;
constexpr int kStopTimeoutMs = 5000;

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
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    return {};
}

std::unique_ptr<KernelServer> KernelServer::Start(const KernelConfig &config, const std::string &mountpoint,
                                                  std::string *err)
{
    auto fail = [err](std::string why) -> std::unique_ptr<KernelServer> {
        if (err)
            *err = std::move(why);
        return nullptr;
    };
    if (std::string bad = config.Validate(); !bad.empty())
        return fail(bad);

    // The configuration goes to the server's standard input.
    UniqueFd conf(memfd_create("varnkernel.conf", MFD_CLOEXEC));
    if (!conf || !WriteAll(conf.get(), config.ToText()) || lseek(conf.get(), 0, SEEK_SET) != 0)
        return fail(std::string("cannot pass the configuration: ") + std::strerror(errno));
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));
    UniqueFd ready_rd(ready[0]);
    UniqueFd ready_wr(ready[1]);

    const std::string exe = KernelExecutable();
    const std::string ready_arg = std::to_string(ready_wr.get());
    pid_t pid = fork();
    if (pid < 0)
        return fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        if (dup2(conf.get(), STDIN_FILENO) < 0 || fcntl(ready_wr.get(), F_SETFD, 0) != 0)
            _exit(127);
        execl(exe.c_str(), "varnkernel", "--ready-fd", ready_arg.c_str(), "--config", "-", mountpoint.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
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
        return std::unique_ptr<KernelServer>(new KernelServer(pid, mountpoint));

    kill(pid, SIGKILL);
    int status = 0;
    WaitFor(pid, kStopTimeoutMs, &status);
    umount2(mountpoint.c_str(), MNT_DETACH);
    if (answer.rfind("ERR ", 0) == 0)
        return fail("varnkernel: " + answer.substr(4, answer.find('\n') == std::string::npos
                                                          ? std::string::npos
                                                          : answer.find('\n') - 4));
    return fail("varnkernel did not start (" + exe + ")");
}

KernelServer::~KernelServer() { Stop(); }

bool KernelServer::Stop()
{
    if (pid_ <= 0)
        return true;
    bool clean = false;
    int status = 0;
    kill(pid_, SIGTERM);
    if (WaitFor(pid_, kStopTimeoutMs, &status)) {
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
