// Carrying out the flash plan: every partition backed up into b@ckup and
// the backup read back against the partition, the marked partitions
// unlocked, erased, written and verified in up to three attempts and
// re-described in the FIS directory, and on a later failure written back
// from the backup, verified, with their old FIS records.
#include <mtd/mtd-user.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "flash_internal.h"
#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";

std::string RecordName(const VARN_MTD_PART_INFO &rec)
{
    return std::string(rec.szName, strnlen(rec.szName, sizeof rec.szName));
}

std::string BackupDir()
{
    return std::string(gszUpdaterDir) + "/" + UPDT_MTD_BACKUP_DIR;
}

std::string BackupFile(const std::string &name)
{
    return BackupDir() + "/" + UPDT_MTD_BACKUP_PREFIX + name;
}

VARN_FIS_ENTRY FisEntry(const char *name, uint32_t start, uint32_t size, uint32_t datalen)
{
    VARN_FIS_ENTRY entry;
    std::memset(&entry, 0, sizeof entry);
    std::strncpy(entry.szName, name, sizeof entry.szName - 1);
    entry.ulFlashBase = start;
    entry.ulSize = size;
    entry.ulDataLength = datalen;
    return entry;
}

// Size of a backup file, or -1.
int64_t FileSize(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

// A backup is restored over the flash after a failure, so it must hold what
// the partition holds: the whole device, read back right after it was
// taken. A read that went wrong while it was taken is found here, not after
// it was written over the flash.
bool BackupMatches(const char *dev, const std::string &backup)
{
    constexpr char fn[] = "UPDTBackupOldPartition";
    mtd_info_user info {};
    const int64_t size = FileSize(backup);
    if (VARNMTDGetDeviceInfo(dev, &info, sizeof info) != 0 || size != static_cast<int64_t>(info.size) ||
        UPDTVerifyFile(backup.c_str(), dev, size, UPDT_VERIFY_BLOCK) != 0) {
        UPDT_LOG_FN(fn, "backup [%s] does not match [%s]", backup.c_str(), dev);
        return false;
    }
    return true;
}

// 60 to 100 while writing. Nothing to write at all reads as done.
void WriteProgress()
{
    uint64_t value = 100;
    if (gullTotalWork != 0)
        value = 60 + (40 * gullDoneWork) / gullTotalWork;
    UPDTSetProgress(UPDT_STAGE_PATCH, static_cast<int>(std::min<uint64_t>(value, 100)));
}

// One erase pass over the whole device: 512 KiB requests, then the rest in
// erase blocks. A failed request is only logged; the write and the
// verification decide the attempt. False: the attempt failed.
bool ErasePass(const char *dev, uint32_t size, uint32_t erase)
{
    constexpr char fn[] = "UPDTDoPatch";
    const uint32_t rest = size % UPDT_ERASE_STEP;
    if (rest % erase != 0) {
        UPDT_LOG_NAME(fn, "VARNMTDErasePartition() fail, Erase MTD rest of size fail !!");
        return false;
    }
    uint64_t covered = 0;
    auto request = [&](uint32_t off, uint32_t len) {
        if (VARNMTDErasePartitionRange(dev, off, len) != 0)
            UPDT_LOG_NAME(fn, "VARNMTDErasePartitionRange() %d - %d fail", static_cast<int>(off),
                          static_cast<int>(off + len));
        covered += len;
        gullDoneWork += 5ull * len;
        WriteProgress();
    };
    uint32_t off = 0;
    for (; off < size - rest; off += UPDT_ERASE_STEP)
        request(off, UPDT_ERASE_STEP);
    for (; off < size; off += erase)
        request(off, erase);
    if (covered != size) {
        UPDT_LOG_NAME(fn, "VARNMTDErasePartition() fail");
        return false;
    }
    gullErasedWork += 5ull * size;
    return true;
}

// The bytes of the entries written before entry k: two units per byte
// (write and read-back) on top of the erase work done so far.
uint64_t WorkBefore(int k)
{
    uint64_t bytes = 0;
    for (int i = 0; i < k; ++i)
        if (gPatchInfo[i].fneedupdate == 1)
            bytes += gPatchInfo[i].datalen;
    return gullErasedWork + 2 * bytes;
}

enum class Attempt { Done, Retry, GiveUp };

Attempt TryWrite(const UPDT_PATCH_INFO &e, const char *dev, int t)
{
    constexpr char fn[] = "UPDTDoPatch";
    gullDoneWork = WorkBefore(static_cast<int>(&e - gPatchInfo));
    WriteProgress();
    if (VARNMTDUnlock(dev) != 0) {
        UPDT_LOG_NAME(fn, "unlock [%s] fail", dev);
        return Attempt::Retry;
    }
    UPDT_LOG_SRC_FN(fn, "Try to Erase MTD Partition(%s), [%zd/%d]...", dev, static_cast<ssize_t>(t),
                    UPDT_PATCH_TRIES);
    mtd_info_user info {};
    // An erase size of 0 cannot divide the device into requests.
    if (VARNMTDGetDeviceInfo(dev, &info, sizeof info) != 0 || info.erasesize == 0) {
        UPDT_LOG_PLAIN("Failed to get information of the device [%s]!!\n", dev);
        return Attempt::GiveUp;
    }
    if (info.erasesize > UPDT_ERASE_STEP) {
        UPDT_LOG_SRC_FN(fn, "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
        return Attempt::GiveUp;
    }
    if (!ErasePass(dev, info.size, info.erasesize))
        return Attempt::Retry;

    const std::string src = std::string(gszUpdaterDir) + "/" + e.file;
    UPDT_LOG_SRC_FN(fn, "Try to Write MTD Partition(%s), [%zd/%d]...", dev, static_cast<ssize_t>(t),
                    UPDT_PATCH_TRIES);
    if (UPDTCopyFile(src.c_str(), dev, e.datalen, UPDT_WRITE_BLOCK) != 0)
        return Attempt::Retry;
    UPDT_LOG_SRC_FN(fn, "Try to Verify MTD Partition(%s), [%zd/%d]...", dev, static_cast<ssize_t>(t),
                    UPDT_PATCH_TRIES);
    if (UPDTVerifyFile(src.c_str(), dev, e.datalen, UPDT_VERIFY_BLOCK) != 0)
        return Attempt::Retry;
    return Attempt::Done;
}

}  // namespace

extern "C" {

uint64_t gullTotalWork = 0;
uint64_t gullErasedWork = 0;
uint64_t gullDoneWork = 0;

int UPDTBackupOldPartition(const VARN_MTD_PART_INFO *pParts, int nParts)
{
    constexpr char fn[] = "UPDTBackupOldPartition";
    if (pParts == nullptr || nParts <= 0) {
        UPDT_LOG_FN(fn, "parameter error ");
        return -1;
    }
    const std::string dir = updt::ShellQuoted(BackupDir());
    const std::string cmd = "/bin/rm -rf " + dir + "; /bin/mkdir -p " + dir;
    UPDT_LOG_PLAIN("szCmd=[%s]", cmd.c_str());
    if (UPDTExecute(cmd.c_str()) < 0)
        return -1;
    for (int i = 0; i < nParts; ++i) {
        const std::string name = RecordName(pParts[i]);
        const char *dev = SzUPDTGetDeviceByName(name.c_str());
        if (dev == nullptr) {
            UPDT_LOG_FN(fn, "fail to get device path");
            return -1;
        }
        const std::string dd = "/bin/dd if=" + updt::ShellQuoted(dev) + " of=" +
                               updt::ShellQuoted(BackupFile(name)) + " bs=16384";
        UPDT_LOG_FN(fn, "command=[%s]", dd.c_str());
        if (UPDTExecute(dd.c_str()) < 0 || !BackupMatches(dev, BackupFile(name)))
            return -1;
        UPDTSetProgress(UPDT_STAGE_PATCH, 30 + 5 * std::min(i, 100));
    }
    return 0;
}

int UPDTDoPatch(const VARN_MTD_PART_INFO *pParts, int nParts)
{
    constexpr char fn[] = "UPDTDoPatch";
    if (pParts == nullptr || nParts <= 0) {
        UPDT_LOG_FN(fn, "parameter error ");
        return -1;
    }
    const int count = std::clamp(gPatchInfoCount, 0, UPDT_PATCH_INFO_MAX);
    bool resize = false;
    for (int k = 0; k < count; ++k)
        resize = resize || gPatchInfo[k].balance < 0;
    if (resize) {
        UPDT_LOG_FN(fn, "NEED RESIZE THE PARTITION");
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, count) != 0) {
            UPDT_LOG_FN(fn, "fail to resize");
            return -1;
        }
    }

    uint64_t bytes = 0;
    for (int k = 0; k < count; ++k)
        if (gPatchInfo[k].fneedupdate == 1)
            bytes += gPatchInfo[k].datalen;
    gullTotalWork = static_cast<uint64_t>(UPDT_WORK_FACTOR * static_cast<double>(gullTotalWork + bytes));

    for (int k = 0; k < count; ++k) {
        const UPDT_PATCH_INFO &e = gPatchInfo[k];
        if (e.fneedupdate == 0) {
            UPDT_LOG_NAME(fn, "skip updating [%s]", e.part);
            continue;
        }
        const char *dev = SzUPDTGetDeviceByName(e.part);
        if (dev == nullptr) {
            UPDT_LOG_FN(fn, "fail to get device path");
            return -1;
        }
        if (VARNMTDModifyPartitionSize(dev, e.start, e.size) != 0) {
            UPDT_LOG_NAME(fn, "VARNMTDModifyPartitionSize() fail");
            return -1;
        }
        int t = 0;
        Attempt result = Attempt::Retry;
        for (; t < UPDT_PATCH_TRIES; ++t) {
            result = TryWrite(e, dev, t);
            if (result != Attempt::Retry)
                break;
        }
        if (result != Attempt::Done) {
            UPDT_LOG_SRC_FN(fn, "Try to Update [%s] %zd counts failed ...", dev, static_cast<ssize_t>(t));
            return -1;
        }
        const VARN_FIS_ENTRY entry = FisEntry(e.part, e.start, e.size, e.datalen);
        if (VARNMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
            UPDT_LOG_NAME(fn, "VARNMTDModifyFISEntry() fail");
            return -1;
        }
        UPDT_LOG_NAME(fn, "Finish updating [%s]", e.part);
    }
    return 0;
}

int UPDTRollBack(const VARN_MTD_PART_INFO *pParts, int nParts)
{
    constexpr char fn[] = "UPDTRollBack";
    if (pParts == nullptr || nParts <= 0) {
        UPDT_LOG_FN(fn, "parameter error ");
        return -1;
    }
    // Every marked entry is attempted: one that cannot be restored must not
    // leave the ones after it with the new layout over the old one.
    bool failed = false;
    const int count = std::clamp(gPatchInfoCount, 0, UPDT_PATCH_INFO_MAX);
    for (int k = 0; k < count; ++k) {
        const UPDT_PATCH_INFO &e = gPatchInfo[k];
        if (e.fneedupdate == 0) {
            UPDT_LOG_NAME(fn, "skip recoverying [%s]", e.part);
            continue;
        }
        const int idx = GetIdxByName(e.part, pParts, nParts);
        if (idx < 0) {
            UPDT_LOG_FN(fn, "get idx of partition %d [%s] fail", k, e.part);
            failed = true;
            continue;
        }
        const VARN_MTD_PART_INFO &rec = pParts[idx];
        const char *dev = SzUPDTGetDeviceByName(e.part);
        if (dev == nullptr) {
            UPDT_LOG_FN(fn, "fail to get device path");
            failed = true;
            continue;
        }
        if (VARNMTDModifyPartitionSize(dev, rec.ulFlashBase, rec.ulSize) != 0) {
            UPDT_LOG_NAME(fn, "VARNMTDModifyPartitionSize() fail");
            failed = true;
            continue;
        }
        if (VARNMTDUnlock(dev) != 0) {
            UPDT_LOG_NAME(fn, "unlock [%s] fail", dev);
            failed = true;
            continue;
        }
        UPDT_LOG_SRC_FN(fn, "VARNMTDErasePartition(%s)...", dev);
        if (VARNMTDErasePartition(dev) != 0) {
            UPDT_LOG_NAME(fn, "VARNMTDErasePartition() fail");
            failed = true;
            continue;
        }
        const std::string name = RecordName(rec);
        const std::string dd = "/bin/dd if=" + updt::ShellQuoted(BackupFile(name)) + " of=" +
                               updt::ShellQuoted(dev) + " bs=131072";
        UPDT_LOG_FN(fn, "command=[%s]", dd.c_str());
        if (UPDTExecute(dd.c_str()) < 0) {
            failed = true;
            continue;
        }
        // A restore that does not read back as its backup is no restore; the
        // old record still describes the old layout, so it goes back too.
        const std::string backup = BackupFile(name);
        if (UPDTVerifyFile(backup.c_str(), dev, FileSize(backup), UPDT_VERIFY_BLOCK) != 0) {
            UPDT_LOG_NAME(fn, "UPDTVerifyFile() [%s] fail", dev);
            failed = true;
        }
        const VARN_FIS_ENTRY entry = FisEntry(name.c_str(), rec.ulFlashBase, rec.ulSize, rec.ulDataLength);
        if (VARNMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
            UPDT_LOG_NAME(fn, "VARNMTDModifyFISEntry() fail");
            failed = true;
            continue;
        }
    }
    return failed ? -1 : 0;
}

}  // extern "C"
