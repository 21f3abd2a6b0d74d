// The boot partitions' sequences of the flash stage: the USB boot device's
// (up to five install-and-verify attempts under the boot lock) and the eMMC
// boot partition's (one attempt), with their progress values, restore rules
// and exit codes; and the eMMC boot partition's mount.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <sys/wait.h>

#include "flash_internal.h"
#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";

int Fail(UPDT_RUN *pRun, int code, int next = UPDT_STEP_END)
{
    pRun->nErr = code;
    pRun->chStage = UPDT_STAGE_PATCH;
    return next;
}

void Progress(int value)
{
    UPDTSetProgress(UPDT_STAGE_PATCH, value);
}

// Whether the eMMC boot partition is mounted at /tmp/bootmnt now.
bool EmmcBootMounted()
{
    FS_INFO *info = nullptr;
    const bool mounted = FSInfoGet(UPDT_BOOT_MOUNT_DIR, &info) == 1 && info != nullptr &&
                         std::strcmp(info->szDevice, UPDT_EMMC_BOOT_DEVICE) == 0;
    FSInfoFree(info);
    return mounted;
}

// UPDTMountEmmcBoot, telling whether the partition is mounted afterwards: a
// step that copies into /tmp/bootmnt without it would fill the bare
// directory and leave the partition as it was.
bool MountEmmcBoot()
{
    const int st = std::system("/bin/mkdir -p " UPDT_BOOT_MOUNT_DIR " > /dev/null 2>&1");
    if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        UPDT_LOG("Fail to make directory [%s]", UPDT_BOOT_MOUNT_DIR);
        return false;
    }
    if (EmmcBootMounted()) {
        UPDT_LOG("root [%s] is already mounted on [%s]", UPDT_EMMC_BOOT_DEVICE, UPDT_BOOT_MOUNT_DIR);
        return true;
    }
    const int ret = std::system("/bin/mount  " UPDT_EMMC_BOOT_DEVICE " " UPDT_BOOT_MOUNT_DIR);
    if (ret == -1 || !WIFEXITED(ret) || WEXITSTATUS(ret) != 0) {
        UPDT_LOG("Fail to mount volume [%s] on [%s]", UPDT_EMMC_BOOT_DEVICE, UPDT_BOOT_MOUNT_DIR);
        return false;
    }
    return true;
}

}  // namespace

extern "C" void UPDTMountEmmcBoot(void)
{
    MountEmmcBoot();
}

extern "C" int UPDTUsbBootDevicePatch(UPDT_RUN *pRun)
{
    const int small = pRun->pOpt->blSmallUpdate;
    if (VARNBootPartitionMount() != 0) {
        UPDT_LOG("fail to unlock boot partition");
        return Fail(pRun, UPDT_ERR_BOOT_DEVICE);
    }
    Progress(10);
    if (VARNBootInitPatch(gPatchInfo, gPatchInfoCount) != 0) {
        UPDT_LOG("fail to initialize patch info");
        VARNBootPartitionUmount();
        return Fail(pRun, UPDT_ERR_INIT_PATCH);
    }
    Progress(30);
    if (!gblGroupUpdate && VARNBootBackupOldPatch(gPatchInfo, gPatchInfoCount) != 0) {
        UPDT_LOG("failed to backup images");
        VARNBootPartitionUmount();
        return Fail(pRun, UPDT_ERR_BACKUP);
    }
    Progress(40);
    for (int failures = 0;;) {
        if (VARNBootDoPatch(gPatchInfo, gPatchInfoCount, small) != 0) {
            UPDT_LOG("failed to install images");
            if (!gblGroupUpdate)
                VARNBootRestorePatch(gPatchInfo, gPatchInfoCount);
            VARNBootPartitionUmount();
            return Fail(pRun, UPDT_ERR_INSTALL_SPACE);
        }
        Progress(60);
        if (small)
            break;
        // Others may use the partition while this process waits.
        VARNBootPartitionUmount();
        sleep(UPDT_BOOT_VERIFY_PAUSE);
        if (VARNBootPartitionMount() != 0) {
            UPDT_LOG("fail to unlock boot partition");
            return Fail(pRun, UPDT_ERR_BOOT_DEVICE);
        }
        if (VARNBootVerifyPatch(UPDT_BOOT_MOUNT_DIR) == 0)
            break;
        UPDT_LOG("failed to verify images, retry %d", failures);
        ++failures;
        if (gblGroupUpdate) {
            VARNBootPartitionUmount();
            return Fail(pRun, UPDT_ERR_BOOT_DEVICE);
        }
        if (failures >= UPDT_BOOT_VERIFY_TRIES) {
            VARNBootPartitionUmount();
            return Fail(pRun, UPDT_ERR_BOOT_DEVICE, UPDT_STEP_ROLLBACK);
        }
    }
    Progress(70);
    if (VARNBootPartitionUmount() != 0) {
        // The run goes on and takes its roll-back path after its end.
        UPDT_LOG("fail to lock boot partition");
        pRun->nErr = UPDT_ERR_BOOT_DEVICE;
    }
    Progress(80);
    return UPDT_STEP_GO_ON;
}

extern "C" int UPDTEmmcBootPatch(UPDT_RUN *pRun)
{
    // Without the partition the steps below would work on the bare mount
    // point and the run would pass with the old boot files in place.
    if (!MountEmmcBoot())
        return Fail(pRun, UPDT_ERR_BOOT_DEVICE);
    Progress(10);
    if (VARNBootInitPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) != 0) {
        UPDT_LOG("Fail to initialize patch info");
        UPDTUmountPath(UPDT_BOOT_MOUNT_DIR);
        return Fail(pRun, UPDT_ERR_INIT_PATCH);
    }
    Progress(20);
    if (!gblGroupUpdate && VARNBootBackupOldPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) != 0) {
        UPDT_LOG("failed to backup images");
        UPDTUmountPath(UPDT_BOOT_MOUNT_DIR);
        return Fail(pRun, UPDT_ERR_BACKUP);
    }
    Progress(30);
    if (VARNBootDoPatch(gEmmcPatchInfo, gEmmcPatchInfoCount, pRun->pOpt->blSmallUpdate) != 0) {
        UPDT_LOG("failed to install images");
        VARNBootRestorePatch(gEmmcPatchInfo, gEmmcPatchInfoCount);
        UPDTUmountPath(UPDT_BOOT_MOUNT_DIR);
        return Fail(pRun, UPDT_ERR_INSTALL_SPACE);
    }
    Progress(40);
    if (VARNBootVerifyPatch(UPDT_BOOT_MOUNT_DIR) != 0) {
        UPDT_LOG("failed to verify images");
        VARNBootRestorePatch(gEmmcPatchInfo, gEmmcPatchInfoCount);
        UPDTUmountPath(UPDT_BOOT_MOUNT_DIR);
        return Fail(pRun, UPDT_ERR_BOOT_DEVICE);
    }
    Progress(50);
    UPDTUmountPath(UPDT_BOOT_MOUNT_DIR);
    return UPDT_STEP_GO_ON;
}

extern "C" int UPDTEmmcBootRestore(void)
{
    // The eMMC sequence unmounted the partition when it ended: the restore
    // needs it mounted again, or its copies would land on the bare mount
    // point.
    if (!MountEmmcBoot()) {
        UPDT_LOG("eMMC boot files not restored: %s is not mounted", UPDT_BOOT_MOUNT_DIR);
        return -1;
    }
    const int ret = VARNBootRestorePatch(gEmmcPatchInfo, gEmmcPatchInfoCount);
    UPDTUmountPath(UPDT_BOOT_MOUNT_DIR);
    return ret;
}
