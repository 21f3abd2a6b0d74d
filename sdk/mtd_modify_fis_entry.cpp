// Rewrites one record of the FIS directory (start, size, data length): a
// request of the device's own kernel, made on the directory's device.
#include <fcntl.h>
#include <sys/ioctl.h>

#include "mtd_internal.h"
#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "mtd_modify_fis_entry";
}

static_assert(VARN_MTD_IOC_MODIFY_FIS_ENTRY == _IOW('M', 0x17, VARN_FIS_ENTRY));

extern "C" int VARNMTDModifyFISEntry(const char *szDev, const VARN_FIS_ENTRY *pEntry)
{
    if (szDev == nullptr || pEntry == nullptr) {
        VARN_MTD_LOG("parameter error");
        return -1;
    }
    varnsdk::MtdFd fd(open(szDev, O_RDWR | O_CLOEXEC));
    if (!fd) {
        VARN_MTD_LOG("fail to open mtd device %s, errno = %d", szDev, errno);
        return -1;
    }
    // The entry goes to the kernel as the caller made it.
    if (ioctl(fd.get(), VARN_MTD_IOC_MODIFY_FIS_ENTRY, pEntry) < 0) {
        syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__, szDev, errno);
        return -1;
    }
    return 0;
}
