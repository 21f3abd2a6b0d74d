// The updater's own interface: settings, exit codes and the routines of the
// run. Each section belongs to one area; keep declarations in their section.
#ifndef UPDATER_H
#define UPDATER_H

#include <stdint.h>

#include "varnsdk.h"
#include "vlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Settings of the command line (cmdline) ------------------------------ */

/* Process-wide settings; the rest of the updater reads them. */
extern int gblNetworkInstall;   /* 1 in the installer environment (no /initrd) */
extern int gblSupportEmmcBoot;  /* 1 on models that boot from eMMC */
extern int gblGroupUpdate;      /* -g */
extern char gszLanguage[8];     /* -l, default "enu" */
extern char gszArgv0[1024];     /* program path, kept by -p */
extern char gszVolumePath[32];  /* -v, -r, -d, -g; default "/volume1" */

#define UPDT_OPTSTRING "hgxspv:r:d:a:f:b:k:l:"
#define UPDT_INITRD_PATH "/initrd"
#define UPDT_NCQ_SCRIPT "/usr/varn/etc/rc.d/J30DisableNCQ.sh"

/* The options of one program start that stay with main (not globals). */
typedef struct {
    int blUsbBoot;      /* boots from a USB boot device */
    int blSmallUpdate;  /* -r */
    int blExtract;      /* -x */
    int blEndStageS;    /* -s */
    int blPreCheck;     /* -p */
    int blHookPre;      /* -k pre */
    int blHookPost;     /* -k post */
    int blOnDiskCheck;  /* -d */
    int blRecoverCheck; /* -a */
    char szRootMountPoint[32]; /* -a argument */
} UPDT_RUN_OPTIONS;

/* Results of UPDTParseCommandLine. */
enum {
    UPDT_CMDLINE_BAD = -1, /* logged; the caller writes A:-21 and returns -1 */
    UPDT_CMDLINE_OK = 0,
    UPDT_CMDLINE_HELP = 1  /* usage printed; the caller returns 0 */
};

/* The whole program: start-up, options, environment test, mode. */
int UPDTMain(int argc, char **argv);
/* Sets the defaults, then reads the options into the globals and *pOpt. */
int UPDTParseCommandLine(int argc, char **argv, UPDT_RUN_OPTIONS *pOpt);
/* The environment test and the choice of mode; returns the exit status. */
int UPDTRunMode(const UPDT_RUN_OPTIONS *pOpt, const char *szArgv0);

/* ---- Update run and exit codes (update_run) ------------------------------ */

/* Exit codes of the updater (main's status; the caller sees the low byte). */
enum {
    UPDT_ERR_OPEN_CWD = 1,
    UPDT_ERR_FCHDIR = 2,
    UPDT_ERR_CHDIR = 3,
    UPDT_ERR_MOUNT_ROOT = 5,
    UPDT_ERR_SYS_VERSION = 6,
    UPDT_ERR_PATCH_VERSION = 7,
    UPDT_ERR_SYS_UNIQUE = 8,
    UPDT_ERR_PATCH_UNIQUE = 9,
    UPDT_ERR_BUILD_NOT_NEWER = 10,
    UPDT_ERR_UNIQUE_MISMATCH = 12,
    UPDT_ERR_MAJOR_VERSION = 13,
    UPDT_ERR_BACKUP = 15,
    UPDT_ERR_INSTALL_SPACE = 16,
    UPDT_ERR_PART_INFO = 18,
    UPDT_ERR_INIT_PATCH = 19,
    UPDT_ERR_VERSION_POLICY = 20,
    UPDT_ERR_BOOT_DEVICE = 21,
    UPDT_ERR_DRIVER_BUFFER = 23,
    UPDT_ERR_MOVE_EXTRACT = 26,
    UPDT_ERR_MIGRATION_BACKUP = 61,
    UPDT_PRECHECK_INFORM = 62
};

/* The updater directory of this run, absolute once entered. */
extern char gszUpdaterDir[256];

#define UPDT_MANUTIL_NAME "updater_manutil"
#define UPDT_NOFLASH_MARKER "noflashupdate"
#define UPDT_FLASH_BACKUP_DIR "b@ckup"
#define UPDT_DEFAULT_UPDATER_SUBDIR "upd@te"
#define UPDT_MSG_KEY_EXTRA "extramsg"
#define UPDT_MSG_REBOOT "Please reboot the system and upgrade immediately."
#define UPDT_MSG_LINE_FORMAT "%s=\"%s\"\n"

/* The device's system call that sets up (1) and releases (0) the MTD
 * driver's buffer. ENOSYS (a kernel without it) counts as success. */
#define UPDT_SYS_MTD_DRIVER_BUFFER 405

typedef struct UPDT_PATCH_VERSION UPDT_PATCH_VERSION;

/* State of one update run. */
typedef struct {
    int nErr;           /* exit code, 0 while nothing failed */
    char chStage;       /* stage letter of the final progress line */
    int fdCwd;          /* saved working directory, -1 when none */
    int blDirEntered;   /* gszUpdaterDir holds the absolute directory */
    void *pPartInfo;    /* flash partition records of the MTD sequence (malloc) */
    int nPartInfo;      /* their count */
    int blFlashSkipped; /* the package holds noflashupdate */
    const UPDT_RUN_OPTIONS *pOpt;
    const char *szArgv0;
    UPDT_PATCH_VERSION *pPatchVer; /* filled by the analysis, read by the post-action */
} UPDT_RUN;

/* Where a step sends the run. */
enum {
    UPDT_STEP_GO_ON = 0,  /* next step */
    UPDT_STEP_END = 1,    /* the end: system call 405 (0), return to the saved directory */
    UPDT_STEP_ROLLBACK = 2, /* the roll-back path, then the end */
    UPDT_STEP_TAIL = 3    /* straight to the failure tail */
};

/* The update run; returns the exit status. */
int UPDTUpdateRun(const UPDT_RUN_OPTIONS *pOpt, const char *szArgv0);

/* Saves the working directory and changes into the updater directory:
 * derived from the program path the first time, the kept absolute
 * directory when entered again. GO_ON, END (code 3) or TAIL (code 1). */
int UPDTEnterUpdaterDir(UPDT_RUN *pRun);

/* System call 405 with 1 before the flash work and 0 at the end: 0 on
 * success or ENOSYS; otherwise the reboot text is written under extramsg
 * and -1 is returned (the caller sets UPDT_ERR_DRIVER_BUFFER). */
int UPDTMtdDriverBufferAlloc(void);
int UPDTMtdDriverBufferFree(void);

/* The flash stage (flash_stage.cpp): skipped for a package holding
 * noflashupdate; else the second entry of the updater directory, A:10,
 * system call 405 (1), P:0, the boot media, P:100. Returns a UPDT_STEP_*. */
int UPDTFlashStage(UPDT_RUN *pRun);

/* Seam (updater/pending_flash_media.cpp until the flash stage is built):
 * the table set-up by model, the boot-loader script and the model's
 * sequence (USB boot device, eMMC + MTD, MTD). Sets nErr/chStage on
 * failure and returns a UPDT_STEP_*. The stand-in writes nothing, logs
 * "writing the boot media is not available in this build" and ends the
 * run with UPDT_ERR_INIT_PATCH under stage P: a package without
 * noflashupdate is refused rather than reported as applied. */
int UPDTFlashPatchBootMedia(UPDT_RUN *pRun);
/* Seam (same file): the flash half of the roll-back path (eMMC boot files,
 * MTD partitions from b@ckup). Never changes the code. The stand-in only
 * logs that it is not available in this build. */
void UPDTFlashRollBack(UPDT_RUN *pRun);

/* ---- Status files and update history (status_files) ---------------------- */

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_HISTORY_FILE "/var/log/varnupdate.log"

/* Stage letters of the progress line. */
#define UPDT_STAGE_ANALYZE 'A'
#define UPDT_STAGE_PATCH 'P'
#define UPDT_STAGE_COPY 'C'
#define UPDT_STAGE_END_R 'R'
#define UPDT_STAGE_END_S 'S'

int UPDTWriteFileLocked(const char *szPath, const char *szText, int blWait);
int UPDTSetProgress(char chStage, int nValue);
int UPDTSetMessage(const char *szKey, const char *szValue);
void UPDTWriteUpdateLog(const char *szMsg);

/* ---- Version records (updater_util) -------------------------------------- */

#define UPDT_SYS_CONF_FILE "/etc.defaults/varninfo.conf"
#define UPDT_SYS_VERSION_FILE "/etc.defaults/VERSION"
#define UPDT_PATCH_VERSION_NAME "VERSION"
#define UPDT_DEFAULT_OS_NAME "KXO"

/* The installed system's version; the caller clears it first. */
typedef struct {
    int32_t nMajor;
    int32_t nMinor;
    int32_t nVersion; /* nMajor * 100 + nMinor % 100 */
    int32_t nBuildNumber;
    int32_t nBuildPhase;
    char szProductVersion[33];
    char szUnique[129];
    char szOSName[9];
} UPDT_SYSTEM_INFO;

/* The package's version; the caller clears it first. Sizes are KiB. */
struct UPDT_PATCH_VERSION {
    char szUnique[129];
    char szProductVersion[33];
    int32_t nMajor;
    int32_t nMinor;
    int32_t nBuildPhase;
    int32_t nBuildNumber;
    int32_t nVersion;
    int64_t llExtractSize;
    int64_t llPackageExtractSize;
    int64_t llIndexdbExtractSize;
    int64_t llVarnhdpackImgExtractSize;
};

/* 0 when read and valid; -1 with the exit code in *pErr (untouched when
 * an argument is null). */
int UPDTGetSystemVersionInfo(const char *szRoot, UPDT_SYSTEM_INFO *pInfo, int *pErr);
int UPDTGetPatchVersionInfo(const char *szDir, UPDT_PATCH_VERSION *pVer, int *pErr);

/* ---- Update policy and capacity checks ----------------------------------- */

/* Installed builds below this must first go to an intermediate version. */
#define UPDT_BUILD_MIN_DIRECT 5565
/* Installed builds up to this one are probed for unsupported packages and
 * must have room on an internal volume. */
#define UPDT_BUILD_MAX_PKG_CHECK 7277
#define UPDT_UNSUPPORTED_PKG_HEADER                                                           \
    "<span style=\"color:red\">The following installed packages are not supported in KXO " \
    "6.0. You must uninstall/disable the packages below before upgrading to KXO "           \
    "6.0.</span><br><br>"
#define UPDT_MSG_SYS_PART_INSUFFICIENT                                                         \
    "System volume is insufficient to extract upgrade patch, please backup all files and " \
    "restore to factory default."
/* The system partition must hold the extracted archive plus this (KiB). */
#define UPDT_SYS_PART_HEADROOM_KB 10240
/* What a resizable system partition counts as (KiB). */
#define UPDT_SYS_PART_RESIZED_KB 361431
/* Where the installer environment mounts the system partition. */
#define UPDT_ROOT_MOUNT_POINT "/tmpRoot"

/* The version policy: 0, or -1 with the exit code in *pErr (10, 13, 20).
 * blOnDisk: comparing with a system found on the disk (equal builds pass). */
int UPDTCheckVersion(const UPDT_SYSTEM_INFO *pSys, const UPDT_PATCH_VERSION *pPatch,
                     int blNetworkInstall, int blOnDisk, int *pErr);
/* Orders dotted version texts: 1 when a comes after b, -1 before, 0 equal
 * (also when either is null). */
int UPDTCompareVersionString(const char *a, const char *b);

/* The analysis of a normal run: the package's VERSION (cleared and read
 * into *pPatch, which the run keeps), the system partition's size, the
 * version policy, the unique identifier, room on an internal volume and, in
 * the installer environment, the version policy against the system found on
 * the disk. 0 or the exit code; the space refusals leave a text under
 * extramsg. */
int CheckPackageSize(int blNetworkInstall, UPDT_PATCH_VERSION *pPatch);
/* The only check of a small update: the package is built for this model.
 * 0 or UPDT_ERR_UNIQUE_MISMATCH. */
int UPDTCheckSmallUpdateUnique(const char *szUpdaterDir);
/* 1 when the system partition holds llExtractSize KiB plus the headroom. */
int UPDTIsSysPartitionSufficient(int64_t llExtractSize);
/* 1 when /dev/sda has the layout whose system partition can be resized:
 * partition 3 beyond sector 1333331 and partition 1 of the given count,
 * 273042 or 530082 sectors. */
int UPDTIsSysPartitionResizable(int64_t llSectors);
/* Mounts the system partition's device at /tmpRoot (0 also when it already
 * is there), else the exit status of the failed command. */
int UPDTMountRootPartition(const char *szDevPath);
/* Unmounts a mount point (forced in the installer environment, else
 * recursively); the exit status of the command. */
int UPDTUmountPath(const char *szPath);

/* ---- Patch tables, command runner, MTD plan and execution ---------------- */

/* ---- Boot-device file patch and boot-loader update ----------------------- */

/* ---- System archive placement and recovery-patch backup ------------------ */

/* Seam (updater/pending_archive_placement.cpp): the system archive and the
 * package files onto the volume; 0 or -1. The stand-in logs that placing
 * the archive is not available in this build and returns 0; it moves
 * nothing. */
int UPDTMoveOrExtractPatch(const UPDT_PATCH_VERSION *pVer, int blExtract);
/* Seam (same file): removes the placement's results from the volume. The
 * stand-in only logs. */
void UPDTRemoveUpgradeFiles(void);
/* Seam (updater/pending_recover_patch_backup.cpp): copies the system patch
 * files into the recovery directory; 0 or -1. The stand-in logs that the
 * backup is not available in this build and returns 0. */
int UPDTBackupRecoverPatch(void);

/* ---- Pre-check, hooks, on-disk checks, upgrade-reason reset -------------- */

/* Modes reached through UPDTRunMode. Seams until their steps are built
 * (updater/pending_pre_check.cpp, pending_hooks.cpp, pending_disk_checks.cpp):
 * each stand-in logs "<mode> not available in this build" and returns -1. */
int UPDTPreCheck(void);                                 /* -p: 0 or 62 */
int UPDTRunHooks(int blPre);                            /* -k pre / -k post */
int UPDTOnDiskVersionCheck(void);                       /* -d (installer) */
int UPDTRecoverPatchCheck(const char *szRootMountPoint); /* -a: 0 or -1 */

/* Seam (updater/pending_reset_upgrade_reason.cpp): first step of the
 * failure tail. The stand-in only logs that the reset is not available in
 * this build. */
void UPDTResetUpgradeReason(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_H */
