#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_run.h"
#include "vlibc.h"

namespace fs = std::filesystem;
using childrun::ChildResult;
using childrun::ReadFile;
using childrun::RunInChild;
using childrun::TempDir;

namespace {

constexpr const char *kEnd = nullptr;

// A child that writes down how it was set up: its descriptors, session,
// nice value, working directory, standard streams and initial environment.
constexpr char kProbe[] = R"sh(PATH=/usr/bin:/bin
out=$1
fds=
for f in /proc/$$/fd/*; do [ -h "$f" ] && fds="$fds ${f##*/}"; done
in=$(readlink /proc/$$/fd/0)
o=$(readlink /proc/$$/fd/1)
e=$(readlink /proc/$$/fd/2)
set -- $(cat /proc/$$/stat)
{
  echo "fds=$fds"
  echo "pid=$1"
  echo "sid=$6"
  echo "nice=${19}"
  echo "cwd=$(readlink /proc/$$/cwd)"
  echo "stdin=$in"
  echo "stdout=$o"
  echo "stderr=$e"
  tr '\0' '\n' < /proc/$$/environ | sed 's/^/env:/'
} > "$out.tmp"
mv "$out.tmp" "$out"
)sh";

struct Probe {
    std::map<std::string, std::string> values;
    std::set<std::string> env;
    std::set<int> fds;
};

Probe ReadProbe(const fs::path &out)
{
    Probe p;
    std::istringstream lines(ReadFile(out));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("env:", 0) == 0)
            p.env.insert(line.substr(4));
        else if (auto eq = line.find('='); eq != std::string::npos)
            p.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::istringstream fds(p.values["fds"]);
    for (int fd; fds >> fd;)
        p.fds.insert(fd);
    return p;
}

std::map<std::string, std::string> ParseReport(const std::string &text)
{
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    for (std::string item; in >> item;) {
        if (auto eq = item.find('='); eq != std::string::npos)
            m[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return m;
}

bool IsRoot() { return geteuid() == 0; }

// "code@file" of the last-error record.
std::string ErrorRecord()
{
    const int code = VLIBCErrorGetCode();
    const char *file = VLIBCErrorGetFile();
    return std::to_string(code) + "@" + (file ? file : "");
}

}  // namespace

// Each set-up flag, and the two sets the system uses, as the child sees them.
TEST(ProcExecl, ChildSetUpFlagsSeenFromTheChild)
{
    constexpr int kExtraFd = 40;  // opened by the caller without close-on-exec
    struct Case {
        const char *name;
        int flags;
        bool callerHasPath = true;
        bool callerStdinClosed = false;
    };
    const Case cases[] = {
        {"none", 0},
        {"null stdio", VLIBC_FORK_NULL_STDIO},
        // /dev/null then opens as descriptor 0 itself and must survive the exec.
        {"null stdio, caller without stdin", VLIBC_FORK_NULL_STDIO, true, true},
        {"close locks", VLIBC_FORK_CLOSE_LOCKS},
        {"close fds", VLIBC_FORK_CLOSE_FDS},
        {"clear env", VLIBC_FORK_CLEAR_ENV},
        {"clear env without PATH", VLIBC_FORK_CLEAR_ENV, false},
        {"chdir root", VLIBC_FORK_CHDIR_ROOT},
        {"setsid", VLIBC_FORK_SETSID},
        {"reset priority", VLIBC_FORK_RESET_PRIORITY},
        {"VLIBCExec set 0xBB", 0xBB},
        {"copy set 0xAB", 0xAB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path out = dir / "probe";
        const ChildResult r = RunInChild([&] {
            if (chdir(dir.path().c_str()) != 0)
                return std::string("chdir failed");
            setenv("VLIBC_PROBE_MARK", "yes", 1);
            if (c.callerHasPath)
                setenv("PATH", "/usr/bin:/bin", 1);
            else
                unsetenv("PATH");
            setpriority(PRIO_PROCESS, 0, 5);
            const int extra = open("/dev/null", O_RDONLY);
            dup2(extra, kExtraFd);
            close(extra);
            VLIBC_LOCK_ENTRY *table = VLIBCFileLockTableGet();
            table[0].fp = std::fopen("/dev/null", "r");
            const int lockFd = fileno(table[0].fp);
            if (c.callerStdinClosed)
                close(STDIN_FILENO);

            // What a child may inherit: the caller's descriptors without
            // close-on-exec, the lock file's aside.
            std::string inheritable;
            for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
                const int fd = std::stoi(entry.path().filename().string());
                const int fdFlags = fcntl(fd, F_GETFD);
                if (fd != lockFd && fdFlags != -1 && !(fdFlags & FD_CLOEXEC))
                    inheritable += (inheritable.empty() ? "" : ",") + std::to_string(fd);
            }

            const int rc = VLIBCProcExecl("/bin/sh", c.flags, "-c", kProbe, "probe", out.c_str(), kEnd);
            return "rc=" + std::to_string(rc) + " caller_sid=" + std::to_string(getsid(0)) +
                   " lock_fd=" + std::to_string(lockFd) + " inheritable=" + inheritable;
        });
        ASSERT_TRUE(r.Exited()) << r.log;
        auto caller = ParseReport(r.out);
        ASSERT_EQ(caller["rc"], "0") << r.log;
        const Probe p = ReadProbe(out);

        EXPECT_EQ(p.values.at("cwd"),
                  (c.flags & VLIBC_FORK_CHDIR_ROOT) ? "/" : fs::canonical(dir.path()).string());
        EXPECT_EQ(p.values.at("sid"),
                  (c.flags & VLIBC_FORK_SETSID) ? p.values.at("pid") : caller["caller_sid"]);
        EXPECT_EQ(p.values.at("nice"), (c.flags & VLIBC_FORK_RESET_PRIORITY) ? "0" : "5");
        if (c.flags & VLIBC_FORK_NULL_STDIO) {
            EXPECT_EQ(p.values.at("stdin"), "/dev/null");
            EXPECT_EQ(p.values.at("stdout"), "/dev/null");
            EXPECT_EQ(p.values.at("stderr"), "/dev/null");
        } else {
            EXPECT_NE(p.values.at("stderr"), "/dev/null");  // the caller's log file
        }
        if (!(c.flags & VLIBC_FORK_CLEAR_ENV))
            EXPECT_TRUE(p.env.count("VLIBC_PROBE_MARK=yes"));
        else if (c.callerHasPath)
            EXPECT_EQ(p.env, std::set<std::string>{"PATH=/usr/bin:/bin"});
        else
            EXPECT_TRUE(p.env.empty());
        // Exactly the descriptors the flags let through: nothing opened on
        // the way (the /dev/null descriptor) and never the lock files.
        std::set<int> expectedFds;
        if (!(c.flags & VLIBC_FORK_CLOSE_FDS)) {
            std::istringstream list(caller["inheritable"]);
            for (std::string fd; std::getline(list, fd, ',');)
                expectedFds.insert(std::stoi(fd));
            EXPECT_TRUE(expectedFds.count(kExtraFd));
        }
        if (c.flags & (VLIBC_FORK_NULL_STDIO | VLIBC_FORK_CLOSE_FDS))
            expectedFds.insert({0, 1, 2});
        EXPECT_EQ(p.fds, expectedFds);
        EXPECT_FALSE(p.fds.count(std::stoi(caller["lock_fd"])));
    }
}

// A descriptor numbered above the open-file limit (opened before the limit
// was lowered) is closed all the same.
TEST(ProcExecl, CloseFdsReachesAboveTheLimit)
{
    TempDir dir;
    const fs::path out = dir / "probe";
    const ChildResult r = RunInChild([&] {
        const int extra = open("/dev/null", O_RDONLY);
        dup2(extra, 900);
        close(extra);
        struct rlimit lim {};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &lim);
        return std::to_string(VLIBCProcExecl("/bin/sh", VLIBC_FORK_CLOSE_FDS, "-c", kProbe, "probe",
                                             out.c_str(), kEnd));
    });
    ASSERT_TRUE(r.Exited()) << r.log;
    ASSERT_EQ(r.out, "0");
    EXPECT_EQ(ReadProbe(out).fds, (std::set<int>{0, 1, 2}));
}

TEST(ProcExecl, ExitCodesAndSignals)
{
    struct Case {
        const char *script;
        int expected;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 1", 1},
        {"exit 42", 42},
        {"exit 255", 255},
        {"kill -TERM $$", -1},
        {"kill -KILL $$", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCExec("/bin/sh", "-c", c.script, nullptr, nullptr), c.expected);
        if (c.expected == -1) {
            EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_CHILD);
            EXPECT_STREQ(VLIBCErrorGetFile(), "proc_execl");
        } else {
            EXPECT_EQ(VLIBCErrorGetCode(), 0);
        }
    }
    // A program that cannot be run ends its child with 255.
    EXPECT_EQ(VLIBCExec("/no/such/program", nullptr, nullptr, nullptr, nullptr), 255);
    EXPECT_EQ(VLIBCProcExecl("/dev/null", 0, kEnd), 255);
}

TEST(ProcExecl, ArgumentListAndPath)
{
    // "sh -c cmd a b ...": a is $0, the rest the positional parameters.
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "exit $#", "zero", "one"), 1);
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "exit $#", nullptr, "ignored"), 0);
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", "exit $#", "a", "b", "c", "d", "e", kEnd), 4);

    TempDir dir;
    const fs::path out = dir / "cmdline";
    ASSERT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", "tr '\\0' '\\n' < /proc/$$/cmdline > \"$0\"",
                             out.c_str(), kEnd),
              0);
    EXPECT_EQ(ReadFile(out).substr(0, 11), "/bin/sh\n-c\n");

    // The path is used as given: no search of PATH.
    const ChildResult r = RunInChild([&] {
        if (chdir(dir.path().c_str()) != 0)
            return std::string("chdir failed");
        setenv("PATH", "/usr/bin:/bin", 1);
        return std::to_string(VLIBCProcExecl("sh", 0, "-c", "exit 0", kEnd));
    });
    EXPECT_EQ(r.out, "255");
}

// The caller's SIGCHLD handling must not let the kernel take the child away
// from the wait: its exit code, or its death by a signal, still counts, and
// the caller's handling is the same afterwards.
TEST(ProcExecl, ChildIsWaitedForWhateverTheSigchldHandling)
{
    struct Case {
        const char *name;
        bool ignore;
        bool handler;
        int flags;
    };
    const Case cases[] = {
        {"ignored", true, false, 0},
        {"ignored, no-wait flag", true, false, SA_NOCLDWAIT},
        {"handler, no-wait flag", false, true, SA_NOCLDWAIT},
        {"default, no-wait flag", false, false, SA_NOCLDWAIT},
        {"handler", false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path status = dir / "status";
        const ChildResult r = RunInChild([&] {
            struct sigaction sa {};
            sa.sa_handler = c.ignore ? SIG_IGN : c.handler ? [](int) {} : SIG_DFL;
            sa.sa_flags = c.flags;  // no SA_RESTART: the wait is interrupted too
            sigaction(SIGCHLD, &sa, nullptr);

            std::string report;
            report += "exit=" + std::to_string(VLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", kEnd));
            VLIBCErrorSet(0, nullptr, 0);
            report += " killed=" + std::to_string(VLIBCProcExecl("/bin/sh", 0, "-c", "kill -KILL $$", kEnd));
            report += " code=" + std::to_string(VLIBCErrorGetCode());
            // grep itself, not a shell: the shell would catch SIGCHLD.
            const int fd = open(status.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, STDOUT_FILENO);
            close(fd);
            VLIBCProcExecl("/bin/grep", 0, "SigIgn", "/proc/self/status", kEnd);

            struct sigaction now {};
            sigaction(SIGCHLD, nullptr, &now);
            report += std::string(" same_handler=") + (now.sa_handler == sa.sa_handler ? "1" : "0");
            report += std::string(" same_flags=") +
                      ((now.sa_flags & (SA_NOCLDWAIT | SA_RESTART)) == c.flags ? "1" : "0");
            return report;
        });
        ASSERT_TRUE(r.Exited()) << r.log;
        EXPECT_EQ(r.out, "exit=3 killed=-1 code=" + std::to_string(VLIBC_ERR_CHILD) +
                             " same_handler=1 same_flags=1");
        // The program inherits an ignored SIGCHLD as the caller had it.
        const std::string line = ReadFile(status);
        ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        EXPECT_EQ((mask >> (SIGCHLD - 1)) & 1u, c.ignore ? 1u : 0u);
    }
}

// Buffered output is flushed before the fork, so that it is not written a
// second time by the child.
TEST(ProcForkEx, FlushesBeforeForking)
{
    TempDir dir;
    const fs::path file = dir / "out";
    FILE *fp = std::fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fputs("once", fp);
    const pid_t pid = VLIBCProcForkEx(0);
    if (pid == 0) {
        std::fclose(fp);
        _exit(7);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    std::fclose(fp);
    EXPECT_EQ(ReadFile(file), "once");
}

TEST(ProcForkEx, DaemonRunsInAGrandchild)
{
    TempDir dir;
    const fs::path out = dir / "grandchild";
    const ChildResult r = RunInChild([&] {
        const pid_t caller = getpid();
        const pid_t rc = VLIBCProcForkEx(VLIBC_FORK_DAEMON | VLIBC_FORK_SETSID);
        if (rc == 0) {
            const std::string line = std::string("ppid_is_caller=") + (getppid() == caller ? "1" : "0") +
                                     " own_session=" + (getsid(0) == getpid() ? "1" : "0") + "\n";
            childrun::WriteFile(out, line);
            _exit(0);
        }
        return "rc=" + std::to_string(rc);
    });
    ASSERT_TRUE(r.Exited()) << r.log;
    EXPECT_EQ(r.out, "rc=1");
    EXPECT_EQ(childrun::WaitForFile(out), "ppid_is_caller=0 own_session=1\n");
}

// The caller is not held up by the program: it returns 0 while the program
// still waits for the test to let it go on.
TEST(ProcExecl, DaemonProgramIsNotWaitedFor)
{
    TempDir dir;
    const fs::path fifo = dir / "go";
    const fs::path out = dir / "done";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string script = "read x < '" + fifo.string() + "'; echo \"$x\" > '" + out.string() + "'";
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", VLIBC_FORK_DAEMON, "-c", script.c_str(), kEnd), 0);
    EXPECT_FALSE(fs::exists(out));
    // Bounded: a program that never started must not hang the test.
    int fd = -1;
    for (int i = 0; i < 2000 && fd < 0; ++i) {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            usleep(5000);
    }
    ASSERT_GE(fd, 0) << "the program never opened its fifo";
    ASSERT_EQ(write(fd, "released\n", 9), 9);
    close(fd);
    EXPECT_EQ(childrun::WaitForFile(out), "released\n");
}

namespace {
pid_t gCookieOwner = 0;
}

// An intermediate child that dies by a signal never started the program;
// its zero exit-code byte must not read as success.
TEST(ProcForkEx, DaemonIntermediateKilledBySignalFails)
{
    const ChildResult r = RunInChild([] {
        gCookieOwner = getpid();
        // A stream whose close kills any process but its owner: the fork
        // handler closes it in the intermediate child.
        cookie_io_functions_t io{};
        io.close = [](void *) -> int {
            if (getpid() != gCookieOwner)
                raise(SIGKILL);
            return 0;
        };
        VLIBC_LOCK_ENTRY *table = VLIBCFileLockTableGet();
        table[0].fp = fopencookie(nullptr, "r", io);

        std::string report = "forkex=" + std::to_string(VLIBCProcForkEx(VLIBC_FORK_DAEMON));
        VLIBCErrorSet(0, nullptr, 0);
        report += " execl=" + std::to_string(VLIBCProcExecl("/bin/true", VLIBC_FORK_DAEMON, kEnd));
        report += " code=" + std::to_string(VLIBCErrorGetCode());
        return report;
    });
    ASSERT_TRUE(r.Exited()) << r.log;
    EXPECT_EQ(r.out, "forkex=-1 execl=-1 code=" + std::to_string(VLIBC_ERR_CHILD));
}

// Forks refused by the kernel: a user of our own with a process limit.
TEST(ProcForkEx, ForkFailures)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root to take on a user with a process limit";
    const ChildResult r = RunInChild([] {
        const uid_t uid = 200000 + static_cast<uid_t>(getpid());  // no other process has it
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            return std::string("cannot change user");
        struct rlimit one = {1, 2};
        setrlimit(RLIMIT_NPROC, &one);

        std::string report;
        VLIBCErrorSet(0, nullptr, 0);
        const pid_t pid = VLIBCProcForkEx(0);
        if (pid == 0)
            _exit(0);
        report += "forkex=" + std::to_string(pid) + "/" + ErrorRecord();

        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = SA_NOCLDWAIT;
        sigaction(SIGCHLD, &sa, nullptr);
        VLIBCErrorSet(0, nullptr, 0);
        const int execl = VLIBCProcExecl("/bin/true", 0, kEnd);
        report += " execl=" + std::to_string(execl) + "/" + ErrorRecord();
        struct sigaction now {};
        sigaction(SIGCHLD, nullptr, &now);
        report += std::string(" nocldwait_back=") + ((now.sa_flags & SA_NOCLDWAIT) ? "1" : "0");
        sa.sa_flags = 0;
        sigaction(SIGCHLD, &sa, nullptr);

        VLIBCErrorSet(0, nullptr, 0);
        const pid_t bare = VLIBCProcFork();
        if (bare == 0)
            _exit(0);
        report += " fork=" + std::to_string(bare) + "/" + std::to_string(VLIBCErrorGetCode());

        // Room for the intermediate child only: the second fork fails there.
        struct rlimit two = {2, 2};
        if (setrlimit(RLIMIT_NPROC, &two) != 0)
            return std::string("cannot raise the limit");
        report += " daemon=" + std::to_string(VLIBCProcForkEx(VLIBC_FORK_DAEMON));
        return report;
    });
    ASSERT_TRUE(r.Exited()) << r.log;
    EXPECT_EQ(r.out, "forkex=-1/" + std::to_string(VLIBC_ERR_FORK) + "@proc_fork execl=-1/" +
                         std::to_string(VLIBC_ERR_CHILD) + "@proc_execl nocldwait_back=1 fork=-1/0 daemon=-1");
    EXPECT_NE(r.log.find("proc_fork_close_io:"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("fork error, errno=Resource temporarily unavailable"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("proc_fork:"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Failed to fork(). errno=[11/Resource temporarily unavailable]"), std::string::npos)
        << r.log;
}

TEST(ProcFork, ChildHasItsStandardStreamsOnDevNull)
{
    TempDir dir;
    const fs::path out = dir / "streams";
    const ChildResult r = RunInChild([&] {
        close(STDIN_FILENO);  // /dev/null then lands on 0 itself and must stay there
        const pid_t pid = VLIBCProcFork();
        if (pid == 0) {
            std::string report;
            for (int fd = 0; fd <= 2; ++fd) {
                char target[64] = {};
                const std::string link = "/proc/self/fd/" + std::to_string(fd);
                if (readlink(link.c_str(), target, sizeof(target) - 1) < 0)
                    std::snprintf(target, sizeof(target), "closed");
                report += std::string(target) + "\n";
            }
            childrun::WriteFile(out, report);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return std::to_string(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    });
    ASSERT_TRUE(r.Exited()) << r.log;
    EXPECT_EQ(r.out, "1");
    EXPECT_EQ(ReadFile(out), "/dev/null\n/dev/null\n/dev/null\n");
}
