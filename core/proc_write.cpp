// write() that survives interrupted system calls.
#include <unistd.h>

#include "proc_retry.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "proc_write";
}

extern "C" ssize_t VLIBCProcWrite(int fd, const void *buf, size_t count)
{
    // Built before the checks, so errno is the caller's again even after the bad-parameter return.
    vlibc::ErrnoKeeper keep;
    if (fd < 0 || !buf || count == 0) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // -1 with EINTR is retried, three attempts in all; -1 with any other errno comes back at once.
    return vlibc::RetryInterrupted([&] { return write(fd, buf, count); },
                                   [](ssize_t n) { return n == -1; });
}
