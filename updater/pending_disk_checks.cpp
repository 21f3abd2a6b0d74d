// Stand-ins until the on-disk version check and the recovery-patch check
// are built.
#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
}

extern "C" int UPDTOnDiskVersionCheck(void)
{
    UPDT_LOG("on-disk version check (-d) not available in this build");
    return -1;
}

extern "C" int UPDTRecoverPatchCheck(const char *szRootMountPoint)
{
    (void)szRootMountPoint;
    UPDT_LOG("recovery-patch check (-a) not available in this build");
    return -1;
}
