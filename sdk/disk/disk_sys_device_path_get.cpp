// The block device that holds the system partition.
#include <cstdio>

#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "disk/disk_sys_device_path_get";
}

extern "C" int VARNDiskSysDevicePathGet(char *szDevPath, int cbDevPath)
{
    // A negative size is refused like 0: nothing can be written safely.
    if (!szDevPath || cbDevPath <= 0) {
        VARN_LOG("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    const auto size = static_cast<size_t>(cbDevPath);
    if (VLIBCConfSupportRaid())
        std::snprintf(szDevPath, size, "%s", "/dev/md0");
    else
        std::snprintf(szDevPath, size, "%s/%sa1", "/dev", "sd");
    return 0;
}
