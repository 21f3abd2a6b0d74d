// The update run: the order of its stages, where each failure sends the run,
// the roll-back path, the end that every run passes through and the failure
// tail.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "updater_internal.h"

char gszUpdaterDir[256] = "";

namespace {

constexpr char kSrc[] = "updater";

void SetFailure(UPDT_RUN *pRun, int code, char stage)
{
    pRun->nErr = code;
    pRun->chStage = stage;
}

// The device's system call 405 with the given argument; ENOSYS (a kernel
// without the call) counts as success.
int MtdDriverBuffer(long arg)
{
    if (syscall(UPDT_SYS_MTD_DRIVER_BUFFER, arg) == 0)
        return 0;
    const int err = errno;
    UPDT_LOG("fail to malloc mtd driver buffer, error = %d, %s", err, std::strerror(err));
    if (err == ENOSYS)
        return 0;
    VLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MSG_KEY_EXTRA, UPDT_MSG_REBOOT, UPDT_MSG_LINE_FORMAT);
    return -1;
}

// The updater directory from the program path: its directory part, "/"
// for a program directly under the root, or the volume's "upd@te" for a
// bare name. Fails (false, errno set) when the path does not fit the
// buffer: a cut path would name some other directory.
bool DirFromProgramPath(const char *szArgv0, char (&dir)[sizeof gszUpdaterDir])
{
    std::memset(dir, 0, sizeof dir);
    const char *path = szArgv0 ? szArgv0 : "";
    if (std::strlen(path) >= sizeof dir) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::snprintf(dir, sizeof dir, "%s", path);
    char *slash = std::strrchr(dir, '/');
    if (!slash) {
        std::snprintf(dir, sizeof dir, "%s/%s", gszVolumePath, UPDT_DEFAULT_UPDATER_SUBDIR);
        return true;
    }
    if (slash == dir)
        slash[1] = '\0';
    else
        *slash = '\0';
    return true;
}

// "<updater dir>/<name>" into buf; false when it does not fit.
template <size_t N>
bool UpdaterPath(char (&buf)[N], const char *name)
{
    const int n = std::snprintf(buf, N, "%s/%s", gszUpdaterDir, name);
    return n >= 0 && static_cast<size_t>(n) < N;
}

void RunPackageTool()
{
    char path[256];
    // A path cut short would name another file: it is not run, but a tool
    // that is there (in the updater directory, the working directory now)
    // is not passed over without a word.
    if (!UpdaterPath(path, UPDT_MANUTIL_NAME)) {
        if (access(UPDT_MANUTIL_NAME, F_OK) == 0)
            UPDT_LOG("%s exist, but its path is too long to execute: %s/%s", UPDT_MANUTIL_NAME, gszUpdaterDir,
                     UPDT_MANUTIL_NAME);
        return;
    }
    if (access(path, F_OK) != 0)
        return;
    UPDT_LOG("%s exist, execute %s", UPDT_MANUTIL_NAME, UPDT_MANUTIL_NAME);
    if (VLIBCExec(path, gszUpdaterDir, gszVolumePath, nullptr, nullptr) != 0)
        UPDT_LOG("Fail to execute %s", path);
}

int Analyse(UPDT_RUN *pRun)
{
    const UPDT_RUN_OPTIONS *opt = pRun->pOpt;
    if (opt->blSmallUpdate) {
        if (UPDTCheckSmallUpdateUnique(gszUpdaterDir) != 0) {
            SetFailure(pRun, UPDT_ERR_UNIQUE_MISMATCH, UPDT_STAGE_ANALYZE);
            return UPDT_STEP_END;
        }
        return UPDT_STEP_GO_ON;
    }
    if (gblGroupUpdate)
        return UPDT_STEP_GO_ON;
    const int ret = CheckPackageSize(gblNetworkInstall, pRun->pPatchVer);
    if (ret != 0) {
        UPDT_LOG("fail to analyze, error = %d, %s", ret, std::strerror(errno));
        SetFailure(pRun, ret, UPDT_STAGE_ANALYZE);
        return UPDT_STEP_END;
    }
    return UPDT_STEP_GO_ON;
}

int PostAction(UPDT_RUN *pRun)
{
    const UPDT_RUN_OPTIONS *opt = pRun->pOpt;
    pRun->chStage = UPDT_STAGE_COPY;
    UPDTSetProgress(UPDT_STAGE_COPY, 0);
    if (!gblGroupUpdate && !opt->blSmallUpdate) {
        if (!VLIBCConfIsUsbBox() && UPDTBackupRecoverPatch() != 0 && VLIBCConfSupportDualHead()) {
            UPDT_LOG("Failed to backup image");
            SetFailure(pRun, UPDT_ERR_MIGRATION_BACKUP, UPDT_STAGE_COPY);
            return UPDT_STEP_ROLLBACK;
        }
        if (UPDTMoveOrExtractPatch(pRun->pPatchVer, opt->blExtract) < 0) {
            UPDT_LOG("Fail to move/extract hda1 and packages!!");
            SetFailure(pRun, UPDT_ERR_MOVE_EXTRACT, UPDT_STAGE_COPY);
            return UPDT_STEP_ROLLBACK;
        }
    }
    UPDTSetProgress(UPDT_STAGE_COPY, 100);
    UPDT_LOG("==== Finish updater post-action ====");
    return UPDT_STEP_GO_ON;
}

void RemoveFlashBackup()
{
    char path[sizeof gszUpdaterDir + 16];
    if (!UpdaterPath(path, UPDT_FLASH_BACKUP_DIR))
        return;
    const int ret = VLIBCExec("/bin/rm", "-rf", path, nullptr, nullptr);
    if (ret != 0)
        UPDT_LOG("fail to remove %s [%d]", path, ret);
}

// The roll-back path keeps the code and the stage letter.
void RollBackPath(UPDT_RUN *pRun)
{
    if (!gblGroupUpdate && !pRun->blFlashSkipped) {
        UPDTFlashRollBack(pRun);
        UPDTRemoveUpgradeFiles();
    }
    RemoveFlashBackup();
}

// Stages 1 to 7; returns END or TAIL.
int RunStages(UPDT_RUN *pRun)
{
    int next = UPDTEnterUpdaterDir(pRun);
    if (next != UPDT_STEP_GO_ON)
        return next;

    next = Analyse(pRun);
    if (next != UPDT_STEP_GO_ON)
        return next;

    RunPackageTool();

    next = UPDTFlashStage(pRun);
    if (next == UPDT_STEP_ROLLBACK) {
        RollBackPath(pRun);
        return UPDT_STEP_END;
    }
    if (next != UPDT_STEP_GO_ON)
        return next;

    next = PostAction(pRun);
    if (next == UPDT_STEP_ROLLBACK) {
        RollBackPath(pRun);
        return UPDT_STEP_END;
    }

    // Success end. A code recorded while the flash stage went on (21)
    // takes the roll-back path only now.
    pRun->chStage = pRun->pOpt->blEndStageS ? UPDT_STAGE_END_S : UPDT_STAGE_END_R;
    UPDTSetProgress(pRun->chStage, 0);
    UPDT_LOG("Congratulations!! The update has been completed!!");
    UPDTWriteUpdateLog("Congratulations!! The update has been completed!!");
    if (pRun->nErr != 0)
        RollBackPath(pRun);
    else
        RemoveFlashBackup();
    return UPDT_STEP_END;
}

// The end every run passes through once it has its saved directory;
// returns GO_ON for a clean exit, TAIL otherwise.
int RunEnd(UPDT_RUN *pRun)
{
    if (UPDTMtdDriverBufferFree() != 0)
        pRun->nErr = UPDT_ERR_DRIVER_BUFFER;
    std::free(pRun->pPartInfo);
    pRun->pPartInfo = nullptr;
    pRun->nPartInfo = 0;
    if (fchdir(pRun->fdCwd) != 0) {
        close(pRun->fdCwd);
        pRun->fdCwd = -1;
        pRun->nErr = UPDT_ERR_FCHDIR;
        return UPDT_STEP_TAIL;
    }
    close(pRun->fdCwd);
    pRun->fdCwd = -1;
    if (pRun->nErr == 0) {
        UPDTSetProgress(pRun->chStage, 0);
        return UPDT_STEP_GO_ON;
    }
    return UPDT_STEP_TAIL;
}

int FailureTail(UPDT_RUN *pRun)
{
    UPDTResetUpgradeReason();
    char msg[128];
    std::snprintf(msg, sizeof msg, "Failed to accomplish the update! (errno = %d)", pRun->nErr);
    UPDT_LOG("%s", msg);
    UPDTWriteUpdateLog(msg);
    UPDTSetProgress(pRun->chStage, -pRun->nErr);
    return pRun->nErr;
}

}  // namespace

extern "C" int UPDTMtdDriverBufferAlloc(void)
{
    return MtdDriverBuffer(1);
}

extern "C" int UPDTMtdDriverBufferFree(void)
{
    return MtdDriverBuffer(0);
}

extern "C" int UPDTEnterUpdaterDir(UPDT_RUN *pRun)
{
    const int fd = open(".", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        UPDT_LOG("fail to open current directory. errno=%d, %s", err, std::strerror(err));
        SetFailure(pRun, UPDT_ERR_OPEN_CWD, UPDT_STAGE_ANALYZE);
        return UPDT_STEP_TAIL;
    }
    // The run's end returns to the descriptor saved last.
    if (pRun->fdCwd >= 0)
        close(pRun->fdCwd);
    pRun->fdCwd = fd;

    // Entered again (the flash stage): the absolute directory found the
    // first time, not the program path, which may be relative to a
    // directory that is no longer the working one.
    char dir[sizeof gszUpdaterDir];
    bool ok = true;
    if (pRun->blDirEntered)
        std::snprintf(dir, sizeof dir, "%s", gszUpdaterDir);
    else
        ok = DirFromProgramPath(pRun->szArgv0, dir);
    std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", dir);

    // A directory whose absolute name does not fit cannot be entered again
    // or named in the paths built from it.
    if (!ok || chdir(gszUpdaterDir) != 0 || !getcwd(gszUpdaterDir, sizeof gszUpdaterDir)) {
        const int err = errno;
        UPDT_LOG("fail to chdir, errno = %d, %s", err, std::strerror(err));
        SetFailure(pRun, UPDT_ERR_CHDIR, UPDT_STAGE_ANALYZE);
        return UPDT_STEP_END;
    }
    pRun->blDirEntered = 1;
    return UPDT_STEP_GO_ON;
}

extern "C" int UPDTUpdateRun(const UPDT_RUN_OPTIONS *pOpt, const char *szArgv0)
{
    UPDT_PATCH_VERSION patchVer {};
    UPDT_RUN run {};
    run.chStage = UPDT_STAGE_ANALYZE;
    run.fdCwd = -1;
    run.pOpt = pOpt;
    run.szArgv0 = szArgv0;
    run.pPatchVer = &patchVer;

    int next = RunStages(&run);
    if (next != UPDT_STEP_TAIL)
        next = RunEnd(&run);
    if (next == UPDT_STEP_TAIL)
        return FailureTail(&run);
    return 0;
}
