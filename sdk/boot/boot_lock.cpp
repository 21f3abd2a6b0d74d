// The boot lock (a System V semaphore plus, on a system booted from the USB
// boot device, the kernel's install reference count) and the mount of the
// boot partition under it.
//
// The process remembers what it took: a release, or an unmount, that finds
// nothing taken by this process gives nothing back and unmounts nothing.
// Otherwise a second unmount, or one after a failed mount, would raise a
// semaphore that another process holds (or pull the partition away from
// it), and two processes would work on the partition at once.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "varnsdk_internal.h"
#include "vlibc_cxx.h"

namespace {

constexpr char kSrc[] = "boot/boot_lock";

// "%s(%d): " with the source file and line.
#define BOOT_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, kSrc, __LINE__, ##__VA_ARGS__)

// What this process holds. The pid tells a forked child, which inherits the
// variables but not the kernel's undo record, that the lock is not its own.
struct Hold {
    pid_t pid = 0;          // holder of the semaphore, 0 when free
    bool flag_raised = false;  // the install count was raised by the holder
};
Hold gHold;

bool HeldHere()
{
    return gHold.pid != 0 && gHold.pid == getpid();
}

// One semop on semaphore 0 with SEM_UNDO; an interrupted wait is resumed.
bool SemOp(int id, short delta)
{
    sembuf op{0, delta, SEM_UNDO};
    for (;;) {
        if (semop(id, &op, 1) == 0)
            return true;
        if (errno != EINTR)
            break;
    }
    syslog(LOG_ERR, "semop fail semid %d errno %d\n", id, errno);
    return false;
}

// Writes "1" or "0" to the install flag; false after logging.
bool WriteInstallFlag(const char *value, const char *what)
{
    vlibc::UniqueFd fd(open(SZF_SYS_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
    if (!fd) {
        BOOT_LOG("failed to open %s", SZF_SYS_INSTALL_FLAG);
        return false;
    }
    if (VLIBCProcWrite(fd.get(), value, 1) != 1) {
        BOOT_LOG("failed to %s refcnt on %s", what, SZF_SYS_INSTALL_FLAG);
        return false;
    }
    return true;
}

}  // namespace

extern "C" int VARNBootSemGet(int *pSemId)
{
    if (pSemId == nullptr)
        return 0;
    int id = semget(VARN_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        if (semctl(id, 0, SETVAL, 1) != 0) {
            // A set left at 0 would block every later process for good.
            semctl(id, 0, IPC_RMID);
            return 0;
        }
    } else if (errno == EEXIST) {
        id = semget(VARN_BOOT_SEM_KEY, 1, 0666);
        if (id < 0)
            return 0;
    } else {
        return 0;
    }
    *pSemId = id;
    return 1;
}

extern "C" int VARNBootSemSignal(void)
{
    int id = -1;
    if (!VARNBootSemGet(&id)) {
        syslog(LOG_ERR, "VARNBootSemGet fail\n");
        return 0;
    }
    return SemOp(id, 1) ? 1 : 0;
}

extern "C" int VARNBootLockAcquire(void)
{
    int id = -1;
    if (!VARNBootSemGet(&id)) {
        syslog(LOG_ERR, "VARNBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (!SemOp(id, -1)) {
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    gHold = {getpid(), false};
    if (!VARNManutilIsUsbBoot())
        return 1;
    if (!WriteInstallFlag("1", "inc")) {
        gHold = {};
        VARNBootSemSignal();
        return 0;
    }
    gHold.flag_raised = true;
    return 1;
}

extern "C" int VARNBootLockRelease(void)
{
    if (!HeldHere())
        return 1;  // nothing of ours to give back
    int ret = 1;
    // The count is lowered only when this hold raised it, whatever the
    // setting says now.
    if (gHold.flag_raised && !WriteInstallFlag("0", "dec"))
        ret = 0;
    gHold = {};
    if (!VARNBootSemSignal())
        syslog(LOG_ERR, "Signal fail");
    return ret;
}

extern "C" int VARNBootDeviceMount(const char *szBootDev, const char *szMountDir)
{
    if (szBootDev == nullptr || szMountDir == nullptr)
        return -1;
    if (VLIBCExec("/bin/mkdir", "-p", szMountDir, nullptr, nullptr) != 0) {
        BOOT_LOG("failed to mkdir.");
        return -1;
    }
    if (mount(szBootDev, szMountDir, "ext2", MS_SILENT, nullptr) == 0)
        return 0;
    if (errno == EBUSY)
        return -1;
    if (mount(szBootDev, szMountDir, "vfat", MS_SILENT, nullptr) == 0)
        return 0;
    const int err = errno;
    if (err != EBUSY)
        BOOT_LOG("failed to mount boot device %s %s (errno:%d)", szBootDev, szMountDir, err);
    return -1;
}

namespace {

int MountSet(const char *szBootDev, const char *szMountDir, int blMount)
{
    if (blMount == 1) {
        char dev[4096];
        std::snprintf(dev, sizeof dev, "%s", szBootDev);
        if (!VARNBootLockAcquire())
            return -1;
        if (VARNBootDeviceMount(dev, szMountDir) != 0) {
            VARNBootLockRelease();
            return -1;
        }
        return 0;
    }
    // Without the lock the mount there is not ours (another holder's).
    if (!HeldHere())
        return 0;
    umount(szMountDir);
    VARNBootLockRelease();
    return 0;
}

}  // namespace

extern "C" int VARNBootDeviceMountSet(const char *szBootDev, int blMount)
{
    return MountSet(szBootDev ? szBootDev : VARN_BOOT_DEVICE, VARN_BOOT_MOUNT_DIR, blMount);
}

extern "C" int VARNBootEfiMountSet(int blMount)
{
    return MountSet(VARN_BOOT_EFI_DEVICE, VARN_BOOT_EFI_MOUNT_DIR, blMount);
}

extern "C" int VARNBootPartitionMount(void)
{
    return VARNBootDeviceMountSet(nullptr, 1);
}

extern "C" int VARNBootPartitionUmount(void)
{
    return VARNBootDeviceMountSet(nullptr, 0);
}
