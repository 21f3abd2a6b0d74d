// The MSys flash variant: a flash whose whole layout the device's kernel
// sets at once (formatted into 16 KiB units, divided into eight partitions
// by unit counts, /dev/mtd0 to /dev/mtd7 in order). Its layout is read from
// the device, partitions are found by position, images are written with dd,
// and a failed patch is rolled back from b@ckup, re-partitioned first when
// the patch had re-partitioned the flash.
//
// The flash programs like NOR: a write only clears bits. Each partition is
// therefore erased before dd writes it, in the patch as in the roll-back.
// A partition written from its backup after a re-partitioning gets only as
// much of it as its new size holds: the backup is the whole old partition,
// erased tail included, and a partition that gave units away is smaller.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "flash_internal.h"
#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";
constexpr char kMtd0[] = "/dev/mtd0";

static_assert(VARN_MTD_IOC_MSYS_FORMAT == _IOW('M', 0x18, int32_t));
static_assert(VARN_MTD_IOC_MSYS_PARTITION == _IOW('M', 0x19, int32_t));
static_assert(VARN_MTD_IOC_MSYS_GET_LAYOUT == _IOR('M', 0x1A, int32_t));

std::string RecordName(const VARN_MTD_PART_INFO &rec)
{
    return std::string(rec.szName, strnlen(rec.szName, sizeof rec.szName));
}

std::string InUpdaterDir(const char *file)
{
    return std::string(gszUpdaterDir) + "/" + file;
}

std::string BackupFile(const VARN_MTD_PART_INFO &rec)
{
    return std::string(gszUpdaterDir) + "/" + UPDT_MTD_BACKUP_DIR + "/" + UPDT_MTD_BACKUP_PREFIX +
           RecordName(rec);
}

bool FileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int32_t UnitsOf(uint32_t bytes)
{
    const auto unit = static_cast<uint32_t>(gEraseBlockSize);
    return static_cast<int32_t>((bytes + unit - 1) / unit);
}

std::string MtdDevice(int index)
{
    return "/dev/mtd" + std::to_string(index);
}

// The table's entries each need their own record; more entries than
// records would read past the caller's array.
bool TableFitsRecords(int nParts)
{
    return gPatchInfoCount <= nParts && gPatchInfoCount <= UPDT_PATCH_INFO_MAX;
}

// Erases partition j and writes it from src with dd (at most `units`
// blocks when that is not 0); false on failure (logged under fn).
bool WritePartition(const char *fn, int j, const std::string &src, bool log_as_command, uint32_t units = 0)
{
    const std::string dev = MtdDevice(j);
    if (VARNMTDErasePartition(dev.c_str()) != 0) {
        UPDT_LOG_NAME(fn, "VARNMTDErasePartition() fail");
        return false;
    }
    std::string dd = "/bin/dd if=" + updt::ShellQuoted(src) + " of=" + updt::ShellQuoted(dev) + " bs=16384";
    if (units != 0)
        dd += " count=" + std::to_string(units);
    if (log_as_command)
        UPDT_LOG_FN(fn, "command=[%s]", dd.c_str());
    else
        UPDT_LOG_PLAIN("szCmd=[%s]", dd.c_str());
    return UPDTExecute(dd.c_str()) == 0;
}

}  // namespace

extern "C" {

// Beyond the six partitions of the FIS flash, a recovery kernel and
// ramdisk; the fixed partitions come last, as the re-division needs.
const UPDT_PATCH_INFO UPDT_MSYS_PATCH_TEMPLATE[UPDT_MSYS_PART_COUNT] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"zImage.rcv", "zImage.rcv", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz.rcv", "rd.bin.rcv", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

const UPDT_PART_DEV UPDT_MSYS_PART_DEV_TABLE[UPDT_PART_DEV_MAX] = {
    {"RedBoot", "/dev/mtd0"},        {"zImage", "/dev/mtd1"},         {"rd.gz", "/dev/mtd2"},
    {"zImage.rcv", "/dev/mtd3"},     {"rd.gz.rcv", "/dev/mtd4"},      {"vendor", "/dev/mtd5"},
    {"RedBoot Config", "/dev/mtd6"}, {"FIS Directory", "/dev/mtd7"},  {nullptr, nullptr},
};

void UPDTMSysInitPatchTables(void)
{
    std::fill(std::begin(gPatchInfo), std::end(gPatchInfo), UPDT_PATCH_INFO{});
    std::copy(std::begin(UPDT_MSYS_PATCH_TEMPLATE), std::end(UPDT_MSYS_PATCH_TEMPLATE), gPatchInfo);
    gPatchInfoCount = UPDT_MSYS_PART_COUNT;
    std::copy(std::begin(UPDT_MSYS_PART_DEV_TABLE), std::end(UPDT_MSYS_PART_DEV_TABLE), gPartDevMap);
    gszDevMtdPartition[0] = '\0';
}

int UPDTMSysGetPartitionInfo(VARN_MTD_PART_INFO *pParts)
{
    constexpr char fn[] = "UPDTMSysGetPartitionInfo";
    if (pParts == nullptr) {
        UPDT_LOG_FN(fn, "parameter error");
        return -1;
    }
    uint32_t pairs[UPDT_MSYS_PART_COUNT][2] = {};
    vlibc::UniqueFd fd(open(kMtd0, O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDT_LOG_FN(fn, "fail to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    if (ioctl(fd.get(), VARN_MTD_IOC_MSYS_GET_LAYOUT, pairs) < 0) {
        UPDT_LOG_FN(fn, "fail to get partition information, errno = %d", errno);
        return -1;
    }
    uint32_t start = 0;
    for (int i = 0; i < UPDT_MSYS_PART_COUNT; ++i) {
        VARN_MTD_PART_INFO &rec = pParts[i];
        std::memset(&rec, 0, sizeof rec);
        if (gPatchInfo[i].part != nullptr)
            std::strncpy(rec.szName, gPatchInfo[i].part, sizeof rec.szName - 1);
        rec.ulFlashBase = start;
        rec.ulSize = pairs[i][0];
        rec.ulDataLength = pairs[i][1];
        start += pairs[i][0];
    }
    return UPDT_MSYS_PART_COUNT;
}

int UPDTMSysInitPatchInfo(const VARN_MTD_PART_INFO *pParts, int nParts)
{
    constexpr char fn[] = "UPDTMSysInitPatchInfo";
    if (pParts == nullptr || nParts <= 0 || !TableFitsRecords(nParts)) {
        UPDT_LOG_FN(fn, "parameter error ");
        return -1;
    }
    gEraseBlockSize = UPDT_MSYS_ERASE_BLOCK;
    UPDT_LOG_PLAIN("Available flash units = %d blocks, eraseblock = %d bytes", UPDT_MSYS_FLASH_UNITS,
                   UPDT_MSYS_ERASE_BLOCK);
    if (gPatchInfoCount <= 0)
        return 0;
    int total = 0;
    for (int k = 0; k < gPatchInfoCount; ++k) {
        UPDT_PATCH_INFO &e = gPatchInfo[k];
        const VARN_MTD_PART_INFO &rec = pParts[k];
        struct stat st;
        if (e.file == nullptr || stat(InUpdaterDir(e.file).c_str(), &st) != 0) {
            UPDT_LOG_FN(fn, "file [%s] not included in the patch package ", e.file ? e.file : "");
            e.size = rec.ulSize;
            e.datalen = rec.ulDataLength;
            e.fneedupdate = 0;
        } else {
            e.datalen = static_cast<uint32_t>(st.st_size);
            e.size = rec.ulSize;
            e.fneedupdate = 1;
        }
        const int nblock = UnitsOf(e.datalen);
        e.balance = static_cast<int32_t>(e.size / UPDT_MSYS_ERASE_BLOCK) - nblock;
        e.start = rec.ulFlashBase;
        e.adjust = 0;
        UPDT_LOG_PLAIN("PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] "
                       "nblock[%d] balance[%d] fneedupdate[%d]",
                       e.part ? e.part : "", e.file ? e.file : "", e.start, static_cast<int>(e.size),
                       static_cast<unsigned long>(e.datalen), nblock, e.balance, e.fneedupdate);
        total += nblock;  // written or not, every partition takes its units
    }
    if (total > UPDT_MSYS_FLASH_UNITS) {
        UPDT_LOG_FN(fn, "the binary size exceeds flash size limit(total = %d blocks)", total);
        return -1;
    }
    return 0;
}

int UPDTMSysFormat(const int *pnUnits, int nCount)
{
    constexpr char fn[] = "UPDTMSysFormat";
    if (pnUnits == nullptr || nCount != UPDT_MSYS_PART_COUNT) {
        UPDT_LOG_FN(fn, "parameter error");
        return -1;
    }
    vlibc::UniqueFd fd(open(kMtd0, O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDT_LOG_FN(fn, "failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    // The unit count goes as the argument's value itself.
    if (ioctl(fd.get(), VARN_MTD_IOC_MSYS_FORMAT, static_cast<unsigned long>(UPDT_MSYS_FLASH_UNITS)) < 0) {
        UPDT_LOG_FN(fn, "failed to format, errno = %d", errno);
        return -1;
    }
    if (ioctl(fd.get(), VARN_MTD_IOC_MSYS_PARTITION, pnUnits) < 0) {
        UPDT_LOG_FN(fn, "failed to partition, errno = %d", errno);
        return -1;
    }
    return 0;
}

int UPDTMSysDoPatch(const VARN_MTD_PART_INFO *pParts, int nParts, int *pblRepartitioned)
{
    constexpr char fn[] = "UPDTMSysDoPatch";
    if (pParts == nullptr || nParts <= 0 || pblRepartitioned == nullptr || !TableFitsRecords(nParts)) {
        UPDT_LOG_FN(fn, "parameter error ");
        return -1;
    }
    if (gPatchInfoCount <= 0)
        return 0;
    const bool negative = std::any_of(gPatchInfo, gPatchInfo + gPatchInfoCount,
                                      [](const UPDT_PATCH_INFO &e) { return e.balance < 0; });
    if (negative) {
        UPDT_LOG_FN(fn, "NEED RE-PARTITION!!");
        if (gblGroupUpdate == 1) {
            // No backup exists in a group update: every partition needs its image.
            for (int k = 0; k < gPatchInfoCount; ++k) {
                if (gPatchInfo[k].file == nullptr || !FileExists(InUpdaterDir(gPatchInfo[k].file))) {
                    UPDT_LOG_FN(fn, "failed to update. [%s] does not exist",
                                gPatchInfo[k].file ? gPatchInfo[k].file : "");
                    return -1;
                }
            }
        }
        if (gEraseBlockSize <= 0 || ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount) != 0) {
            UPDT_LOG_FN(fn, "fail to resize");
            return -1;
        }
        int units[UPDT_MSYS_PART_COUNT];
        for (int i = 0; i < UPDT_MSYS_PART_COUNT; ++i)
            units[i] = UnitsOf(gPatchInfo[i].size);
        // Set before the format: a format that fails half-way has already
        // changed the flash, and only a roll-back that re-partitions can put
        // it back.
        *pblRepartitioned = 1;
        if (UPDTMSysFormat(units, UPDT_MSYS_PART_COUNT) != 0) {
            UPDT_LOG_FN(fn, "fail to resize");
            return -1;
        }
    }
    int progress = 65;
    for (int j = 0; j < gPatchInfoCount; ++j, progress += 5) {
        const UPDT_PATCH_INFO &e = gPatchInfo[j];
        if (*pblRepartitioned == 0 && e.fneedupdate == 0) {
            UPDT_LOG_NAME(fn, "skip updating [%s]", e.part ? e.part : "");
            continue;
        }
        std::string src = e.file ? InUpdaterDir(e.file) : std::string();
        uint32_t units = 0;
        if (src.empty() || !FileExists(src)) {
            src = BackupFile(pParts[j]);
            units = static_cast<uint32_t>(UnitsOf(e.size));
        }
        if (!WritePartition(fn, j, src, false, units))
            return -1;
        UPDTSetProgress(UPDT_STAGE_PATCH, progress);
        UPDT_LOG_NAME(fn, "Finish updating [%s]", e.part ? e.part : "");
    }
    return 0;
}

int UPDTMSysRollBack(const VARN_MTD_PART_INFO *pParts, int nParts, int blRepartitioned)
{
    constexpr char fn[] = "UPDTMSysRollBack";
    if (pParts == nullptr || nParts <= 0 || !TableFitsRecords(nParts) ||
        (blRepartitioned == 1 && (nParts < UPDT_MSYS_PART_COUNT || gEraseBlockSize <= 0))) {
        UPDT_LOG_FN(fn, "parameter error ");
        return -1;
    }
    if (blRepartitioned == 1) {
        int units[UPDT_MSYS_PART_COUNT];
        for (int i = 0; i < UPDT_MSYS_PART_COUNT; ++i)
            units[i] = UnitsOf(pParts[i].ulSize);
        if (UPDTMSysFormat(units, UPDT_MSYS_PART_COUNT) != 0) {
            UPDT_LOG_FN(fn, "fail to resize");
            return -1;
        }
    }
    for (int j = 0; j < gPatchInfoCount; ++j) {
        if (!WritePartition(fn, j, BackupFile(pParts[j]), true))
            return -1;
        UPDTSetProgress(UPDT_STAGE_PATCH, 65 + 5 * j);
        UPDT_LOG_NAME(fn, "Finish updating [%s]", gPatchInfo[j].part ? gPatchInfo[j].part : "");
    }
    return 0;
}

}  // extern "C"
