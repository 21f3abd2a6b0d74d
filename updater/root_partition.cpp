// Mounting the system partition at /tmpRoot for the installer-environment
// checks, and unmounting a mount point, through the system's own programs;
// reading the system installed there.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>


#include "updater_internal.h"
#include "vlibc_cxx.h"

namespace {

constexpr char kSrc[] = "updater";
constexpr size_t kCommandSize = 1024;
// What a command that could not be run at all reports, as a shell that
// cannot be started does.
constexpr int kNotRun = 255;

int RunShell(const std::string &command)
{
    return UPDTRunShell(command, kCommandSize);
}

}  // namespace

extern "C" int UPDTMountRootPartition(const char *szDevPath)
{
    if (!szDevPath) {
        UPDT_LOG("bad parameters");
        return kNotRun;
    }
    int ret = RunShell(std::string("/bin/mkdir -p ") + UPDT_ROOT_MOUNT_POINT + " > /dev/null 2>&1");
    if (ret != 0) {
        UPDT_LOG("fail to make directory :%s", UPDT_ROOT_MOUNT_POINT);
        return ret;
    }

    FS_INFO *info = nullptr;
    if (FSInfoGet(UPDT_ROOT_MOUNT_POINT, &info) == 1 && info &&
        std::strcmp(info->szDevice, szDevPath) == 0) {
        UPDT_LOG("already mounted. dev=%s, path=%s", szDevPath, UPDT_ROOT_MOUNT_POINT);
        FSInfoFree(info);
        return 0;
    }
    FSInfoFree(info);

    ret = RunShell("/bin/mount " + vlibc::ShellQuoted(szDevPath) + " " + UPDT_ROOT_MOUNT_POINT);
    if (ret != 0)
        UPDT_LOG("mount root partition failed. devPath=%s, path=%s", szDevPath, UPDT_ROOT_MOUNT_POINT);
    return ret;
}

extern "C" int UPDTUmountPath(const char *szPath)
{
    if (!szPath)
        return kNotRun;
    // The installer environment forces; a running system takes the mounts
    // below along.
    const char *command = gblNetworkInstall ? "/bin/umount -f " : "/bin/umount -R ";
    return RunShell(command + vlibc::ShellQuoted(szPath));
}

extern "C" int UPDTReadOnDiskSystem(UPDT_SYSTEM_INFO *pOnDisk, int *pblFound)
{
    if (!pOnDisk || !pblFound) {
        UPDT_LOG("bad parameters");
        return UPDT_ERR_MOUNT_ROOT;
    }
    std::memset(pOnDisk, 0, sizeof *pOnDisk);
    *pblFound = 0;
    // A device that cannot be named fails to mount, which says all.
    char device[32] = {};
    VARNDiskSysDevicePathGet(device, sizeof device);
    if (UPDTMountRootPartition(device) != 0) {
        UPDT_LOG("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return UPDT_ERR_MOUNT_ROOT;
    }
    // A disk without a usable system may simply be installed on.
    int err = 0;
    *pblFound = UPDTGetSystemVersionInfo(UPDT_ROOT_MOUNT_POINT, pOnDisk, &err) == 0;
    return 0;
}
