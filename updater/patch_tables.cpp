// The patch entries' templates, the partition-to-device tables, the working
// tables and the two name lookups every flash step uses.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "flash_internal.h"
#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
}

extern "C" {

// Copied into gPatchInfo on a USB boot, or into gEmmcPatchInfo when eMMC boot is supported; every
// numeric field starts at 0 until UPDTInitPatchInfo fills the entries in gPatchInfo.
const UPDT_PATCH_INFO UPDT_BOOT_PATCH_TEMPLATE[UPDT_BOOT_PATCH_COUNT] = {
    {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 0, 0},
    {"indexdb.txz", "indexdb.txz", 0, 0, 0, 0, 0, 0, 0},
    {"varnhdpack_img.txz", "varnhdpack_img.txz", 0, 0, 0, 0, 0, 0, 0},
};

// In flash order: the fixed partitions come behind the movable ones.
const UPDT_PATCH_INFO UPDT_MTD_PATCH_TEMPLATE[UPDT_MTD_PATCH_COUNT] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

const UPDT_PATCH_INFO UPDT_UBOOT_PATCH_TEMPLATE = {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1};

// Here "RedBoot Config" is /dev/mtd1, not /dev/mtd4 as in the MTD table. The null row ends the
// walk in SzUPDTGetDeviceByName.
const UPDT_PART_DEV UPDT_BOOT_PART_DEV_TABLE[3] = {
    {"RedBoot", "/dev/mtd0"},
    {"RedBoot Config", "/dev/mtd1"},
    {nullptr, nullptr},
};

// The partition names match the part names of UPDT_MTD_PATCH_TEMPLATE, so
// SzUPDTGetDeviceByName(e.part) finds a device for each entry.
const UPDT_PART_DEV UPDT_MTD_PART_DEV_TABLE[UPDT_PART_DEV_MAX] = {
    {"RedBoot", "/dev/mtd0"},
    {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"},
    {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

// UPDTDoPatch and UPDTRollBack bound their walks of gPatchInfo by gPatchInfoCount, clamped to
// UPDT_PATCH_INFO_MAX.
UPDT_PATCH_INFO gPatchInfo[UPDT_PATCH_INFO_MAX] = {};
int gPatchInfoCount = 0;
UPDT_PATCH_INFO gEmmcPatchInfo[UPDT_PATCH_INFO_MAX] = {};
int gEmmcPatchInfoCount = 0;
UPDT_PART_DEV gPartDevMap[UPDT_PART_DEV_MAX] = {};
// Set only on the MTD path. UPDTDoPatch and UPDTRollBack pass it to VARNMTDModifyFISEntry.
char gszDevMtdPartition[32] = "";
// Stays 0 until UPDTInitPatchInfo reads the FIS Directory device. ErrUPDTAdjustPartitionSize
// multiplies block counts by it.
int gEraseBlockSize = 0;

void UPDTInitPatchTables(int blUsbBoot)
{
    // A USB boot returns before gszDevMtdPartition is written, so it keeps whatever it held
    // before.
    if (blUsbBoot) {
        std::copy(std::begin(UPDT_BOOT_PATCH_TEMPLATE), std::end(UPDT_BOOT_PATCH_TEMPLATE), gPatchInfo);
        gPatchInfoCount = UPDT_BOOT_PATCH_COUNT;
        UPDT_LOG("The VarnBoot partitions exist.");
        std::copy(std::begin(UPDT_BOOT_PART_DEV_TABLE), std::end(UPDT_BOOT_PART_DEV_TABLE), gPartDevMap);
        return;
    }
    // The eMMC entries go to their own table; the MTD tables below are still loaded.
    if (gblSupportEmmcBoot) {
        std::copy(std::begin(UPDT_BOOT_PATCH_TEMPLATE), std::end(UPDT_BOOT_PATCH_TEMPLATE), gEmmcPatchInfo);
        gEmmcPatchInfoCount = UPDT_BOOT_PATCH_COUNT;
        UPDT_LOG("The Emmc exist.");
    }
    // A UPDT_FIS_DEVICE longer than 31 characters is cut short to fit the buffer with its NUL.
    std::snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", UPDT_FIS_DEVICE);
    std::copy(std::begin(UPDT_MTD_PATCH_TEMPLATE), std::end(UPDT_MTD_PATCH_TEMPLATE), gPatchInfo);
    gPatchInfoCount = UPDT_MTD_PATCH_COUNT;
    std::copy(std::begin(UPDT_MTD_PART_DEV_TABLE), std::end(UPDT_MTD_PART_DEV_TABLE), gPartDevMap);
    UPDT_LOG("This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

// Names compare without case, and the first match wins. A null result is the failure every caller
// checks.
const char *SzUPDTGetDeviceByName(const char *szName)
{
    if (szName == nullptr) {
        UPDT_LOG_FN("SzUPDTGetDeviceByName", "parameter error");
        return nullptr;
    }
    // The map always ends with its terminator; the bound only guards a map
    // that was never set up.
    for (size_t i = 0; i < UPDT_PART_DEV_MAX && gPartDevMap[i].szPartition != nullptr; ++i) {
        if (strcasecmp(gPartDevMap[i].szPartition, szName) == 0)
            return gPartDevMap[i].szMtdDev;
    }
    UPDT_LOG_FN("SzUPDTGetDeviceByName", "unknown partition name [%s]", szName);
    return nullptr;
}

// Returns the first record whose name matches without case; for example, "fis directory" finds a
// record named "FIS Directory". When nParts is 0 or less, nothing is found and the result is -1.
int GetIdxByName(const char *szName, const VARN_MTD_PART_INFO *pParts, int nParts)
{
    if (szName == nullptr || pParts == nullptr) {
        UPDT_LOG_FN("GetIdxByName", "parameter error");
        return -1;
    }
    for (int i = 0; i < nParts; ++i) {
        // A record's name field need not hold a NUL within its 16 bytes.
        char name[sizeof pParts[i].szName + 1] = {};
        std::memcpy(name, pParts[i].szName, sizeof pParts[i].szName);
        if (strcasecmp(name, szName) == 0)
            return i;
    }
    UPDT_LOG_FN("GetIdxByName", "unknown partition name [%s]", szName);
    return -1;
}

}  // extern "C"
