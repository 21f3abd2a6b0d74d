// Reads the flash's FIS directory: whole 256-byte records up to the erased
// one that ends it, either only counted or copied into the caller's buffer.
#include <climits>
#include <cstring>

#include <fcntl.h>

#include "mtd_internal.h"
#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "mtd_get_partition_info";
constexpr int kRecordSize = static_cast<int>(sizeof(VARN_MTD_PART_INFO));
// The byte count goes back in an int: no directory may hold more records.
constexpr int kMaxRecords = INT_MAX / kRecordSize;
}  // namespace

extern "C" int VARNMTDGetPartitionInfo(const char *szDev, VARN_MTD_PART_INFO *pBuf, int cbBuf, int *pcbOut)
{
    const bool counting = pBuf == nullptr && cbBuf == 0;
    if (szDev == nullptr || pcbOut == nullptr || !(counting || (pBuf != nullptr && cbBuf > 0))) {
        VARN_MTD_LOG("parameter error");
        return -1;
    }
    varnsdk::MtdFd fd(open(szDev, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        VARN_MTD_LOG("fail to open mtd device, errno = %d", errno);
        return -1;
    }
    int count = 0;
    for (;;) {
        VARN_MTD_PART_INFO record;
        std::memset(&record, 0, sizeof record);
        if (VLIBCProcRead(fd.get(), &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
            VARN_MTD_LOG("failed to read from %s(errno = %d)", szDev, errno);
            return -1;
        }
        if (static_cast<unsigned char>(record.szName[0]) == 0xFF)
            break;
        if (count == kMaxRecords) {
            VARN_MTD_LOG("not enough memory");
            return -1;
        }
        ++count;
        if (counting)
            continue;
        if (count > cbBuf / kRecordSize) {
            VARN_MTD_LOG("not enough memory");
            return -1;
        }
        std::memcpy(&pBuf[count - 1], &record, sizeof record);
    }
    *pcbOut = count * kRecordSize;
    return count;
}
