// Whether the system partition can hold the extracted system archive: the
// RAID device's size, or partition 1 of /dev/sda (counted at its resized
// size on the layout that allows resizing).
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";
constexpr char kRaidDevice[] = "/dev/md0";
constexpr char kSystemDisk[] = "/dev/sda";
constexpr uint64_t kResizableMinStart = 1333331;  // partition 3 must start after it
constexpr int64_t kResizableSectors[] = {273042, 530082};

// The RAID device's size in KiB, or -1.
int64_t RaidDeviceKib()
{
    const int fd = open(kRaidDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        UPDT_LOG("Failed to open [%s]", kRaidDevice);
        return -1;
    }
    uint64_t bytes = 0;
    const int ret = ioctl(fd, BLKGETSIZE64, &bytes);
    close(fd);
    if (ret != 0) {
        UPDT_LOG("Failed to ioctl get size [BLKGETSIZE64]");
        return -1;
    }
    return static_cast<int64_t>(bytes / 1024);
}

}  // namespace

extern "C" int UPDTIsSysPartitionResizable(int64_t llSectors)
{
    uint64_t start = 0;
    int id = 0;
    if (RCPartitionConfigs(3, kSystemDisk, &start, &id) < 0) {
        UPDT_LOG("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (start <= kResizableMinStart) {
        UPDT_LOG("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return 0;
    }
    for (const int64_t sectors : kResizableSectors) {
        if (llSectors == sectors)
            return 1;
    }
    return 0;
}

extern "C" int UPDTIsSysPartitionSufficient(int64_t llExtractSize)
{
    int64_t sizeKib;
    if (VLIBCConfSupportRaid()) {
        sizeKib = RaidDeviceKib();
        if (sizeKib < 0)
            return 0;
    } else {
        uint64_t start = 0;
        int id = 0;
        const int64_t sectors = RCPartitionConfigs(1, kSystemDisk, &start, &id);
        if (sectors < 0) {
            UPDT_LOG("RCPartitionConfigs(/dev/sda1) failed");
            return 0;
        }
        sizeKib = UPDTIsSysPartitionResizable(sectors) ? UPDT_SYS_PART_RESIZED_KB : sectors / 2;
    }

    // Sizes read from a package are not trusted to leave room for the
    // headroom: a size that would overflow can never fit.
    constexpr int64_t kMax = INT64_MAX - UPDT_SYS_PART_HEADROOM_KB;
    const int64_t needKib = llExtractSize > kMax ? INT64_MAX : llExtractSize + UPDT_SYS_PART_HEADROOM_KB;
    if (llExtractSize <= kMax && sizeKib > needKib - 1)
        return 1;
    UPDT_LOG("System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(sizeKib),
             static_cast<long long>(needKib));
    return 0;
}
