// The analysis of a normal update run: may this package be applied here,
// and is there room for it?
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <strings.h>

#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";
constexpr char kTag[] = "CheckPackageSize";

void WriteExtraMessage(const char *text)
{
    if (VLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MSG_KEY_EXTRA, text, UPDT_MSG_LINE_FORMAT) < 0)
        UPDT_LOG("Failed to VLIBCFileSetKeyValue[0x%04X %s:%d]", VLIBCErrorGetCode(),
                 VLIBCErrorGetFile(), VLIBCErrorGetLine());
}

// Some internal volume must have more than twice the package files' size
// free. External volumes (USB, SATA, ...) do not count; a device with none
// but external ones, or none at all, passes.
bool VolumeHasRoom(const UPDT_PATCH_VERSION *pPatch)
{
    const uint64_t needKib = static_cast<uint64_t>(pPatch->llPackageExtractSize) * 2u;
    bool passed = false;

    VLIBC_LIST *list = VLIBCListAlloc(1024);
    if (list) {
        const VARN_FS_PATH_FILTER filter{"/volume", VARN_FS_PATH_RW};
        if (VARNFSPathEnum(&filter, &list) != 0) {
            UPDT_LOG("Failed to enumerate file system path, errno=%d \n", VLIBCErrorGetCode());
        } else {
            int external = 0;
            bool found = false;
            for (int i = 0; i < list->nItem && !found; ++i) {
                const char *dir = VLIBCListGet(list, i);
                VARN_VOLUME_PATH_INFO info{};
                VARNVolumePathParse(dir, &info);  // a path that does not parse stays external
                if (info.nType != VARN_VOL_TYPE_VOLUME) {
                    ++external;
                    continue;
                }
                if (VARNFSGetFSAvailSize(dir) / 1024 > needKib) {
                    found = true;
                    if (list->nItem != external)
                        UPDT_LOG("[%s] Find [%d] internal volume, external volume count= [%d]", kTag,
                                 list->nItem, external);
                }
            }
            if (found || external == list->nItem) {
                passed = true;
            } else {
                UPDT_LOG("[%s] Find [%d] internal volume, external volume count= [%d]", kTag,
                         list->nItem, external);
                char text[256];
                std::snprintf(text, sizeof text,
                              "Insufficient capacity for update. Please make sure the volume has at "
                              "least %.2f MB available.",
                              static_cast<double>(needKib / 1024) + 1);
                WriteExtraMessage(text);
            }
        }
    }
    VLIBCListFree(list);
    UPDT_LOG("%s, err=%d", kTag, passed ? 0 : -1);
    return passed;
}

int Analyse(int blNetworkInstall, UPDT_PATCH_VERSION *pPatch)
{
    int err = 0;
    std::memset(pPatch, 0, sizeof *pPatch);
    if (UPDTGetPatchVersionInfo(gszUpdaterDir, pPatch, &err) != 0)
        return err;

    if (!UPDTIsSysPartitionSufficient(pPatch->llExtractSize)) {
        WriteExtraMessage(UPDT_MSG_SYS_PART_INSUFFICIENT);
        return UPDT_ERR_INSTALL_SPACE;
    }

    UPDT_SYSTEM_INFO sys{};
    if (UPDTGetSystemVersionInfo("/", &sys, &err) != 0)
        return err;
    if (UPDTCheckVersion(&sys, pPatch, blNetworkInstall, 0, &err) != 0)
        return err;
    if (strncasecmp(sys.szUnique, pPatch->szUnique, 128) != 0) {
        UPDT_LOG("Org Unique = [%s], New Unique=[%s]", sys.szUnique, pPatch->szUnique);
        return UPDT_ERR_UNIQUE_MISMATCH;
    }
    if (sys.nBuildNumber <= UPDT_BUILD_MAX_PKG_CHECK && !VolumeHasRoom(pPatch))
        return UPDT_ERR_INSTALL_SPACE;

    if (blNetworkInstall) {
        UPDT_SYSTEM_INFO onDisk;
        int found = 0;
        if (const int ret = UPDTReadOnDiskSystem(&onDisk, &found))
            return ret;
        if (found && UPDTCheckVersion(&onDisk, pPatch, blNetworkInstall, 1, &err) != 0)
            return err;
    }
    return 0;
}

}  // namespace

extern "C" int CheckPackageSize(int blNetworkInstall, UPDT_PATCH_VERSION *pPatch)
{
    if (!pPatch) {
        UPDT_LOG("bad parameters");
        return UPDT_ERR_PATCH_VERSION;
    }
    const int ret = Analyse(blNetworkInstall, pPatch);
    // In the installer environment nothing stays mounted at /tmpRoot, on
    // any way out, whether or not this run mounted it.
    if (blNetworkInstall)
        UPDTUmountPath(UPDT_ROOT_MOUNT_POINT);
    return ret;
}
