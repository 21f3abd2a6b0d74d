// The analysis of a normal update run: may this package be applied here,
// and is there room for it?
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <strings.h>

#include "updater_internal.h"
#include "vlibc_cxx.h"

namespace {

constexpr char kSrc[] = "updater";
constexpr char kTag[] = "CheckPackageSize";

// Stores the text under the extra-message key of the message file. A failed write is only logged,
// so the caller's error code stands.
void WriteExtraMessage(const char *text)
{
    if (VLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MSG_KEY_EXTRA, text, UPDT_MSG_LINE_FORMAT) < 0)
        UPDT_LOG("Failed to VLIBCFileSetKeyValue[0x%04X %s:%d]", VLIBCErrorGetCode(),
                 vlibc::LastErrorFile(), VLIBCErrorGetLine());
}

bool VolumeHasRoom(const UPDT_PATCH_VERSION *pPatch)
{
    // The volume must hold twice the package's extract size. For example, an extract size of 500
    // MB asks for 1000 MB. The cast comes before the doubling, so the product is taken as unsigned
    // 64-bit.
    return UPDTVolumeHasRoom(static_cast<uint64_t>(pPatch->llPackageExtractSize) * 2u, kSrc, kTag, true);
}

// Runs the checks in order and returns the first error code, or 0 when every check passes.
int Analyse(int blNetworkInstall, UPDT_PATCH_VERSION *pPatch)
{
    int err = 0;
    // Zeroing pPatch first means its fields are zero when the version read fails.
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
    // The room check applies only to systems whose build is at most UPDT_BUILD_MAX_PKG_CHECK.
    if (sys.nBuildNumber <= UPDT_BUILD_MAX_PKG_CHECK && !VolumeHasRoom(pPatch))
        return UPDT_ERR_INSTALL_SPACE;

    if (blNetworkInstall) {
        UPDT_SYSTEM_INFO onDisk;
        int found = 0;
        if (const int ret = UPDTReadOnDiskSystem(&onDisk, &found))
            return ret;
        // The system on disk is checked only when one was found. Passing 1 for blOnDisk lets an
        // equal build number pass.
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
