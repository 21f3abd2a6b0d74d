// The boot media of the flash stage: the boot-loader script, then by model
// the USB boot-device sequence with the boot-loader update, the eMMC
// sequence followed by the MTD sequence, or the MTD sequence alone; and the
// flash half of the run's roll-back path.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "flash_internal.h"
#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";

void SetFailure(UPDT_RUN *pRun, int code)
{
    pRun->nErr = code;
    pRun->chStage = UPDT_STAGE_PATCH;
}

// Progress of the MTD sequence: eMMC models have reached 50 in their eMMC
// sequence before it.
void Progress(int emmc, int other)
{
    UPDTSetProgress(UPDT_STAGE_PATCH, gblSupportEmmcBoot ? emmc : other);
}

// Reads the FIS directory, builds the plan, backs the flash up and writes
// it. Failures before the write end the run (nothing on the flash has
// changed); a failed write takes the roll-back path.
int MtdSequence(UPDT_RUN *pRun)
{
    int cb = 0;
    if (VARNMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cb) < 0) {
        UPDT_LOG("fail to get partition info");
        SetFailure(pRun, UPDT_ERR_PART_INFO);
        return UPDT_STEP_END;
    }
    auto *parts = static_cast<VARN_MTD_PART_INFO *>(std::malloc(static_cast<size_t>(cb)));
    if (parts == nullptr) {
        const int err = errno;
        UPDT_LOG("malloc fail, errno = %d, %s", err, std::strerror(err));
        SetFailure(pRun, UPDT_ERR_BOOT_DEVICE);
        return UPDT_STEP_END;
    }
    // The run owns the records from here and frees them at its end.
    pRun->pPartInfo = parts;
    const int n = VARNMTDGetPartitionInfo(gszDevMtdPartition, parts, cb, &cb);
    if (n < 0) {
        UPDT_LOG("fail to get partition info");
        SetFailure(pRun, UPDT_ERR_PART_INFO);
        return UPDT_STEP_END;
    }
    pRun->nPartInfo = n;
    UPDT_LOG("number of partitions = [%d]", n);
    for (int i = 0; i < n; ++i) {
        const VARN_MTD_PART_INFO &r = parts[i];
        UPDT_LOG("[%.16s]  0x%08X  0x%08X  0x%08X\n", r.szName, r.ulFlashBase, r.ulSize, r.ulDataLength);
    }

    Progress(60, 10);
    if (UPDTInitPatchInfo(parts, n) != 0) {
        UPDT_LOG("fail to initialize patch info ");
        SetFailure(pRun, UPDT_ERR_INIT_PATCH);
        return UPDT_STEP_END;
    }
    Progress(70, 20);
    if (!gblGroupUpdate && UPDTBackupOldPartition(parts, n) != 0) {
        UPDT_LOG("fail to backup old patch info ");
        SetFailure(pRun, UPDT_ERR_BACKUP);
        return UPDT_STEP_END;
    }
    Progress(80, 60);
    if (UPDTDoPatch(parts, n) != 0) {
        UPDT_LOG("fail to patch new binaries!!");
        SetFailure(pRun, UPDT_ERR_VERSION_POLICY);
        return UPDT_STEP_ROLLBACK;
    }
    return UPDT_STEP_GO_ON;
}

}  // namespace

extern "C" int UPDTFlashPatchBootMedia(UPDT_RUN *pRun)
{
    if (VARNRedBootUpdCheckAndApply() < 0) {
        UPDT_LOG("fail to check if the uboot update is needed");
        SetFailure(pRun, UPDT_ERR_INIT_PATCH);
        return UPDT_STEP_END;
    }
    if (pRun->pOpt->blUsbBoot) {
        const int next = UPDTUsbBootDevicePatch(pRun);
        if (next != UPDT_STEP_GO_ON)
            return next;
        // A failed backup or copy back of the boot loader records 21; the
        // stage goes on and the run takes its roll-back path after its
        // success end.
        if (UpdateUBootWithVarnbootPresent() != 0)
            pRun->nErr = UPDT_ERR_BOOT_DEVICE;
        return UPDT_STEP_GO_ON;
    }
    if (gblSupportEmmcBoot) {
        const int next = UPDTEmmcBootPatch(pRun);
        if (next != UPDT_STEP_GO_ON)
            return next;
    }
    return MtdSequence(pRun);
}

extern "C" void UPDTFlashRollBack(UPDT_RUN *pRun)
{
    if (gblSupportEmmcBoot)
        UPDTEmmcBootRestore();
    if (UPDTRollBack(static_cast<const VARN_MTD_PART_INFO *>(pRun->pPartInfo), pRun->nPartInfo) < 0)
        UPDT_LOG("UPDTRollBack() fail");
}
