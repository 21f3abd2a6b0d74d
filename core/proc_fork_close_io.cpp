// fork() for a child that must not write on the caller's terminal or logs.
#include <fcntl.h>
#include <unistd.h>

#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "proc_fork_close_io";
}

extern "C" pid_t VLIBCProcFork(void)
{
    const pid_t pid = fork();
    if (pid < 0) {
        VLIBC_LOG("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        // Without O_CLOEXEC: it may itself become one of 0, 1 and 2.
        const int fd = open("/dev/null", O_RDWR);
        if (fd >= 0) {
            dup2(fd, STDIN_FILENO);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            if (fd > STDERR_FILENO)
                close(fd);
        }
    }
    return pid;
}
