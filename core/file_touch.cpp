// Makes sure that a file exists.
#include <fcntl.h>
#include <unistd.h>

#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "file_touch";
}

extern "C" int VLIBCFileTouch(const char *path)
{
    if (!path) {
        VLIBC_LOG("Bad parameters");
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // A regular file (or a link to one) is left as it is, times included.
    if (VLIBCFileIsRegular(path))
        return 0;
    // Non-blocking, so that a pipe without a reader fails instead of
    // hanging the caller.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        VLIBC_LOG("file exist: %s, errno=%m", path);
        return -1;
    }
    close(fd);
    return 0;
}
