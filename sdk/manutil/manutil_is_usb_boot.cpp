// Did the system boot from the USB boot device? The kernel says so through
// one setting; it is read on every call because the boot lock asks too.
#include <cstdio>

#include "varnsdk_internal.h"
#include "vlibc_cxx.h"

namespace {
constexpr char kSrc[] = "manutil/manutil_is_usb_boot";
}

extern "C" int VARNManutilIsUsbBoot(void)
{
    vlibc::UniqueFile fp(std::fopen(SZF_SYS_HAS_DYN_MODULE, "r"));
    if (!fp) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", kSrc, __LINE__, SZF_SYS_HAS_DYN_MODULE);
        return 0;
    }
    char line[64];
    if (!std::fgets(line, sizeof line, fp.get())) {
        VARN_LOG("fgets failed for SZF_SYS_HAS_DYN_MODULE");
        return 0;
    }
    int value = 0;
    if (std::sscanf(line, "%d", &value) != 1)
        return 0;
    return value != 0 ? 1 : 0;
}
