// fgets() that survives interrupted system calls.
#include <cstdio>

#include "proc_retry.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "proc_fgets";
}

extern "C" char *VLIBCProcFgets(char *buf, int size, FILE *stream)
{
    vlibc::ErrnoKeeper keep;
    // A size of zero leaves fgets no room even for the NUL.
    if (!buf || size <= 0 || !stream) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // A null line counts as failure, which end of file also gives.
    return vlibc::RetryInterrupted([&] { return std::fgets(buf, size, stream); },
                                   [](const char *line) { return line == nullptr; });
}
