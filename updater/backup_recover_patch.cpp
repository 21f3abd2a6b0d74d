// The recovery patch: a copy of the update package's own system files, with
// their lines of the package's checksum list, in /.varn/patch of the system
// partition, for System Migration and the recovery-patch check. Refreshed in
// the post-action before the system archive is placed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "updater_internal.h"
#include "vlibc_cxx.h"

namespace {

constexpr char kSrc[] = "updater";
constexpr int kMaxFiles = 32;
constexpr int kNameSize = 64;
constexpr size_t kCommandSize = 1024;
constexpr char kRecoveryDir[] = UPDT_ROOT_MOUNT_POINT UPDT_RECOVERY_DIR;
constexpr char kTmpList[] = "/tmp/" UPDT_CKSUM_LIST_NAME ".recover";
constexpr char kRecoveryList[] = UPDT_ROOT_MOUNT_POINT UPDT_RECOVERY_DIR "/" UPDT_CKSUM_LIST_NAME;
constexpr int kCopyFlags = VLIBC_FORK_NULL_STDIO | VLIBC_FORK_CLOSE_LOCKS | VLIBC_FORK_CLEAR_ENV |
                           VLIBC_FORK_SETSID | VLIBC_FORK_RESET_PRIORITY;

int RunShell(const std::string &command)
{
    return UPDTRunShell(command, kCommandSize);
}

// Whether the system partition has room for the files, counted before the
// old copy is cleared.
bool HasRoom(const char (*names)[kNameSize], int count)
{
    struct statfs st {};
    if (statfs(UPDT_ROOT_MOUNT_POINT, &st) != 0) {
        UPDT_LOG("failed to statfs %s", UPDT_ROOT_MOUNT_POINT);
        return false;
    }
    int64_t room = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
    for (int i = 0; i < count; ++i) {
        struct stat fst {};
        if (stat(names[i], &fst) != 0) {
            UPDT_LOG("can't stat file %s", names[i]);
            return false;
        }
        room -= static_cast<int64_t>(fst.st_blocks) * 512;
    }
    if (room < 0) {
        UPDT_LOG("not enough space.");
        return false;
    }
    return true;
}

// The copies and the list; false after the first failure (logged).
bool CopyFiles(const char (*names)[kNameSize], int count)
{
    for (int i = 0; i < count; ++i) {
        // A package file whose name begins with '-' is a name, not options.
        if (VLIBCProcExecl("/bin/cp", kCopyFlags, "-f", "--", names[i], kRecoveryDir, static_cast<char *>(nullptr)) !=
            0) {
            UPDT_LOG("fail to backup image files. file(%s), to path(%s)", names[i], kRecoveryDir);
            return false;
        }
        // The name is a word of its own (quoted, and never read as an
        // option), matched as a pattern without regard to case.
        const int ret = RunShell("/bin/grep -i -e " + vlibc::ShellQuoted(names[i]) + " " UPDT_CKSUM_LIST_NAME
                                 " >> " + vlibc::ShellQuoted(kTmpList));
        if (ret != 0) {
            UPDT_LOG("failed to get checksum, file(%s), Error[%d]", names[i], ret);
            return false;
        }
    }
    if (VLIBCProcExecl("/bin/cp", kCopyFlags, "-af", kTmpList, kRecoveryList, static_cast<char *>(nullptr)) != 0) {
        UPDT_LOG("failed to update recover patch checksum");
        return false;
    }
    return true;
}

bool Backup()
{
    char names[kMaxFiles][kNameSize] = {};
    int count = 0;
    if (VLIBCSystemPatchFileGet(".", names, sizeof names, &count) < 0) {
        UPDT_LOG("fail to get system patch file names");
        return false;
    }
    char device[32] = "";
    VARNDiskSysDevicePathGet(device, sizeof device);
    if (UPDTMountRootPartition(device) != 0) {
        UPDT_LOG("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return false;
    }
    if (!HasRoom(names, count)) {
        UPDT_LOG("not enough space for backup varn image.");
        return false;
    }
    int ret = RunShell("/bin/rm -rf " + vlibc::ShellQuoted(kRecoveryDir));
    if (ret != 0)
        UPDT_LOG("fail to clear varn boot folder (%s). WEXITSTATUS()=%d", kRecoveryDir, ret);
    ret = RunShell("/bin/mkdir -p " + vlibc::ShellQuoted(kRecoveryDir));
    if (ret != 0) {
        UPDT_LOG("fail to create varn boot folder (%s). WEXITSTATUS()=%d", kRecoveryDir, ret);
        UPDT_LOG("fail to make varn boot folder (%s).", kRecoveryDir);
        return false;
    }
    unlink(kTmpList);
    if (!CopyFiles(names, count)) {
        UPDT_LOG("fail to back up image to %s", kRecoveryDir);
        return false;
    }
    UPDT_LOG("successfully backup image for System Migration in path (%s).", kRecoveryDir);
    return true;
}

}  // namespace

extern "C" int UPDTBackupRecoverPatch(void)
{
    const bool ok = Backup();
    // Also when nothing was mounted: the result is not looked at.
    UPDTUmountPath(UPDT_ROOT_MOUNT_POINT);
    return ok ? 0 : -1;
}
