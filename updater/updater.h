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
    /* The argument in gszVolumePath (-v, -r, -d) or szRootMountPoint (-a)
     * was longer than its buffer and is cut: it names another place. */
    int blVolumePathCut;
    int blRootMountPointCut;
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
 * noflashupdate; else the patch tables of the model, the second entry of
 * the updater directory, A:10, system call 405 (1), P:0, the boot media,
 * P:100. Returns a UPDT_STEP_*. */
int UPDTFlashStage(UPDT_RUN *pRun);

/* The boot media (flash_media.cpp), after P:0: the boot-loader script,
 * then by model the USB boot-device sequence and the boot-loader update,
 * the eMMC sequence and the MTD sequence, or the MTD sequence alone. Sets
 * nErr/chStage on failure (a code 21 of the boot-loader update with the
 * stage kept and the run going on) and returns a UPDT_STEP_*. */
int UPDTFlashPatchBootMedia(UPDT_RUN *pRun);
/* The flash half of the roll-back path: the eMMC boot files, then the MTD
 * partitions this run marked for writing, from b@ckup. Never changes the
 * code; failures are logged. */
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
/* The system installed on the disk: mounts the system partition at /tmpRoot
 * (left mounted; the caller unmounts) and reads its VERSION into the
 * cleared *pOnDisk. 0 with *pblFound 1, or 0 with *pblFound 0 when the disk
 * holds no valid system; UPDT_ERR_MOUNT_ROOT (logged) when the partition
 * cannot be mounted. */
int UPDTReadOnDiskSystem(UPDT_SYSTEM_INFO *pOnDisk, int *pblFound);

/* ---- Patch tables, command runner, MTD plan and execution ---------------- */

/* One piece of the boot device or of the flash that the updater rewrites.
 * The names point at the constant texts of the templates; an entry owns
 * nothing. */
typedef struct {
    const char *part;    /* partition name (flash) or file on the boot partition */
    const char *file;    /* image file in the updater directory */
    uint32_t start;      /* flash start offset in bytes */
    uint32_t datalen;    /* bytes of data the partition holds once patched */
    uint32_t size;       /* partition size in bytes */
    int32_t balance;     /* spare erase blocks; negative when the data does not fit */
    int32_t adjust;      /* erase blocks gained (+) or given away (-) by the re-division */
    int32_t fneedupdate; /* 1: written */
    int32_t required;    /* 1: the package must hold the file (boot-file patch) */
} UPDT_PATCH_INFO;

/* One pair of a partition-to-device table; a table ends with two NULLs. */
typedef struct {
    const char *szPartition;
    const char *szMtdDev;
} UPDT_PART_DEV;

#define UPDT_PATCH_INFO_MAX 32
#define UPDT_MTD_PATCH_COUNT 6
#define UPDT_BOOT_PATCH_COUNT 3
#define UPDT_PART_DEV_MAX 9 /* the largest table (MSys) with its terminator */
#define UPDT_FIS_DIRECTORY "FIS Directory"
#define UPDT_FIS_DEVICE "/dev/mtd5"
#define UPDT_BOOTLOADER_PART "RedBoot"
#define UPDT_BOOTLOADER_FILE "RedBoot.msys"
#define UPDT_BOOTLOADER_DEVICE "/dev/mtd0"

extern const UPDT_PATCH_INFO UPDT_BOOT_PATCH_TEMPLATE[UPDT_BOOT_PATCH_COUNT];
extern const UPDT_PATCH_INFO UPDT_MTD_PATCH_TEMPLATE[UPDT_MTD_PATCH_COUNT];
extern const UPDT_PATCH_INFO UPDT_UBOOT_PATCH_TEMPLATE;
extern const UPDT_PART_DEV UPDT_BOOT_PART_DEV_TABLE[3];
extern const UPDT_PART_DEV UPDT_MTD_PART_DEV_TABLE[UPDT_PART_DEV_MAX];

/* The working tables (zero at start; slots behind the used ones stay zero). */
extern UPDT_PATCH_INFO gPatchInfo[UPDT_PATCH_INFO_MAX];
extern int gPatchInfoCount;
extern UPDT_PATCH_INFO gEmmcPatchInfo[UPDT_PATCH_INFO_MAX];
extern int gEmmcPatchInfoCount;
extern UPDT_PART_DEV gPartDevMap[UPDT_PART_DEV_MAX];
extern char gszDevMtdPartition[32]; /* device of the FIS directory; empty on USB boot models */
extern int gEraseBlockSize;         /* erase-block size used to count blocks */

/* Fills the tables for the model: the boot-file table and the two-pair
 * device table on USB boot-device models; otherwise the eMMC boot-file
 * table (eMMC models), the flash table, the six-pair device table and
 * gszDevMtdPartition. */
void UPDTInitPatchTables(int blUsbBoot);
/* The device of a partition (case-insensitive, first match), or NULL. */
const char *SzUPDTGetDeviceByName(const char *szName);
/* Index of the first FIS record with this name (case-insensitive), or -1. */
int GetIdxByName(const char *szName, const VARN_MTD_PART_INFO *pParts, int nParts);

/* Runs a shell command line: 0 only when it exited with status 0. */
int UPDTExecute(const char *szCmd);
/* "/usr/bin/cksum <path>": its CRC and size texts into the two buffers
 * (16 bytes each; left as they were when a word is missing). 0, or -1
 * when cksum cannot be started. */
#define UPDT_CKSUM_TEXT_SIZE 16
#define UPDT_CKSUM_PROGRAM "/usr/bin/cksum"
#define UPDT_IMAGE_BUFFER_FILE "/tmp/imgbuff.tmp"
int UPDTGetCksum(const char *szPath, char *szCrc, char *szSize);
/* Whether the image differs from the boot loader on the flash (the image
 * padded with 0xFF to the device's size, compared by CRC): 1 changed; 0
 * unchanged or undecidable; -1 the device's checksum was not obtained; a
 * positive status of a failed copy. Callers take > 0 as changed. */
int UPDTIsImageChanged(const char *szImage, const uint32_t *pulSize);

/* The flash plan. */
int UPDTInitPatchInfo(const VARN_MTD_PART_INFO *pParts, int nParts);
int UPDTIsFixedPartition(const char *szPart);
int ErrUPDTAdjustPartitionSize(UPDT_PATCH_INFO *pTable, int nCount);

/* Executing the plan: backup into b@ckup, write with verification and
 * retries, roll-back from the backup. */
#define UPDT_MTD_BACKUP_DIR "b@ckup"
#define UPDT_MTD_BACKUP_PREFIX "mtd_"
#define UPDT_PATCH_TRIES 3
#define UPDT_ERASE_STEP 0x80000
#define UPDT_WRITE_BLOCK 16384
#define UPDT_VERIFY_BLOCK 8192
#define UPDT_WORK_FACTOR 7.7

extern uint64_t gullTotalWork;
extern uint64_t gullErasedWork;
extern uint64_t gullDoneWork;

int UPDTBackupOldPartition(const VARN_MTD_PART_INFO *pParts, int nParts);
int UPDTDoPatch(const VARN_MTD_PART_INFO *pParts, int nParts);
int UPDTRollBack(const VARN_MTD_PART_INFO *pParts, int nParts);
/* Block copy and block comparison of a file with a device; fewer bytes
 * than llSize is a failure. */
int UPDTCopyFile(const char *szSrc, const char *szDst, int64_t llSize, int nBlock);
int UPDTVerifyFile(const char *szSrc, const char *szDst, int64_t llSize, int nBlock);

/* ---- Boot-device file patch and boot-loader update ----------------------- */

#define UPDT_UBOOT_SCRIPT "uboot_do_upd.sh"
#define UPDT_UBOOT_SKIP_FLAG "skip_uboot_upd"
#define UPDT_BOOT_BACKUP_DIR "varnb@ckup"
#define UPDT_PROC_MTD "/proc/mtd"

/* Runs the package's boot-loader script when there is one; -1 only when
 * the shell cannot be started. */
int VARNRedBootUpdCheckAndApply(void);
/* USB boot-device models: rewrites the boot loader from RedBoot.msys when
 * it changed, with a backup on the volume and a copy back. Returns
 * UPDT_ERR_BOOT_DEVICE when the run's code is to become 21, else 0. */
int UpdateUBootWithVarnbootPresent(void);
/* Its two steps: the entry's start and size from /proc/mtd (0 or -1), and
 * the write of one entry in up to three attempts (0 or -1). */
int FillupPatchInfoWithSpecifiedMTD(UPDT_PATCH_INFO *pInfo);
int UpdMTDWithSpecifiedPatchInfo(const UPDT_PATCH_INFO *pInfo);

/* The boot-file patch (boot_patch.cpp): the table steps on a boot partition
 * mounted at /tmp/bootmnt. The backup of the old files goes into
 * <volume>/varnb@ckup; a restore puts back only what this process backed
 * up there and removes a new file whose old one it did not back up. */
#define UPDT_BOOT_MOUNT_DIR "/tmp/bootmnt"
#define UPDT_EMMC_BOOT_DEVICE "/dev/sda4"
#define UPDT_CKSUM_LIST_NAME "checksum.varn"
#define UPDT_CKSUM_LIST_TMP "/tmp/" UPDT_CKSUM_LIST_NAME ".tmp"
#define UPDT_BOOT_VERIFY_TRIES 5
#define UPDT_BOOT_VERIFY_PAUSE 5 /* seconds without the lock before a verification */

/* 0, or -1 on the first failure (a required file missing, a status that
 * cannot be taken). */
int VARNBootInitPatch(UPDT_PATCH_INFO *pInfo, int nCount);
/* 0, or -1 when the backup directory cannot be made or a required file
 * cannot be copied. */
int VARNBootBackupOldPatch(UPDT_PATCH_INFO *pInfo, int nCount);
/* Installs (copies or removes) the entries to update and replaces the boot
 * partition's checksum list: 0; -1 when a command failed; or the exit code
 * of a version record that cannot be read. A small update takes the
 * package's lines only for the files it replaces and keeps the rest of the
 * list. */
int VARNBootDoPatch(UPDT_PATCH_INFO *pInfo, int nCount, int blSmallUpdate);
/* 0 when every file of the directory's checksum list matches, else -1. */
int VARNBootVerifyPatch(const char *szDir);
/* Puts the old files back: 0, or -1 when any could not be restored. */
int VARNBootRestorePatch(UPDT_PATCH_INFO *pInfo, int nCount);
/* Mounts /dev/sda4 at /tmp/bootmnt unless it is there; failures are only
 * logged. */
void UPDTMountEmmcBoot(void);

/* The two sequences of the flash stage (boot_sequences.cpp): the USB boot
 * device's and the eMMC boot partition's. UPDT_STEP_*, with nErr and
 * chStage set on failure (a failed final unmount of the USB boot partition
 * records 21 and goes on). */
int UPDTUsbBootDevicePatch(UPDT_RUN *pRun);
int UPDTEmmcBootPatch(UPDT_RUN *pRun);
/* The eMMC half of the flash roll-back: mounts the eMMC boot partition
 * again, restores its files and unmounts it; -1 (nothing restored) when it
 * cannot be mounted. */
int UPDTEmmcBootRestore(void);

/* ---- System archive placement and recovery-patch backup ------------------ */

/* The system archive in the updater directory and its results on the
 * volume; the checksum list beside the archive. */
#define UPDT_ARCHIVE_NAME "hda1.tgz"
#define UPDT_RESULT_TAR "VarnUpgrade.tar"
#define UPDT_RESULT_TGZ "VarnUpgrade.tar.gz"
#define UPDT_RESULT_PACKAGES "VarnUpgradePackages"
#define UPDT_RESULT_INDEXDB "VarnUpgradeIndexdb.txz"
#define UPDT_RESULT_HDPACK "VarnUpgradeVarnhdpackImg.txz"
/* The volume must keep this much (KiB) beyond the extracted sizes for the
 * archive to be decompressed there. */
#define UPDT_EXTRACT_HEADROOM_KB 10240
/* Where the decompression's progress ends; the placement then writes it. */
#define UPDT_EXTRACT_PROGRESS_MAX 70

/* Moves "hda1.tgz" onto the volume as VarnUpgrade.tar.gz, or decompresses
 * it there as VarnUpgrade.tar (blExtract, or room for the extracted sizes),
 * writes the one-line checksum list beside it and moves the package files
 * next to it. 0, or -1 after the results were removed again. */
int UPDTMoveOrExtractPatch(const UPDT_PATCH_VERSION *pVer, int blExtract);
/* Removes the placement's results from the volume (not the list). */
void UPDTRemoveUpgradeFiles(void);
/* The progress value of a decompression whose result has llBytes bytes so
 * far, for an archive of llExtractKiB KiB once extracted: 0 to 70. */
int UPDTExtractProgress(int64_t llBytes, int64_t llExtractKiB);
/* Writes "checksum.varn" beside the archive: the cksum line of its bare
 * name, size plus sample offset, sample. 0 or -1 (logged). */
int UPDTWriteArchiveChecksum(const char *szArchive);
/* The recovery directory under the system partition's root. */
#define UPDT_RECOVERY_DIR "/.varn/patch"
/* Copies the system patch files of the updater directory (the working
 * directory) with their checksum lines into the recovery directory of the
 * system partition, mounted at /tmpRoot for the step; 0 or -1. */
int UPDTBackupRecoverPatch(void);

/* ---- Pre-check, hooks, on-disk checks, upgrade-reason reset -------------- */

/* The pre-check for the user interface (-p, pre_check.cpp): the verdict
 * (can_continue "yes" or "no") and an HTML reason in UPDT_REASON_FILE, from
 * the package's texts in gszLanguage, found beside the program (gszArgv0).
 * 0 when the update may go ahead with nothing to tell; UPDT_PRECHECK_INFORM
 * when a reason was written or the check could not be made. */
#define UPDT_REASON_FILE "/tmp/customized_reason"
#define UPDT_STRINGS_FILE "%s/texts/%s/strings"
#define UPDT_PKG_ITEM_FORMAT "<li style=\"list-style-position: inside;\">%s</li>"
int UPDTPreCheck(void);
/* The pre-check's volume step: 1 when some internal volume has more than
 * twice llPackageExtractSize KiB available (or there is none but external
 * ones), 0 when the volumes count as full. Writes no text for the user. */
int CheckPackageSizeFullVolume(int64_t llPackageExtractSize);

/* The update hooks (-k pre, -k post, hooks.cpp). */
#define UPDT_HOOK_TYPE_HARD 2
typedef int (*UPDT_HOOK_ACTION)(void);
typedef struct {
    uint32_t version;        /* newest installed build it runs on; 0: every build */
    UPDT_HOOK_ACTION action; /* its result is the child's exit status; NULL ends a table */
    int type;                /* UPDT_HOOK_TYPE_HARD: a failing pre-update hook stops the run */
} UPDT_HOOK;
extern const UPDT_HOOK UPDT_PRE_HOOK_TABLE[];
extern const UPDT_HOOK UPDT_POST_HOOK_TABLE[];
/* 1: the pre-update table, else the post-update table, for the installed
 * build; 0, or the result of the first failing hard pre-update hook. */
int UPDTRunHooks(int blPre);
/* Walks one table for a build as UPDTRunHooks does (blPre 1: pre-update
 * rules). */
int UPDTRunHookTable(const UPDT_HOOK *pTable, int blPre, unsigned int build);
/* 0 when skipped for the build or succeeded, else the action's result;
 * -1 for a null hook. */
int UPDTHookExecute(const UPDT_HOOK *pHook, unsigned int build);
/* Runs *pAction in a forked child: its exit status (0-255), 128 + the
 * signal that ended it, or -1 when no child could be made. */
int UPDTHookFork(const UPDT_HOOK_ACTION *pAction);
/* The action of the one built-in hook: does nothing, succeeds. */
int UPDTHookNop(void);

/* -d (installer environment): may the package in gszVolumePath go over the
 * system on the disk? 0 (also for a disk without a valid system), 5, or the
 * code of the package record or of the version policy (7, 9, 10, 13). */
int UPDTOnDiskVersionCheck(void);
/* -a: the recovery copy under the mount point against its checksum list:
 * 0 or -1. */
int UPDTRecoverPatchCheck(const char *szRootMountPoint);

/* First step of the failure tail: on installed build 7135, removes
 * "kxo-upgrade" from the run layer's custom list of every package service;
 * elsewhere it only logs. Failures are logged and change nothing else. */
void UPDTResetUpgradeReason(void);

/* ---- MSys flash variant (msys_flash) -------------------------------------- */

/* Nothing in the update run calls these. A flash whose layout the device's
 * kernel sets at once: formatted into 967 units of 16 KiB, divided into
 * eight partitions (/dev/mtd0 ... /dev/mtd7 in flash order) by unit counts.
 * Used in this order: UPDTMSysInitPatchTables, UPDTMSysGetPartitionInfo,
 * UPDTMSysInitPatchInfo, UPDTBackupOldPartition, UPDTMSysDoPatch and, when
 * that fails, UPDTMSysRollBack with the flag the patch set. Images and
 * b@ckup are found in gszUpdaterDir. */
#define UPDT_MSYS_ERASE_BLOCK 16384
#define UPDT_MSYS_FLASH_UNITS 967
#define UPDT_MSYS_PART_COUNT 8

/* The device's own requests on /dev/mtd0 (type 'M', a 4-byte size encoded
 * whatever the argument): the format takes the unit count as the argument's
 * value, the partition request a pointer to eight int32 unit counts, the
 * layout request a pointer to eight pairs of uint32 (size, data length in
 * bytes), which it fills. */
#define VARN_MTD_IOC_MSYS_FORMAT 0x40044D18u
#define VARN_MTD_IOC_MSYS_PARTITION 0x40044D19u
#define VARN_MTD_IOC_MSYS_GET_LAYOUT 0x80044D1Au

/* The eight partitions in flash order (the fixed ones last) and their
 * devices. */
extern const UPDT_PATCH_INFO UPDT_MSYS_PATCH_TEMPLATE[UPDT_MSYS_PART_COUNT];
extern const UPDT_PART_DEV UPDT_MSYS_PART_DEV_TABLE[UPDT_PART_DEV_MAX];

/* gPatchInfo (eight entries) and gPartDevMap for the MSys flash. */
void UPDTMSysInitPatchTables(void);
/* The eight layout records from the device (names from gPatchInfo): 8, or -1. */
int UPDTMSysGetPartitionInfo(VARN_MTD_PART_INFO *pParts);
/* The table from the records and the images: 0, or -1 (also when the
 * images take more than 967 units, or the table has more entries than
 * records). */
int UPDTMSysInitPatchInfo(const VARN_MTD_PART_INFO *pParts, int nParts);
/* Formats the flash and divides it by the eight unit counts: 0, or -1. */
int UPDTMSysFormat(const int *pnUnits, int nCount);
/* Writes the marked partitions (all of them after a re-partitioning, from
 * image or backup); *pblRepartitioned becomes 1 once the flash is being
 * re-partitioned. 0, or -1. */
int UPDTMSysDoPatch(const VARN_MTD_PART_INFO *pParts, int nParts, int *pblRepartitioned);
/* Writes every partition back from b@ckup, re-partitioned to the records'
 * sizes first when blRepartitioned is 1. 0, or -1. */
int UPDTMSysRollBack(const VARN_MTD_PART_INFO *pParts, int nParts, int blRepartitioned);

/* ---- Reboot guard and next power-on (updater_reboot) --------------------- */

/* Nothing in the update run calls these. */

/* Sets the board controller to power the device on one (installer
 * environment, by the controller's clock) or two minutes from now, after
 * the controller daemon of /var/run/kelmd.pid has ended: 0, or -1. */
int UPDTSetNextPowerOn(void);
/* Moves the system's /sbin/reboot to /sbin/reboot.bak (never over an
 * existing backup) and puts the updater file of the working directory in
 * its place; on a normal system poweroff and halt become copies of the
 * system's reboot. A failure puts back what was changed. 0; -1 when a
 * rename or removal failed; the exit status of a failed copy. */
int UPDTReplaceRebootBinaries(void);
/* Puts the system's reboot back from /sbin/reboot.bak and, on a normal
 * system, poweroff and halt as links to it. 0; -1 without a backup or when
 * a rename or removal failed; the exit status of a failed link command. */
int UPDTRestoreRebootBinaries(void);
/* Invoked as "reboot": schedules the next power-on and powers off. 1 when
 * the program name is not "reboot"; 0 when powered off; -1 for a null
 * argument or when the device was neither powered off nor rebooted (no
 * schedule set, or the power-off failed). */
int UPDTRebootMain(const char *szArgv0);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_H */
