// read() that survives interrupted system calls.
#include <unistd.h>

#include "proc_retry.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "proc_read";
}

extern "C" ssize_t VLIBCProcRead(int fd, void *buf, size_t count)
{
    // Restores errno on every return, including after the retries, which zero it before each
    // attempt.
    vlibc::ErrnoKeeper keep;
    if (fd < 0 || !buf || count == 0) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Only -1 counts as failure; a short read, or 0 at end of file, returns at once.
    return vlibc::RetryInterrupted([&] { return read(fd, buf, count); },
                                   [](ssize_t n) { return n == -1; });
}
