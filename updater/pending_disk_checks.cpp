// Stand-in until the recovery-patch check is built.
#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
}

extern "C" int UPDTRecoverPatchCheck(const char *szRootMountPoint)
{
    (void)szRootMountPoint;
    UPDT_LOG("recovery-patch check (-a) not available in this build");
    return -1;
}
