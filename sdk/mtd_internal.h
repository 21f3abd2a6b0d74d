// Helpers shared by the SDK's MTD source files; not public.
#ifndef VARNSDK_MTD_INTERNAL_H
#define VARNSDK_MTD_INTERNAL_H

#include <cerrno>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <utility>

#include "varnsdk.h"
#include "vlibc_cxx.h"

// "%s(%d): " prefix: the MTD functions name themselves, not their file.
#define VARN_MTD_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)
// The same, for a helper logging under its caller's name.
#define VARN_MTD_LOG_AS(fn, fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, (fn), __LINE__, ##__VA_ARGS__)

namespace varnsdk {

// An MTD device opened for one call; closed on every way out.
using MtdFd = vlibc::UniqueFd;

// Opens an MTD device read-write and reads its geometry, as every request
// that changes the device starts; each failure is logged under the calling
// function's name and leaves the descriptor invalid.
inline MtdFd OpenForChange(const char *fn, const char *szDev, mtd_info_user &info)
{
    MtdFd fd(::open(szDev, O_RDWR | O_CLOEXEC));
    if (!fd) {
        VARN_MTD_LOG_AS(fn, "fail to open mtd device %s, errno = %d", szDev, errno);
        return fd;
    }
    if (::ioctl(fd.get(), MEMGETINFO, &info) < 0) {
        VARN_MTD_LOG_AS(fn, "Could not get MTD device info for %s, errno = %d", szDev, errno);
        return MtdFd();
    }
    return fd;
}

}  // namespace varnsdk

#endif
