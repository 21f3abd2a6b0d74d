// Whether a process exists.
#include <cerrno>
#include <csignal>

#include "vlibc_internal.h"

namespace {
[[maybe_unused]] constexpr char kSrc[] = "proc_alive";
}

extern "C" int VLIBCProcAlive(pid_t pid)
{
    // kill() takes 0 and negative numbers as process groups (-1: every
    // process); none of them names one process.
    if (pid <= 0)
        return 0;
    if (kill(pid, 0) == 0)
        return 1;
    return errno == EPERM ? 1 : 0;  // exists, but is not ours to signal
}
