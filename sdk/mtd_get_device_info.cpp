// Asks an MTD device for its geometry (MEMGETINFO).
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>

#include "mtd_internal.h"
#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "mtd_get_device_info";
}

// MEMGETINFO fills exactly this 32-byte struct, so the cbInfo check below ensures the caller's
// buffer can take all of it.
static_assert(sizeof(mtd_info_user) == 32, "callers pass at least the 32 bytes MEMGETINFO fills");

extern "C" int VARNMTDGetDeviceInfo(const char *szDev, struct mtd_info_user *pInfo, unsigned int cbInfo)
{
    if (szDev == nullptr) {
        VARN_MTD_LOG("parameter error");
        return -1;
    }
    if (pInfo == nullptr) {
        VARN_MTD_LOG("parameter error");
        return -1;
    }
    if (cbInfo < sizeof(mtd_info_user)) {
        VARN_MTD_LOG("parameter error");
        return -1;
    }
    // All cbInfo bytes are cleared, not only the struct, so any tail past the 32 bytes reads as
    // zero; pInfo must point to at least cbInfo writable bytes.
    std::memset(pInfo, 0, cbInfo);
    // A read-only open is enough because MEMGETINFO only queries the device.
    varnsdk::MtdFd fd(open(szDev, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        VARN_MTD_LOG("fail to open mtd device, errno = %d", errno);
        return -1;
    }
    if (ioctl(fd.get(), MEMGETINFO, pInfo) < 0) {
        VARN_MTD_LOG("fail to get mtd size, errno = %d", errno);
        return -1;
    }
    return 0;
}
