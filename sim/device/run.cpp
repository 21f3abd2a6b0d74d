// Running a command or a function inside a device.
//
// The simulator forks a relay that joins the device's IPC, PID and mount
// namespaces and chroots into the root; the relay forks the command (the
// first process of the relay inside the PID namespace), tells the simulator
// the command's pid, waits for it and passes its wait status on. The
// simulator meanwhile reads the command's stdout and stderr and the
// device's syslog socket, so that no writer ever blocks for long.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "device_init.h"
#include "sim_util.h"

namespace sim {

using detail::ThrowErrno;
using detail::UniqueFd;

namespace {

std::atomic<std::chrono::milliseconds::rep> gDefaultRunTimeLimit{
    std::chrono::milliseconds(std::chrono::minutes(5)).count()};

// What the relay and the command tell the simulator on the status pipe.
struct Record {
    int32_t kind;
    int32_t a;
    int32_t b;
};
enum RecordKind : int32_t {
    kCommandPid = 1,  // a: the command's pid (host)
    kWaitStatus = 2,  // a: the command's wait status
    kFailed = 3,      // a: Stage, b: errno (in the relay or before the command ran)
};
enum Stage : int32_t { kJoin, kChroot, kFork, kChdir, kStdio, kExec, kWatch };

const char *StageText(int32_t stage)
{
    switch (stage) {
    case kJoin: return "cannot join the device's namespaces";
    case kChroot: return "cannot enter the device root";
    case kFork: return "cannot fork inside the device";
    case kChdir: return "cannot change to the working directory";
    case kStdio: return "cannot set up standard input and output";
    case kExec: return "cannot execute";
    case kWatch: return "cannot watch the command's mounts";
    }
    return "failed";
}

void Send(int fd, int32_t kind, int32_t a, int32_t b = 0)
{
    const Record r{kind, a, b};
    // Records are far below PIPE_BUF: one write each, never interleaved.
    while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
    }
}

// The variables a command gets: PATH, the device's and the run's, and the
// sanitizer settings of the caller (so that an instrumented program inside
// behaves as the tests expect).
std::vector<std::pair<std::string, std::string>> CommandEnvironment(const DeviceOptions &d,
                                                                    const RunOptions &r)
{
    std::map<std::string, std::string> env;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = std::getenv(name))
            env[name] = v;
    for (const auto &[k, v] : d.env)
        env[k] = v;
    // The device's clock, kept by the shim in the programs it acts in.
    if (d.clock)
        env["VARN_SHIM_CLOCK"] = std::to_string(*d.clock);
    for (const auto &[k, v] : r.env)
        env[k] = v;
    env["PATH"] = r.path;
    return {env.begin(), env.end()};
}

void SetNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there; false at end of file.
bool Drain(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out->append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN;
    }
}

// Hands a descriptor to the other end of a Unix socket.
bool SendFd(int sock, int fd)
{
    return detail::SendWithFds(sock, "L", {&fd, 1}) == 1;
}

// The descriptor sent with SendFd, or an invalid one (also at end of file).
UniqueFd ReceiveFd(int sock)
{
    char byte = 0;
    std::vector<UniqueFd> fds;
    if (detail::ReceiveWithFds(sock, {&byte, 1}, MSG_DONTWAIT, &fds) <= 0 || fds.empty())
        return UniqueFd();
    return std::move(fds.front());
}

// The first line of /proc/<pid>/<what>; empty when the process is gone.
std::string ProcLine(pid_t pid, const std::string &what)
{
    const UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/" + what).c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd || !detail::ReadAll(fd.get(), &text))
        return {};
    return text.substr(0, text.find('\n'));
}

// The children of every thread of a process (a child forked by another
// thread is listed under that thread only).
std::vector<pid_t> Children(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto &thread : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string list = ProcLine(pid, "task/" + thread.path().filename().string() + "/children");
        const char *at = list.c_str();
        for (char *end = nullptr;; at = end) {
            const long child = std::strtol(at, &end, 10);
            if (end == at)
                break;
            children.push_back(static_cast<pid_t>(child));
        }
    }
    return children;
}

struct Pipe {
    UniqueFd r, w;
    Pipe()
    {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
            ThrowErrno("cannot create a pipe");
        r.reset(p[0]);
        w.reset(p[1]);
    }
};

}  // namespace

std::string DescribeWaits(pid_t pid)
{
    std::string out;
    std::vector<pid_t> todo{pid};
    for (int listed = 0; !todo.empty() && listed < 64; ++listed) {
        const pid_t p = todo.back();
        todo.pop_back();
        const std::string comm = ProcLine(p, "comm");
        if (comm.empty())
            continue;
        const std::string wchan = ProcLine(p, "wchan");
        out += (out.empty() ? "" : "; ") + comm + (wchan.empty() || wchan == "0" ? " running" : " in " + wchan);
        const std::vector<pid_t> children = Children(p);
        todo.insert(todo.end(), children.rbegin(), children.rend());
    }
    return out;
}

std::chrono::milliseconds DefaultRunTimeLimit()
{
    return std::chrono::milliseconds(gDefaultRunTimeLimit.load());
}

void SetDefaultRunTimeLimit(std::chrono::milliseconds limit)
{
    gDefaultRunTimeLimit.store(limit.count());
}

RunResult Device::Run(const std::vector<std::string> &argv, const RunOptions &options)
{
    if (argv.empty())
        throw Error("Run needs a program");
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return RunInside([&args](int) { ::execvp(args[0], args.data()); }, options, nullptr, argv[0]);
}

RunResult Device::RunFunctionImpl(const std::function<int()> &fn, const RunOptions &options)
{
    const FunctionHooks &hooks = detail::CurrentFunctionHooks();
    std::string reports;
    RunResult r = RunInside(
        [&fn, &hooks](int report_fd) {
            int status = 1;
            try {
                if (hooks.in_child)
                    hooks.in_child(report_fd);
                status = fn();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "sim: the function threw: %s\n", e.what());
                status = 125;
            } catch (...) {
                std::fprintf(stderr, "sim: the function threw\n");
                status = 125;
            }
            std::fflush(nullptr);
            ::_exit(status & 0xff);
        },
        options, &reports, "the function");
    if (hooks.in_parent)
        hooks.in_parent(reports);
    return r;
}

RunResult Device::RunInside(const std::function<void(int)> &body, const RunOptions &options,
                            std::string *reports, const std::string &program)
{
    if (!alive())
        throw Error("the device is no longer running");
    DrainSyslog();
    const size_t syslog_start = syslog_.size();

    const std::string ns_base = "/proc/" + std::to_string(init_pid_) + "/ns/";
    UniqueFd ns_ipc(::open((ns_base + "ipc").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd ns_pid(::open((ns_base + "pid").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd ns_mnt(::open((ns_base + "mnt").c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns_ipc || !ns_pid || !ns_mnt)
        ThrowErrno("cannot open the device's namespaces");
    Pipe out, err, status;
    std::optional<Pipe> report;
    if (reports)
        report.emplace();
    const auto env = CommandEnvironment(options_, options);
    const std::string cwd = options.cwd.empty() ? "/" : options.cwd;
    // The command's mount watch (mount_faults.h): it sends the listener of
    // its filter on this socket before it runs anything of its own.
    UniqueFd watch_ours, watch_theirs;
    if (mount_watch_.active() && options.mount_faults) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            ThrowErrno("cannot create the mount watch socket");
        watch_ours.reset(sv[0]);
        watch_theirs.reset(sv[1]);
    }

    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t relay = ::fork();
    if (relay < 0)
        ThrowErrno("cannot fork");
    if (relay == 0) {
        // The relay: joins the device, forks the command, reports.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
        const int sfd = status.w.get();
        watch_ours.reset();
        detail::CloseAllExcept({ns_ipc.get(), ns_pid.get(), ns_mnt.get(), out.w.get(),
                                err.w.get(), sfd, report ? report->w.get() : -1, watch_theirs.get()});
        if (::setns(ns_ipc.get(), CLONE_NEWIPC) != 0 || ::setns(ns_pid.get(), CLONE_NEWPID) != 0 ||
            ::setns(ns_mnt.get(), CLONE_NEWNS) != 0) {
            Send(sfd, kFailed, kJoin, errno);
            ::_exit(1);
        }
        if (::chroot(detail::kRoot) != 0 || ::chdir("/") != 0) {
            Send(sfd, kFailed, kChroot, errno);
            ::_exit(1);
        }
        const pid_t cmd = ::fork();
        if (cmd < 0) {
            Send(sfd, kFailed, kFork, errno);
            ::_exit(1);
        }
        if (cmd == 0) {
            // The command, in the device's PID namespace.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The relay is outside the namespace (ppid 0); ppid 1 means it
            // is gone already.
            if (::getppid() != 0)
                ::_exit(1);
            ::setsid();
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig = 1; sig < NSIG; ++sig)
                if (sig != SIGKILL && sig != SIGSTOP)
                    ::signal(sig, SIG_DFL);
            // Forget any syslog connection of the caller: the device's
            // /dev/log is the one to use.
            ::closelog();
            const int null_fd = ::open("/dev/null", O_RDONLY);
            if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out.w.get(), 1) < 0 ||
                ::dup2(err.w.get(), 2) < 0) {
                Send(sfd, kFailed, kStdio, errno);
                ::_exit(127);
            }
            if (null_fd > 2)
                ::close(null_fd);
            ::close(ns_ipc.release());
            ::close(ns_pid.release());
            ::close(ns_mnt.release());
            ::close(out.w.release());
            ::close(err.w.release());
            if (::chdir(cwd.c_str()) != 0) {
                Send(sfd, kFailed, kChdir, errno);
                ::_exit(127);
            }
            ::clearenv();
            for (const auto &[k, v] : env)
                ::setenv(k.c_str(), v.c_str(), 1);
            if (watch_theirs) {
                const int listener = detail::MountWatch::InstallFilter();
                if (listener < 0 || !SendFd(watch_theirs.get(), listener)) {
                    Send(sfd, kFailed, kWatch, errno);
                    ::_exit(127);
                }
                ::close(listener);
                ::close(watch_theirs.release());
            }
            body(report ? report->w.get() : -1);
            Send(sfd, kFailed, kExec, errno);
            ::_exit(127);
        }
        Send(sfd, kCommandPid, cmd);
        int st = 0;
        while (::waitpid(cmd, &st, 0) < 0) {
            if (errno != EINTR) {
                Send(sfd, kFailed, kFork, errno);
                ::_exit(1);
            }
        }
        Send(sfd, kWaitStatus, st);
        ::_exit(0);
    }

    // The simulator's side.
    watch_theirs.reset();
    UniqueFd listener;
    out.w.reset();
    err.w.reset();
    status.w.reset();
    if (report)
        report->w.reset();
    SetNonBlocking(out.r.get());
    SetNonBlocking(err.r.get());
    SetNonBlocking(status.r.get());
    if (report)
        SetNonBlocking(report->r.get());

    RunResult result;
    std::string status_bytes;
    size_t parsed = 0;
    pid_t cmd_pid = -1;
    std::optional<int> wait_status;
    std::optional<Record> relay_failure;
    bool status_open = true;
    // Records in order; the run is over with the command's wait status or a
    // failure of the relay. (The end of the status pipe is not waited for:
    // a process forked by a function keeps it open.)
    auto parse = [&] {
        for (; parsed + sizeof(Record) <= status_bytes.size(); parsed += sizeof(Record)) {
            Record rec;
            std::memcpy(&rec, status_bytes.data() + parsed, sizeof rec);
            if (rec.kind == kCommandPid) {
                cmd_pid = rec.a;
            } else if (rec.kind == kWaitStatus) {
                wait_status = rec.a;
            } else if (rec.kind == kFailed) {
                std::string what = StageText(rec.a);
                if (rec.a == kExec)
                    what += " " + program;
                else if (rec.a == kChdir)
                    what += " " + cwd;
                what += std::string(": ") + std::strerror(rec.b);
                if (rec.a == kExec || rec.a == kChdir || rec.a == kStdio)
                    result.stderr_text += "sim: " + what + "\n";
                else
                    relay_failure = rec;
            }
        }
    };
    auto finished = [&] { return wait_status || relay_failure || !status_open; };

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + options.timeout;
    auto next_poll = start + options.poll_interval;
    bool out_open = true, err_open = true, report_open = static_cast<bool>(report);
    bool interrupted = false;
    while (!finished()) {
        pollfd fds[7];
        nfds_t n = 0;
        // The listener's calls are answered first: a command waiting in
        // mount(2) waits for the simulator.
        const int watch_slot = listener ? static_cast<int>(n) : -1;
        if (listener)
            fds[n++] = {listener.get(), POLLIN, 0};
        const int watch_sock_slot = watch_ours ? static_cast<int>(n) : -1;
        if (watch_ours)
            fds[n++] = {watch_ours.get(), POLLIN, 0};
        fds[n++] = {status.r.get(), POLLIN, 0};
        fds[n++] = {syslog_fd_, POLLIN, 0};
        if (out_open)
            fds[n++] = {out.r.get(), POLLIN, 0};
        if (err_open)
            fds[n++] = {err.r.get(), POLLIN, 0};
        if (report_open)
            fds[n++] = {report->r.get(), POLLIN, 0};
        const auto now = std::chrono::steady_clock::now();
        auto wake = result.timed_out ? now + std::chrono::milliseconds(200) : deadline;
        if (options.on_poll && next_poll < wake)
            wake = next_poll;
        const long wait_ms = std::max<long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1);
        // Woken at least every kInterruptCheckMs for the interrupt check.
        const int rc = ::poll(fds, n, static_cast<int>(std::min<long>(wait_ms, kInterruptCheckMs)));
        if (rc < 0 && errno != EINTR) {
            ::kill(relay, SIGKILL);
            ThrowErrno("poll");
        }
        if (watch_sock_slot >= 0 && fds[watch_sock_slot].revents) {
            listener = ReceiveFd(watch_ours.get());
            watch_ours.reset();
        }
        if (watch_slot >= 0 && (fds[watch_slot].revents & POLLIN)) {
            if (!mount_watch_.Serve(listener.get()))
                listener.reset();
        } else if (watch_slot >= 0 && fds[watch_slot].revents) {
            listener.reset();  // no process uses the filter any more
        }
        DrainSyslog();
        if (out_open)
            out_open = Drain(out.r.get(), &result.stdout_text);
        if (err_open)
            err_open = Drain(err.r.get(), &result.stderr_text);
        if (report_open)
            report_open = Drain(report->r.get(), reports);
        status_open = Drain(status.r.get(), &status_bytes);
        parse();
        if (!finished() && detail::Interrupted()) {
            // The command is killed and reaped by its relay, which then
            // ends (an orphaned command would wait, a zombie, for the
            // host's init, and with it the device's teardown); what it
            // started goes with the device.
            ::kill(cmd_pid > 0 ? cmd_pid : relay, SIGKILL);
            interrupted = true;
            break;
        }
        const auto after = std::chrono::steady_clock::now();
        if (options.on_poll && after >= next_poll) {
            options.on_poll();
            next_poll = after + options.poll_interval;
        }
        if (!finished() && after >= deadline && !result.timed_out) {
            result.timed_out = true;
            const pid_t victim = cmd_pid > 0 ? cmd_pid : relay;
            result.waiting_in = DescribeWaits(victim);
            ::kill(victim, SIGKILL);
        } else if (!finished() && result.timed_out &&
                   after >= deadline + std::chrono::seconds(5)) {
            ::kill(relay, SIGKILL);  // the relay itself hangs
        }
    }
    int relay_status = 0;
    while (::waitpid(relay, &relay_status, 0) < 0 && errno == EINTR) {
    }
    // Processes the command left behind lose the watch: their mounts then
    // fail (ENOSYS) instead of waiting for an answer.
    listener.reset();
    // What the command wrote before it ended is in the pipes by now; a
    // straggler that keeps them open is not waited for.
    Drain(out.r.get(), &result.stdout_text);
    Drain(err.r.get(), &result.stderr_text);
    if (report)
        Drain(report->r.get(), reports);
    Drain(status.r.get(), &status_bytes);
    parse();
    DrainSyslog();

    if (interrupted)
        throw Error("interrupted while " + program + " ran in the device");
    if (relay_failure)
        throw Error(std::string(StageText(relay_failure->a)) + ": " +
                    std::strerror(relay_failure->b));
    if (wait_status) {
        if (WIFEXITED(*wait_status)) {
            result.exit_status = WEXITSTATUS(*wait_status);
        } else if (WIFSIGNALED(*wait_status)) {
            result.exit_status = -1;
            result.signal = WTERMSIG(*wait_status);
        }
    } else if (result.timed_out) {
        result.exit_status = -1;
        result.signal = SIGKILL;
    } else {
        throw Error("the device's relay process ended without a status (wait status " +
                    std::to_string(relay_status) + ")");
    }
    result.syslog.assign(syslog_.begin() + static_cast<std::ptrdiff_t>(syslog_start),
                         syslog_.end());
    return result;
}

}  // namespace sim
