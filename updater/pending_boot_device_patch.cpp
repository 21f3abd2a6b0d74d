// Stand-ins until the boot-device file patch is built: the USB boot-device
// and eMMC sequences refuse the run instead of reporting a package as
// applied whose boot files were never written; the eMMC restore has
// nothing to put back.
#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
}

extern "C" int UPDTUsbBootDevicePatch(UPDT_RUN *pRun)
{
    UPDT_LOG("the USB boot-device sequence is not available in this build");
    pRun->nErr = UPDT_ERR_INIT_PATCH;
    pRun->chStage = UPDT_STAGE_PATCH;
    return UPDT_STEP_END;
}

extern "C" int UPDTEmmcBootPatch(UPDT_RUN *pRun)
{
    UPDT_LOG("the eMMC boot-partition sequence is not available in this build");
    pRun->nErr = UPDT_ERR_INIT_PATCH;
    pRun->chStage = UPDT_STAGE_PATCH;
    return UPDT_STEP_END;
}

extern "C" int VARNBootRestorePatch(UPDT_PATCH_INFO *pInfo, int nCount)
{
    (void)pInfo;
    (void)nCount;
    UPDT_LOG("VARNBootRestorePatch: not available in this build");
    return -1;
}
