// Stand-in until the boot media can be written: refuses the run instead of
// reporting a package as applied whose boot loader, kernel and ramdisk were
// never written. Replace with the table set-up, the boot-loader script and
// the sequences by model.
#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
}

extern "C" int UPDTFlashPatchBootMedia(UPDT_RUN *pRun)
{
    UPDT_LOG("writing the boot media is not available in this build");
    pRun->nErr = UPDT_ERR_INIT_PATCH;
    pRun->chStage = UPDT_STAGE_PATCH;
    return UPDT_STEP_END;
}

extern "C" void UPDTFlashRollBack(UPDT_RUN *pRun)
{
    (void)pRun;
    UPDT_LOG("flash roll-back is not available in this build");
}
