// Moves or resizes one MTD partition: a request of the device's own kernel,
// made on the partition's own device.
#include <fcntl.h>
#include <sys/ioctl.h>

#include "mtd_internal.h"
#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "mtd_modify_partition_size";
}

static_assert(VARN_MTD_IOC_MODIFY_PART_SIZE == _IOW('M', 0x16, VARN_MTD_PART_SIZE));

extern "C" int VARNMTDModifyPartitionSize(const char *szDev, unsigned int ulStart, unsigned int ulSize)
{
    if (szDev == nullptr) {
        VARN_MTD_LOG("parameter error");
        return -1;
    }
    varnsdk::MtdFd fd(open(szDev, O_RDWR | O_CLOEXEC));
    if (!fd) {
        VARN_MTD_LOG("fail to open mtd device %s, errno = %d", szDev, errno);
        return -1;
    }
    VARN_MTD_PART_SIZE part{ulStart, ulSize};
    if (ioctl(fd.get(), VARN_MTD_IOC_MODIFY_PART_SIZE, &part) < 0) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}
