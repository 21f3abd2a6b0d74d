// The flash plan: the flash table built from the FIS records and the
// package's images, and the re-division of the flash when an image no
// longer fits its partition.
#include <strings.h>
#include <sys/stat.h>

#include <mtd/mtd-user.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "flash_internal.h"
#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";

constexpr const char *kFixedPartitions[] = {"vendor", "RedBoot Config", "FIS Directory"};

int32_t ClampInt32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int64_t BlocksFor(uint64_t bytes, uint32_t erase)
{
    return static_cast<int64_t>((bytes + erase - 1) / erase);
}

// The entry as the FIS record has it: not written; its blocks do not count.
void FillFromRecord(UPDT_PATCH_INFO &e, const VARN_MTD_PART_INFO &rec, uint32_t erase)
{
    e.size = rec.ulSize;
    e.datalen = rec.ulDataLength;
    e.start = rec.ulFlashBase;
    e.balance = ClampInt32(static_cast<int64_t>(e.size / erase) - BlocksFor(e.datalen, erase));
    e.adjust = 0;
    e.fneedupdate = 0;
}

bool IsBootLoaderEntry(const UPDT_PATCH_INFO &e)
{
    return e.file != nullptr && std::strcmp(e.file, UPDT_BOOTLOADER_FILE) == 0;
}

}  // namespace

extern "C" int UPDTIsFixedPartition(const char *szPart)
{
    if (szPart == nullptr)
        return 0;
    for (const char *name : kFixedPartitions)
        if (strcasecmp(szPart, name) == 0)
            return 1;
    return 0;
}

extern "C" int UPDTInitPatchInfo(const VARN_MTD_PART_INFO *pParts, int nParts)
{
    constexpr char fn[] = "UPDTInitPatchInfo";
    if (pParts == nullptr || nParts <= 0) {
        UPDT_LOG_FN(fn, "parameter error ");
        return -1;
    }
    const char *fisDev = SzUPDTGetDeviceByName(UPDT_FIS_DIRECTORY);
    mtd_info_user info {};
    if (fisDev == nullptr || VARNMTDGetDeviceInfo(fisDev, &info, sizeof info) != 0) {
        UPDT_LOG_FN(fn, "fail to get device info");
        return -1;
    }
    gEraseBlockSize = static_cast<int>(std::min<uint32_t>(info.erasesize, INT_MAX));
    if (gEraseBlockSize == 0) {
        UPDT_LOG_FN(fn, "gEraseBlockSize == 0");
        return -1;
    }
    const uint32_t erase = static_cast<uint32_t>(gEraseBlockSize);

    uint32_t ulAddrMtd7 = 0;
    uint32_t ulSizeMtd7 = 0;
    uint32_t ulAddrMtd0 = 0;
    for (int i = 0; i < nParts; ++i) {
        char name[sizeof pParts[i].szName + 1] = {};
        std::memcpy(name, pParts[i].szName, sizeof pParts[i].szName);
        if (strcasecmp(name, UPDT_FIS_DIRECTORY) == 0) {
            ulAddrMtd7 = pParts[i].ulFlashBase;
            ulSizeMtd7 = pParts[i].ulSize;
        } else if (strcasecmp(name, UPDT_BOOTLOADER_PART) == 0) {
            ulAddrMtd0 = pParts[i].ulFlashBase;
        }
    }
    if (ulSizeMtd7 == 0 || ulAddrMtd7 <= ulAddrMtd0) {
        UPDT_LOG_FN(fn, "ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", static_cast<unsigned long>(ulAddrMtd7),
                    static_cast<unsigned long>(ulAddrMtd0), static_cast<unsigned long>(ulSizeMtd7));
        UPDT_LOG_FN(fn, "flashsize == 0");
        return -1;
    }
    const uint32_t flashSize = ulAddrMtd7 + ulSizeMtd7 - ulAddrMtd0;
    if (flashSize == 0) {
        UPDT_LOG_FN(fn, "flashsize == 0");
        return -1;
    }
    UPDT_LOG_PLAIN("flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, erase);

    int64_t total = 0;
    for (int k = 0; k < gPatchInfoCount && k < UPDT_PATCH_INFO_MAX; ++k) {
        UPDT_PATCH_INFO &e = gPatchInfo[k];
        const int idx = GetIdxByName(e.part, pParts, nParts);
        if (idx < 0) {
            UPDT_LOG_FN(fn, "get idx of partition %d [%s] fail", k, e.part ? e.part : "");
            return -1;
        }
        const VARN_MTD_PART_INFO &rec = pParts[idx];
        int64_t nblock = 0;
        struct stat st {};
        if (e.file == nullptr || stat(e.file, &st) != 0) {
            UPDT_LOG_FN(fn, "file [%s] not included in the patch package ", e.file ? e.file : "");
            FillFromRecord(e, rec, erase);
        } else {
            e.datalen = static_cast<uint32_t>(st.st_size);
            if (IsBootLoaderEntry(e) && UPDTIsImageChanged(e.file, &e.datalen) <= 0) {
                UPDT_LOG_PLAIN("Skipping %s due to the checksum matches", e.file);
                FillFromRecord(e, rec, erase);
            } else {
                e.size = rec.ulSize;
                e.start = rec.ulFlashBase;
                nblock = BlocksFor(static_cast<uint64_t>(st.st_size), erase);
                e.balance = ClampInt32(static_cast<int64_t>(e.size / erase) - nblock);
                e.adjust = 0;
                e.fneedupdate = 1;
            }
        }
        UPDT_LOG_PLAIN("PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
                       "balance[%d] fneedupdate[%d]",
                       e.part, e.file ? e.file : "", e.start, static_cast<int>(e.size),
                       static_cast<unsigned long>(e.datalen), ClampInt32(nblock), e.balance, e.fneedupdate);
        total += nblock;
    }
    if (total > static_cast<int64_t>(flashSize / erase)) {
        UPDT_LOG_FN(fn, "the binary size exceeds flash size limit(total = %d)", ClampInt32(total));
        return -1;
    }
    return 0;
}

extern "C" int ErrUPDTAdjustPartitionSize(UPDT_PATCH_INFO *pTable, int nCount)
{
    constexpr char fn[] = "ErrUPDTAdjustPartitionSize";
    if (pTable == nullptr) {
        UPDT_LOG_FN(fn, "parameter error");
        return -1;
    }
    // Moving blocks: each entry short of blocks takes them one at a time
    // from the movable entry with the most to spare (the earlier one on a
    // tie). The boot loader never gives blocks away: an unchanged boot
    // loader would otherwise be rewritten only to make room.
    for (int i = 0; i < nCount; ++i) {
        while (pTable[i].balance < 0) {
            int donor = -1;
            for (int j = 0; j < nCount; ++j) {
                if (j == i || UPDTIsFixedPartition(pTable[j].part) || IsBootLoaderEntry(pTable[j]))
                    continue;
                if (donor < 0 || pTable[j].balance > pTable[donor].balance)
                    donor = j;
            }
            if (donor < 0 || pTable[donor].balance < 1) {
                UPDT_LOG_FN(fn, "negative balance");
                return -1;
            }
            --pTable[donor].adjust;
            --pTable[donor].balance;
            ++pTable[i].adjust;
            ++pTable[i].balance;
        }
    }

    // Shifting: every movable entry behind a moved block starts later or
    // earlier by the blocks moved before it. The fixed partitions lie behind
    // the movable ones, so the shift is back to 0 when the walk gets there.
    const int64_t erase = gEraseBlockSize;
    int64_t a = 0;
    for (int k = 0; k < UPDT_PATCH_INFO_MAX && pTable[k].part != nullptr; ++k) {
        UPDT_PATCH_INFO &e = pTable[k];
        if (UPDTIsFixedPartition(e.part))
            continue;
        if (a == 0 && e.adjust == 0)
            continue;
        e.fneedupdate = 1;
        e.start = static_cast<uint32_t>(static_cast<int64_t>(e.start) + erase * a);
        a += e.adjust;
        e.size = static_cast<uint32_t>(static_cast<int64_t>(e.size) + erase * e.adjust);
    }
    return 0;
}
