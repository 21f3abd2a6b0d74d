// The on-disk version check of the installer environment (-d): may the
// package in the given directory be installed over the system found on the
// disk? It changes nothing but the history line of a passing policy.
#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";

int CheckAgainstDisk()
{
    UPDT_SYSTEM_INFO onDisk;
    int found = 0;
    if (const int ret = UPDTReadOnDiskSystem(&onDisk, &found))
        return ret;
    if (!found)
        return 0;
    UPDT_PATCH_VERSION patch{};
    int err = 0;
    if (UPDTGetPatchVersionInfo(gszVolumePath, &patch, &err) != 0)
        return err;
    if (UPDTCheckVersion(&onDisk, &patch, gblNetworkInstall, 1, &err) != 0)
        return err;
    return 0;
}

}  // namespace

extern "C" int UPDTOnDiskVersionCheck(void)
{
    const int ret = CheckAgainstDisk();
    // Nothing stays mounted, also after a failed mount.
    UPDTUmountPath(UPDT_ROOT_MOUNT_POINT);
    return ret;
}
