// Stand-ins until the system archive placement is built: nothing is placed
// on the volume and nothing removed; each says so in the system log.
#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
}

extern "C" int UPDTMoveOrExtractPatch(const UPDT_PATCH_VERSION *pVer, int blExtract)
{
    (void)pVer;
    (void)blExtract;
    UPDT_LOG("UPDTMoveOrExtractPatch: placing the system archive not available in this build");
    return 0;
}

extern "C" void UPDTRemoveUpgradeFiles(void)
{
    UPDT_LOG("UPDTRemoveUpgradeFiles: not available in this build");
}
