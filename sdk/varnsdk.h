/*
 * System SDK library: the public interface.
 *
 * C-compatible on purpose: every name here is callable from C. Each section
 * below belongs to one family of source files; keep new declarations inside
 * their family's section.
 */
#ifndef VARNSDK_H
#define VARNSDK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "vlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Boot-partition lock and mount (boot/) ------------------------------- */

/*
 * The boot lock serialises the users of the USB boot device's boot
 * partition: a System V semaphore (one per set, 1 = free, every operation
 * undone by the kernel when its process ends) and, on a system booted from
 * that device, the kernel's install reference count. A process releases
 * only what it took itself.
 */
#define VARN_BOOT_SEM_KEY 0x18567539
#define SZF_SYS_INSTALL_FLAG "/proc/sys/kernel/varn_install_flag"
#define VARN_BOOT_DEVICE "/dev/varnboot2"
#define VARN_BOOT_MOUNT_DIR "/tmp/bootmnt"
#define VARN_BOOT_EFI_DEVICE "/dev/varnboot1"
#define VARN_BOOT_EFI_MOUNT_DIR "/boot/efi"

/* Takes the boot lock and mounts /dev/varnboot2 at /tmp/bootmnt: 0, or -1
 * with the lock not held. */
int VARNBootPartitionMount(void);
/* Unmounts /tmp/bootmnt and releases the boot lock; always 0. */
int VARNBootPartitionUmount(void);
/* blMount 1: lock and mount szBootDev (NULL: /dev/varnboot2) at
 * /tmp/bootmnt (0 or -1); otherwise unmount and release (0). */
int VARNBootDeviceMountSet(const char *szBootDev, int blMount);
/* The same for /dev/varnboot1 at /boot/efi, under the same lock. */
int VARNBootEfiMountSet(int blMount);
/* Mounts without the lock: ext2, then vfat; 0 or -1. */
int VARNBootDeviceMount(const char *szBootDev, const char *szMountDir);
/* 1 when the lock is now held by this process, else 0. */
int VARNBootLockAcquire(void);
/* 1, or 0 when lowering the install flag failed. */
int VARNBootLockRelease(void);
/* 1 with the semaphore set's id (created with the value 1 when new), or 0. */
int VARNBootSemGet(int *pSemId);
/* Raises the semaphore by one: 1, or 0. */
int VARNBootSemSignal(void);

/* ---- MTD flash partitions (mtd_*) ----------------------------------------- */

/*
 * The flash's partition directory is RedBoot's FIS directory: 256-byte
 * records from the start of its own partition ("FIS Directory"), ended by the
 * first record whose first byte is 0xFF. Integers are little-endian.
 */
typedef struct {
    char szName[16];        /* NUL-terminated; first byte 0xFF ends the directory */
    uint32_t ulFlashBase;   /* partition start, bytes from the start of the flash */
    uint32_t ulUnused1;
    uint32_t ulSize;        /* partition size in bytes */
    uint32_t ulUnused2;
    uint32_t ulDataLength;  /* bytes of image data held in the partition */
    uint8_t rgbUnused[220];
} VARN_MTD_PART_INFO;

/* Argument of VARN_MTD_IOC_MODIFY_FIS_ENTRY: the numbers without the gaps of
 * the directory record. */
typedef struct {
    char szName[16];        /* at most 15 characters, NUL-terminated */
    uint32_t ulFlashBase;
    uint32_t ulSize;
    uint32_t ulDataLength;
} VARN_FIS_ENTRY;

/* Argument of VARN_MTD_IOC_MODIFY_PART_SIZE. */
typedef struct {
    uint32_t ulStart;
    uint32_t ulSize;
} VARN_MTD_PART_SIZE;

#ifdef __cplusplus
static_assert(sizeof(VARN_MTD_PART_INFO) == 256, "an FIS directory record is 256 bytes");
static_assert(sizeof(VARN_FIS_ENTRY) == 28, "the FIS entry request carries 28 bytes");
static_assert(sizeof(VARN_MTD_PART_SIZE) == 8, "the resize request carries 8 bytes");
#else
_Static_assert(sizeof(VARN_MTD_PART_INFO) == 256, "an FIS directory record is 256 bytes");
_Static_assert(sizeof(VARN_FIS_ENTRY) == 28, "the FIS entry request carries 28 bytes");
_Static_assert(sizeof(VARN_MTD_PART_SIZE) == 8, "the resize request carries 8 bytes");
#endif

/* The device kernel's own MTD requests: write, type 'M', numbers 0x16 and
 * 0x17, with the sizes of their records encoded. */
#define VARN_MTD_IOC_MODIFY_PART_SIZE 0x40084D16u
#define VARN_MTD_IOC_MODIFY_FIS_ENTRY 0x401C4D17u

/* The Linux record filled by MEMGETINFO (<mtd/mtd-user.h>). */
struct mtd_info_user;

int VARNMTDGetPartitionInfo(const char *szDev, VARN_MTD_PART_INFO *pBuf, int cbBuf, int *pcbOut);
int VARNMTDGetDeviceInfo(const char *szDev, struct mtd_info_user *pInfo, unsigned int cbInfo);
int VARNMTDErasePartition(const char *szDev);
int VARNMTDErasePartitionRange(const char *szDev, unsigned int ulOffset, unsigned int ulLength);
int VARNMTDILock(const char *szDev, int blLock);
int VARNMTDUnlock(const char *szDev);
int VARNMTDModifyPartitionSize(const char *szDev, unsigned int ulStart, unsigned int ulSize);
int VARNMTDModifyFISEntry(const char *szDev, const VARN_FIS_ENTRY *pEntry);

/* ---- Disk queries (disk/) ------------------------------------------------- */

/* The block device of the system partition: "/dev/md0" on RAID models,
 * else "/dev/sda1"; cut to cbDevPath bytes. 0, or -1 on a bad argument. */
int VARNDiskSysDevicePathGet(char *szDevPath, int cbDevPath);
/* Start sector (*pStart), type id (*pId) and size in sectors (the result)
 * of partition partNo of szDisk ("/dev/sda" or "sda"), as the system's
 * sfdisk reports them; -1 on any failure, the out-arguments untouched. */
int64_t RCPartitionConfigs(int partNo, const char *szDisk, uint64_t *pStart, int *pId);

/* ---- Board controller (external/) ----------------------------------------- */

/*
 * The board controller, reached through its driver's node "/dev/varnbios"
 * or, on models whose varninfo.conf sets supportuart2="yes", through the
 * serial line "/dev/ttyS1" (9600 baud, 8N1, raw). Records are laid out with
 * fixed-width fields so that they are the same on 32- and 64-bit systems.
 */
#define VARN_BIOS_DEVICE "/dev/varnbios"
#define VARN_UART2_DEVICE "/dev/ttyS1"

/* Argument of VARN_BIOS_IOC_HW_COMMAND. */
#define VARN_HW_COMMAND_DATA_MAX 128
typedef struct {
    int32_t nHWCode;   /* command code */
    int32_t cbData;    /* payload length as the caller gave it */
    char szData[VARN_HW_COMMAND_DATA_MAX]; /* at most 127 bytes, then NULs */
} VARN_HW_COMMAND;

/* One power-on time: minute (0-59), hour (0-23), weekday mask (bit i =
 * weekday i, 127 = every day). */
typedef struct {
    uint8_t ucMinute;
    uint8_t ucHour;
    uint8_t ucWeekdays;
} VARN_POWER_ON_TIME;

/* The power-on schedule, the argument of VARN_BIOS_IOC_AUTO_POWER_ON. */
#define VARN_POWER_ON_TIME_MAX 100
typedef struct {
    int32_t nCount;    /* entries in use, at most 100 */
    int32_t blEnabled; /* 0: the schedule is off */
    VARN_POWER_ON_TIME rgTime[VARN_POWER_ON_TIME_MAX];
} VARN_AUTO_POWER_ON;

#ifdef __cplusplus
static_assert(sizeof(VARN_HW_COMMAND) == 136, "the hardware command record is 136 bytes");
static_assert(sizeof(VARN_POWER_ON_TIME) == 3, "a power-on time is 3 bytes");
static_assert(sizeof(VARN_AUTO_POWER_ON) == 308, "the power-on schedule record is 308 bytes");
#else
_Static_assert(sizeof(VARN_HW_COMMAND) == 136, "the hardware command record is 136 bytes");
_Static_assert(sizeof(VARN_POWER_ON_TIME) == 3, "a power-on time is 3 bytes");
_Static_assert(sizeof(VARN_AUTO_POWER_ON) == 308, "the power-on schedule record is 308 bytes");
#endif

/* The driver's own requests: read-write, type 'K', with the sizes of their
 * records encoded (the clock read fills 7 bytes: seconds, minutes, hours,
 * then four bytes nobody reads). */
#define VARN_BIOS_IOC_HW_COMMAND 0xC0884B01u
#define VARN_BIOS_IOC_AUTO_POWER_ON 0xC1344B13u
#define VARN_BIOS_IOC_TIME_GET 0xC0074B05u
#define VARN_BIOS_TIME_SIZE 7

/* Command codes sent after a schedule was set: on, off. */
#define VARN_HW_CODE_SCHEDULE_ON 0x5700
#define VARN_HW_CODE_SCHEDULE_OFF 0x5701

/* Entry [d + i]: the mask bit that weekday bit i becomes when a time moves
 * by d - 1 days (d = 0: the day before, 1: the same day, 2: the day after). */
extern const int32_t VARN_WEEKDAY_SHIFT_TABLE[9];

/* A read-write descriptor of "/dev/varnbios", or -1. */
int VARNBiosOpen(void);
/* Sends one command by serial line or driver: 0 on success, -1 on failure
 * (also for a negative length, recorded as VLIBC_ERR_BAD_PARAMETER), or the
 * driver request's result. The serial way sends the command's characters
 * only, never the payload. */
int VARNHWCommandSend(int nHWCode, int cbData, const char *pData);
/* 9600 baud, 8N1, receiver on, modem lines ignored, no line discipline:
 * 0, or -1 for a negative descriptor. */
int VARNUartLineSetup(int fd);
/* Sets the power-on schedule, given in local time; the controller receives
 * UTC. 0 or -1; a NULL record, a count outside 0-100 and, for a schedule
 * that is on, a time outside 00:00-23:59 are refused with
 * VLIBC_ERR_BAD_PARAMETER before the device is opened. */
int VARNExternalAutoPowerOnHwSet(VARN_AUTO_POWER_ON *pSchedule);

/* ---- File-system information (fs_info_*, fs_path_enum, ...) --------------- */

enum { FS_STATUS_RW = 1, FS_STATUS_RO = 2 };

/* nFSType of an FS_INFO; 12, 15, 16 and 17 are never produced. */
typedef enum {
    FS_TYPE_FAT = 0,
    FS_TYPE_EXT3 = 1,
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_ZFS = 4,
    FS_TYPE_NTFS = 5,
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18
} FS_TYPE;

/* One mounted file system; allocated by FSInfoGetAll, freed with FSInfoFree. */
typedef struct {
    char szMountPath[256];  /* the directory as the caller listed it */
    char szDevice[256];     /* the mount source */
    uint64_t ullAvail; /* bytes available to unprivileged users */
    uint64_t ullTotal; /* bytes in the file system */
    int nStatus;            /* FS_STATUS_RW or FS_STATUS_RO */
    int nFSType;            /* FS_TYPE */
    uint64_t ullFreeInodes;
    uint64_t ullTotalInodes;
} FS_INFO;

/* Keeps mounts whose options begin with "rw" / "ro"; 0 keeps any. */
enum { VARN_FS_PATH_RW = 1, VARN_FS_PATH_RO = 2 };

typedef struct {
    const char *szPrefix; /* NULL or "" keeps every directory */
    int nFlags;           /* VARN_FS_PATH_* bits */
} VARN_FS_PATH_FILTER;

/* Records for the listed mount directories, one slot per item (NULL when
 * nothing of a known type is mounted there): the count of records, or -1
 * with *prgpFSInfo NULL. The caller frees each record and then the array. */
int FSInfoGetAll(VLIBC_LIST *pList, FS_INFO ***prgpFSInfo);
/* 1 with the record, 0 with NULL, or -1 (then *ppFSInfo is untouched). */
int FSInfoGet(const char *szPath, FS_INFO **ppFSInfo);
void FSInfoFree(FS_INFO *pFSInfo);
/* Appends the mount directories that pass the filter (NULL: all); 0 or -1. */
int VARNFSPathEnum(const VARN_FS_PATH_FILTER *pFilter, VLIBC_LIST **ppList);
/* Bytes available to unprivileged users on the file system of szPath;
 * 0 when it cannot be measured. */
uint64_t VARNFSGetFSAvailSize(const char *szPath);

/* ---- Volume paths (volume_path_parse) ------------------------------------- */

/* Volume kinds (bit values). */
enum {
    VARN_VOL_TYPE_VOLUME = 1,   /* /volumeN and its snapshots */
    VARN_VOL_TYPE_VOLUMEX = 2,  /* /volumeXN */
    VARN_VOL_TYPE_USB = 4,      /* /volumeUSBN */
    VARN_VOL_TYPE_SATA = 8,     /* /volumeSATAN, /volumeSATA/satashare */
    VARN_VOL_TYPE_GLUSTER = 64  /* /volumeGlusterN */
};

typedef struct {
    int nNumber; /* the number after the prefix, 0 without digits */
    int nType;   /* VARN_VOL_TYPE_* */
} VARN_VOLUME_PATH_INFO;

typedef struct {
    char szRootPath[128];
    int nType;
} VARN_VOLUME_ROOT_INFO;

/* 1 with the record filled, 0 for a path outside the family (record
 * untouched), -1 on a NULL argument. */
int VARNVolumePathParse(const char *szPath, VARN_VOLUME_PATH_INFO *pInfo);
/* 0 with the root of the volume, snapshot or share that holds szPath; -1. */
int VARNVolumeRootPathParse(const char *szPath, VARN_VOLUME_ROOT_INFO *pInfo);

/* ---- Directory trees (fs_mkdir_p) ----------------------------------------- */

/* Creates szPath and every missing directory above it. blReplace: a
 * non-directory in the way is removed and replaced. uid/gid: owner of the
 * directories made (-1: the effective id; both -1: not set). mode: exact
 * mode of the directories made (-1: 0777 under the umask). *ppFailPos (when
 * not NULL) points into szPath at the end of the component where the walk
 * stopped (on success: of the last one). 0, or -1 with the last-error
 * record and errno set. */
int VARNFSMkdirP(const char *szPath, char **ppFailPos, int blReplace, uid_t uid, gid_t gid, int mode);

/* ---- Service configuration files, lists and definitions (servicecfg_*) --- */

/*
 * Every service has a JSON definition, /usr/varn/etc/varnservice.d/NAME.cfg,
 * with two layers over it, each replacing the top-level members it holds:
 * the override layer /usr/varn/etc/varnservice.override/NAME.cfg and the run
 * layer /run/varnservice/service/NAME.cfg. JSON values are json-c objects; a
 * function that returns one hands the caller one reference
 * (json_object_put releases it).
 */
struct json_object;

/* Layers, by number. */
#define VARN_SERVICECFG_LAYER_DEFAULT 0  /* the definition */
#define VARN_SERVICECFG_LAYER_OVERRIDE 1
#define VARN_SERVICECFG_LAYER_RUN 2

/* One member that a definition is checked for: szKey in the top-level
 * object szParent (NULL: at the top level), of json-c type jsonType
 * (4 object, 5 array, 6 string); blOptional: it may be missing. A present
 * member must have its type, and an array at least one element. */
typedef struct {
    const char *szKey;
    const char *szParent;
    int jsonType;
    int blOptional;
} VARN_SERVICECFG_KEY_RULE;

/* The rules in the order they are checked, ended by a row whose key is NULL. */
extern const VARN_SERVICECFG_KEY_RULE VARN_SERVICECFG_KEY_TABLE[];

/* 0 when the definition file is readable JSON that passes every rule;
 * -1 with the last-error record set. */
int VARNServiceCfgValidate(const char *szPath);
/* Appends the paths of the valid definitions and moves each invalid one
 * into /usr/varn/etc/varnservice.d/error; 0 or -1. */
int VARNServiceCfgEnum(VLIBC_LIST **ppList);
/* Appends the names of the services with a valid definition (moving the
 * invalid ones as above); 0 or -1. */
int VARNServiceEnum(VLIBC_LIST **ppList);

/* The layer's file of a service, cut to cbPath bytes; 0 or -1. */
int VARNServiceCfgConfigPathGet(int layer, const char *szServ, char *szPath, int cbPath);
/* One layer as a JSON object: the definition validated (NULL when missing
 * or invalid), the other layers an empty object when missing or not JSON
 * (a layer file holding JSON other than an object is removed: NULL). */
struct json_object *VARNServiceCfgRootObjectGetByType(const char *szServ, int layer);
/* Copies every top-level member of pSrc into pDst, replacing those of the
 * same name (shallow: the values are shared). */
void VARNServiceCfgObjectMerge(struct json_object *pSrc, struct json_object *pDst);
/* The configuration in force: the three layers merged; NULL on failure. */
struct json_object *VARNServiceCfgRootObjectGet(const char *szServ);
/* Writes pObj as szPath (mode 0644) through a temporary file and rename,
 * making the directory when missing; 0 or -1. */
int VARNServiceCfgObjectWrite(const char *szPath, struct json_object *pObj);
/* Writes pObj as the service's file of the layer; 0 or -1. */
int VARNServiceCfgRootObjectSet(const char *szServ, struct json_object *pObj, int layer);
/* The string value of a top-level key of the configuration in force, cut to
 * cbBuf bytes: 1; 0 when the key is absent or null; -1 on failure. */
int VARNServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf);
/* 1 when the configuration in force has "is_package" "yes", else 0. */
int VARNServiceIsPackage(const char *szService);

/* The lists of a configuration, one type bit each. */
#define VARN_SERVICECFG_VOLUME 0x1u
#define VARN_SERVICECFG_SHARE 0x2u
#define VARN_SERVICECFG_UPSTART 0x4u
#define VARN_SERVICECFG_SYSV 0x8u
#define VARN_SERVICECFG_REQUIRED_SERVICE 0x10u
#define VARN_SERVICECFG_CONFLICT_SERVICE 0x20u
#define VARN_SERVICECFG_FIREWALL_SECTION 0x40u
#define VARN_SERVICECFG_CUSTOM 0x80u
#define VARN_SERVICECFG_REQUEST_SERVICE 0x100u

/* Where a list lives: the array szKey in the top-level object szParent
 * (NULL: at the top level), written to layer nLayer. */
typedef struct {
    uint32_t nInfoType;
    const char *szKey;
    const char *szParent;
    int nLayer;
} VARN_SERVICECFG_INFO;

/* The lists in table order, ended by a row of zeros. */
extern const VARN_SERVICECFG_INFO VARN_SERVICECFG_INFO_TABLE[];
const VARN_SERVICECFG_INFO *VARNServiceCfgConfigInfoTableGet(void);
/* Appends the strings of pObj's array szKey that the list does not hold:
 * the list's item count, 0 when there is no such array, -1. */
int VARNServiceCfgListGetFromArray(struct json_object *pObj, const char *szKey, VLIBC_LIST **ppList);
/* Appends the strings of the list of type nType in the configuration in
 * force; 0 or -1. */
int VARNServiceCfgConfigInfoGet(const char *szServ, uint32_t nType, VLIBC_LIST **ppList);
/* Replaces the list of type nType in its layer's file by pList's strings
 * (NULL or empty: removes it); 0 or -1. */
int VARNServiceCfgConfigInfoSet(const char *szServ, uint32_t nType, const VLIBC_LIST *pList);

/* ---- USB boot query (manutil/) -------------------------------------------- */

#define SZF_SYS_HAS_DYN_MODULE "/proc/sys/kernel/varn_dyn_module"

int VARNManutilIsUsbBoot(void);

#ifdef __cplusplus
}
#endif

#endif /* VARNSDK_H */
