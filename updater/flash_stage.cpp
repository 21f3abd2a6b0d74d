// The flash stage's frame: the marker that skips it, the patch tables of the
// model, the second entry into the updater directory, the first system call
// 405 and the progress around the writing of the boot media
// (UPDTFlashPatchBootMedia).
#include <cstdio>

#include <unistd.h>

#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
}

extern "C" int UPDTFlashStage(UPDT_RUN *pRun)
{
    char marker[sizeof gszUpdaterDir + 32];
    std::snprintf(marker, sizeof marker, "%s/%s", gszUpdaterDir, UPDT_NOFLASH_MARKER);
    if (access(marker, F_OK) == 0) {
        UPDT_LOG("==== Skip flash update ====");
        pRun->blFlashSkipped = 1;
        return UPDT_STEP_GO_ON;
    }

    UPDT_LOG("==== Start flash update ====");
    UPDTInitPatchTables(pRun->pOpt->blUsbBoot);
    int next = UPDTEnterUpdaterDir(pRun);
    if (next != UPDT_STEP_GO_ON)
        return next;

    UPDTSetProgress(UPDT_STAGE_ANALYZE, 10);
    if (UPDTMtdDriverBufferAlloc() != 0) {
        pRun->nErr = UPDT_ERR_DRIVER_BUFFER;
        pRun->chStage = UPDT_STAGE_ANALYZE;
        return UPDT_STEP_END;
    }

    UPDTSetProgress(UPDT_STAGE_PATCH, 0);
    pRun->chStage = UPDT_STAGE_PATCH;

    next = UPDTFlashPatchBootMedia(pRun);
    if (next != UPDT_STEP_GO_ON)
        return next;

    UPDTSetProgress(UPDT_STAGE_PATCH, 100);
    UPDT_LOG("==== Finish flash update ====");
    pRun->blFlashSkipped = 0;
    return UPDT_STEP_GO_ON;
}
