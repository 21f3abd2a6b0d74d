// Erases a whole MTD partition or a range of it. Erase-block alignment is
// the kernel's to judge; the range is checked here against the device size.
#include <fcntl.h>
#include <sys/ioctl.h>

#include "mtd_internal.h"
#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "mtd_erase_partition";
}

extern "C" int VARNMTDErasePartition(const char *szDev)
{
    if (szDev == nullptr) {
        VARN_MTD_LOG("parameter error");
        return -1;
    }
    mtd_info_user info{};
    const varnsdk::MtdFd fd = varnsdk::OpenForChange(__func__, szDev, info);
    if (!fd)
        return -1;
    erase_info_user erase{0, info.size};
    if (ioctl(fd.get(), MEMERASE, &erase) < 0) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}

extern "C" int VARNMTDErasePartitionRange(const char *szDev, unsigned int ulOffset, unsigned int ulLength)
{
    if (ulLength == 0 || szDev == nullptr) {
        VARN_MTD_LOG("parameter error");
        return -1;
    }
    mtd_info_user info{};
    const varnsdk::MtdFd fd = varnsdk::OpenForChange(__func__, szDev, info);
    if (!fd)
        return -1;
    // The range must lie inside the device; its end is compared by
    // subtraction, since offset + length can pass 32 bits.
    if (ulLength > info.size || ulOffset >= info.size || ulLength > info.size - ulOffset) {
        VARN_MTD_LOG("parameter error");
        return -1;
    }
    erase_info_user erase{ulOffset, ulLength};
    if (ioctl(fd.get(), MEMERASE, &erase) < 0) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}
