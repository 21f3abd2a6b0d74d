// Appends one line to a log file (the updater's history among others).
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "error_log_set";
}

extern "C" int VLIBCErrorLogSet(const char *path, const char *text)
{
    if (!path || !text) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // "a+", without following a link planted at the name: a log in a shared
    // directory must not append to a file of the link's choosing.
    const int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE *fp = fd >= 0 ? fdopen(fd, "a+") : nullptr;
    if (!fp) {
        if (fd >= 0)
            close(fd);
        VLIBC_SET_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    // The text is written verbatim, never used as a format.
    bool ok = std::fputs(text, fp) >= 0 && std::fputc('\n', fp) != EOF;
    // A line that never reached the file must not read as appended: the
    // flush and the close are where buffered data actually gets written.
    ok = (std::fflush(fp) == 0) && ok;
    if (ok)
        fsync(fileno(fp));
    ok = (std::fclose(fp) == 0) && ok;
    if (!ok) {
        VLIBC_SET_ERROR(VLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}
