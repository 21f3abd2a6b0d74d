// Locks or unlocks every erase block of an MTD partition.
#include <fcntl.h>
#include <sys/ioctl.h>

#include "mtd_internal.h"
#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "mtd_lock";
}

// Applies the request to the whole device, from offset 0 up to the size OpenForChange read with
// MEMGETINFO, so the device must be openable read-write.
extern "C" int VARNMTDILock(const char *szDev, int blLock)
{
    if (szDev == nullptr) {
        VARN_MTD_LOG("parameter error");
        return -1;
    }
    // Only 1 locks; every other value unlocks.
    const unsigned long request = blLock == 1 ? MEMLOCK : MEMUNLOCK;
    mtd_info_user info{};
    const varnsdk::MtdFd fd = varnsdk::OpenForChange(__func__, szDev, info);
    if (!fd)
        return -1;
    // The range runs from offset 0 for info.size bytes, and the kernel judges its alignment.
    erase_info_user range{0, info.size};
    if (ioctl(fd.get(), request, &range) < 0) {
        syslog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}

// Passing 0 selects MEMUNLOCK.
extern "C" int VARNMTDUnlock(const char *szDev) { return VARNMTDILock(szDev, 0); }
