// fork() with a configurable set-up of the child, for programs that are
// about to be run without a shell.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "proc_fork";

void KeepOnlyPath()
{
    char *path = nullptr;
    if (const char *value = getenv("PATH"))
        path = strdup(value);  // clearenv() may release the original
    clearenv();
    if (path) {
        setenv("PATH", path, 1);
        free(path);
    }
}

void NullStdio()
{
    // Without O_CLOEXEC: when 0, 1 or 2 was closed, the descriptor opened
    // here is itself one of them and must survive the exec.
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO)
        close(fd);
}

void CloseFrom3()
{
    // Every descriptor from 3 up, including any above the open-file limit
    // (opened before the limit was lowered): none may reach the program.
    if (close_range(3, UINT_MAX, 0) == 0)
        return;
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < limit; ++fd)
        close(static_cast<int>(fd));
}

// The intermediate child forks once more and leaves; the grandchild runs on
// without a parent that waits for it.
void Daemonize()
{
    const pid_t pid = fork();
    if (pid < 0) {
        VLIBC_LOG("Failed to fork(). errno=[%d/%m]", errno);
        _exit(255);
    }
    if (pid > 0)
        _exit(0);
    usleep(1);
}

void SetUpChild(int flags)
{
    if (flags & VLIBC_FORK_RESET_PRIORITY)
        setpriority(PRIO_PROCESS, 0, 0);
    if (flags & VLIBC_FORK_CLEAR_ENV)
        KeepOnlyPath();
    if (flags & (VLIBC_FORK_CLOSE_LOCKS | VLIBC_FORK_CLOSE_FDS))
        VLIBCFileLockTableCloseAll();
    if (flags & VLIBC_FORK_NULL_STDIO)
        NullStdio();
    if (flags & VLIBC_FORK_CLOSE_FDS)
        CloseFrom3();
    if (flags & VLIBC_FORK_DAEMON)
        Daemonize();
    if (flags & VLIBC_FORK_SETSID)
        setsid();
    if (flags & VLIBC_FORK_CHDIR_ROOT) {
        if (chdir("/") != 0) {
            // The child goes on in its old directory.
        }
    }
}

// Waits for the intermediate child of a daemon fork: 1 when it left with
// exit code 0 (the grandchild was started), -1 otherwise.
pid_t WaitIntermediate(pid_t pid)
{
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return errno == ECHILD ? 1 : -1;
    // A child killed by a signal also has a zero exit-code byte; it never
    // got to start the grandchild.
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 1 : -1;
}

}  // namespace

extern "C" pid_t VLIBCProcForkEx(int flags)
{
    std::fflush(nullptr);  // buffered output would otherwise be written twice
    const pid_t pid = fork();
    if (pid < 0) {
        VLIBC_SET_ERROR(VLIBC_ERR_FORK);
        return -1;
    }
    if (pid > 0)
        return (flags & VLIBC_FORK_DAEMON) ? WaitIntermediate(pid) : pid;
    SetUpChild(flags);
    return 0;
}
