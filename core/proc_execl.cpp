// Runs a program without a shell and waits for its exit code.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "proc_execl";

// The caller's SIGCHLD disposition may let the kernel reap our child before
// we can wait for it: SA_NOCLDWAIT, or SIGCHLD ignored altogether. Either
// would turn any result of the program, a crash included, into "no child to
// wait for". The disposition is set aside for the wait and put back after.
class ChildReapingGuard {
public:
    ChildReapingGuard()
    {
        if (sigaction(SIGCHLD, nullptr, &saved_) != 0)
            return;
        struct sigaction waitable = saved_;
        if (!(saved_.sa_flags & SA_SIGINFO) && saved_.sa_handler == SIG_IGN) {
            waitable.sa_handler = SIG_DFL;
            waitable.sa_flags &= ~SA_NOCLDWAIT;
            ignored_ = sigaction(SIGCHLD, &waitable, nullptr) == 0;
        } else if (saved_.sa_flags & SA_NOCLDWAIT) {
            waitable.sa_flags &= ~SA_NOCLDWAIT;
            noCldWait_ = sigaction(SIGCHLD, &waitable, nullptr) == 0;
        }
    }

    // In the child: the program inherits an ignored SIGCHLD as the caller
    // has it.
    void RestoreInChild() const
    {
        if (ignored_)
            sigaction(SIGCHLD, &saved_, nullptr);
    }

    ~ChildReapingGuard()
    {
        if (ignored_) {
            sigaction(SIGCHLD, &saved_, nullptr);
        } else if (noCldWait_) {
            // The handler may have been changed meanwhile; only the flag is ours.
            struct sigaction now {};
            if (sigaction(SIGCHLD, nullptr, &now) == 0) {
                now.sa_flags |= SA_NOCLDWAIT;
                sigaction(SIGCHLD, &now, nullptr);
            }
        }
    }

    ChildReapingGuard(const ChildReapingGuard &) = delete;
    ChildReapingGuard &operator=(const ChildReapingGuard &) = delete;

private:
    struct sigaction saved_ {};
    bool ignored_ = false;
    bool noCldWait_ = false;
};

[[noreturn]] void ExecChild(const char *path, int flags, va_list ap)
{
    size_t count = 0;
    va_list counting;
    va_copy(counting, ap);
    while (va_arg(counting, const char *))
        ++count;
    va_end(counting);

    // path, the arguments, the closing NULL; when even this cannot be had
    // the program is not run, as when its exec fails.
    auto **argv = static_cast<char **>(std::calloc(count + 2, sizeof(char *)));
    if (!argv)
        _exit(255);
    argv[0] = const_cast<char *>(path);
    for (size_t i = 1; i <= count; ++i)
        argv[i] = const_cast<char *>(va_arg(ap, const char *));

    if (!(flags & VLIBC_EXEC_RESET_CRED) || VLIBCCredResetByExecutable(path, true) != 0)
        execv(path, argv);
    std::free(argv);
    _exit(255);
}

int WaitForExit(pid_t pid)
{
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        if (errno == ECHILD)
            return 0;
        VLIBC_SET_ERROR(VLIBC_ERR_CHILD);
        return -1;
    }
    if (!WIFEXITED(status)) {
        VLIBC_SET_ERROR(VLIBC_ERR_CHILD);
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

extern "C" int VLIBCProcExecl(const char *path, int flags, ...)
{
    ChildReapingGuard reaping;
    const pid_t pid = VLIBCProcForkEx(flags);
    if (pid == 0) {
        reaping.RestoreInChild();
        va_list ap;
        va_start(ap, flags);
        ExecChild(path, flags, ap);
    }
    if (pid < 0) {
        VLIBC_SET_ERROR(VLIBC_ERR_CHILD);
        return -1;
    }
    // A daemon fork hands back 1, not a pid: the program runs on in a
    // grandchild that is no child of ours, and nothing is left to wait for.
    if (flags & VLIBC_FORK_DAEMON)
        return 0;
    return WaitForExit(pid);
}

extern "C" int VLIBCExec(const char *path, const char *arg1, const char *arg2, const char *arg3,
                         const char *arg4)
{
    constexpr int kExecFlags = VLIBC_FORK_RESET_PRIORITY | VLIBC_FORK_SETSID |
                               VLIBC_FORK_CHDIR_ROOT | VLIBC_FORK_CLEAR_ENV |
                               VLIBC_FORK_CLOSE_LOCKS | VLIBC_FORK_NULL_STDIO;
    static_assert(kExecFlags == 0xBB);
    return VLIBCProcExecl(path, kExecFlags, arg1, arg2, arg3, arg4, static_cast<const char *>(nullptr));
}
