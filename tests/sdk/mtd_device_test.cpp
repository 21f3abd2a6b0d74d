// The SDK's MTD functions on the simulated device, at the fixed device paths
// the updater uses, in the order its flash patch goes: read the directory,
// move two partitions, erase, write and re-describe them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <syslog.h>
#include <unistd.h>

#include "kernel/flash_layout.h"
#include "kernel/journal.h"
#include "support/device_test.h"
#include "varnsdk.h"

namespace {

class MtdOnDevice : public sim::test::DeviceTest {};

// One erase block of the simulated flash; all sizes and offsets in these tests are multiples of
// it.
constexpr uint32_t kEb = simkernel::kDefaultEraseSize;

TEST_F(MtdOnDevice, DirectoryIsReadInTwoCallsFromMtd5)
{
    sim::Device dev;
    sim::RunResult r = dev.RunFunction([] {
        int cb = 0;
        // A call with no buffer and size 0 returns the record count (6) and puts the number of
        // bytes needed in cb.
        const int n = VARNMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &cb);
        EXPECT_EQ(n, 6);
        // The buffer is sized from cb, which gives one element per record.
        std::vector<VARN_MTD_PART_INFO> records(static_cast<size_t>(cb) / sizeof(VARN_MTD_PART_INFO));
        int cb2 = 0;
        EXPECT_EQ(VARNMTDGetPartitionInfo("/dev/mtd5", records.data(), cb, &cb2), n);
        EXPECT_STREQ(records.at(5).szName, "FIS Directory");
        mtd_info_user info;
        // 32 is the smallest size the info call accepts (the host test shows 31 refused).
        EXPECT_EQ(VARNMTDGetDeviceInfo("/dev/mtd5", &info, 32), 0);
        EXPECT_EQ(info.erasesize, kEb);
        return n;
    });
    EXPECT_EQ(r.exit_status, 6) << sim::test::Dump(r);
}

TEST_F(MtdOnDevice, GrowOnePartitionIntoItsNeighbour)
{
    sim::Device dev;
    const simkernel::FlashLayout layout = dev.options().kernel->layout;
    const simkernel::Partition zimage = *layout.Find("zImage");
    const simkernel::Partition rd = *layout.Find("rd.gz");
    // zImage grows by two erase blocks taken from the front of rd.gz: rd.gz's start moves up by
    // the same amount and its size shrinks by it, so the two windows touch without overlapping.
    const uint32_t z_size = zimage.size + 2 * kEb;
    const uint32_t rd_start = rd.start + 2 * kEb;
    const uint32_t rd_size = rd.size - 2 * kEb;
    // The data is 1000 bytes short of the grown window, so the window's last byte stays erased, as
    // checked after the run.
    const std::string data(z_size - 1000, 'Z');

    sim::RunResult r = dev.RunFunction([&] {
        // Both windows are resized first, so /dev/mtd1 already spans the new area when it is
        // unlocked, erased and written.
        ASSERT_EQ(VARNMTDModifyPartitionSize("/dev/mtd1", zimage.start, z_size), 0);
        ASSERT_EQ(VARNMTDModifyPartitionSize("/dev/mtd2", rd_start, rd_size), 0);
        ASSERT_EQ(VARNMTDUnlock("/dev/mtd1"), 0);
        ASSERT_EQ(VARNMTDErasePartitionRange("/dev/mtd1", 0, z_size), 0);
        int fd = open("/dev/mtd1", O_WRONLY);
        ASSERT_GE(fd, 0);
        for (size_t off = 0; off < data.size(); off += 16384) {
            // Writes go in 16384-byte chunks; the last chunk is the remainder.
            const size_t n = std::min<size_t>(16384, data.size() - off);
            ASSERT_EQ(write(fd, data.data() + off, n), static_cast<ssize_t>(n));
        }
        close(fd);
        VARN_FIS_ENTRY z{};
        // Copying at most size-1 bytes keeps the NUL from the zero-initialised entry.
        std::strncpy(z.szName, "zImage", sizeof z.szName - 1);
        z.ulFlashBase = zimage.start;
        z.ulSize = z_size;
        z.ulDataLength = static_cast<uint32_t>(data.size());
        ASSERT_EQ(VARNMTDModifyFISEntry("/dev/mtd5", &z), 0);
        VARN_FIS_ENTRY d{};
        std::strncpy(d.szName, "rd.gz", sizeof d.szName - 1);
        d.ulFlashBase = rd_start;
        d.ulSize = rd_size;
        // rd.gz only moves and shrinks; its data length is kept from the layout.
        d.ulDataLength = rd.data_length;
        ASSERT_EQ(VARNMTDModifyFISEntry("/dev/mtd5", &d), 0);
    });
    ASSERT_TRUE(r.ok()) << sim::test::Dump(r);

    // The flash image holds the new data where the grown zImage reaches.
    const std::vector<uint8_t> z = simkernel::ReadImage(dev.FlashImagePath(), zimage.start, z_size);
    EXPECT_EQ(std::string(z.begin(), z.begin() + static_cast<long>(data.size())), data);
    // 0xFF is the erased value, showing that nothing was written past the data.
    EXPECT_EQ(z.back(), 0xFF);
    const simkernel::FisDirectory fis = simkernel::ReadFisDirectory(dev.FlashImagePath(), layout);
    ASSERT_NE(fis.Find("zImage"), nullptr);
    EXPECT_EQ(fis.Find("zImage")->size, z_size);
    EXPECT_EQ(fis.Find("zImage")->data_length, data.size());
    EXPECT_EQ(fis.Find("rd.gz")->start, rd_start);
    // The /proc/mtd line for mtd1 must show the grown size and erase size in hex, together with
    // the name.
    EXPECT_NE(dev.ReadFile("/proc/mtd").find("mtd1: 00320000 00010000 \"zImage\"\n"), std::string::npos);
    const auto journal = dev.KernelJournal();
    // One resize and one FIS rewrite per partition, two of each.
    EXPECT_EQ(simkernel::Select(journal, "MODIFY_PART_SIZE").size(), 2u);
    EXPECT_EQ(simkernel::Select(journal, "MODIFY_FIS_ENTRY").size(), 2u);
    const auto writes = simkernel::Select(journal, "write", "zImage");
    ASSERT_EQ(writes.size(), 1u);
    // The journal holds a single write event for zImage whose length is the whole data size,
    // although the data went in 16384-byte chunks.
    EXPECT_EQ(writes[0].Num("length"), data.size());
}

}  // namespace

namespace {

// Returns true if any LOG_ERR line starts with prefix and contains rest; an empty rest matches any
// line, because find("") returns 0.
bool HasLine(const sim::RunResult &r, const std::string &prefix, const std::string &rest)
{
    for (const auto &l : r.syslog)
        if (l.text.rfind(prefix, 0) == 0 && l.text.find(rest) != std::string::npos && l.severity() == LOG_ERR)
            return true;
    return false;
}

TEST_F(MtdOnDevice, FailuresAreLoggedWithTheFunctionsName)
{
    sim::DeviceOptions opts;
    // This fault entry makes unlocking the "vendor" partition fail with EPERM.
    opts.Kernel().faults.push_back({simkernel::FaultOp::Unlock, "vendor", 1, 1, EPERM});
    sim::Device dev(opts);
    sim::RunResult r = dev.RunFunction([] {
        // A zero length is refused before any request and logged as a parameter error.
        EXPECT_EQ(VARNMTDErasePartitionRange("/dev/mtd1", 0, 0), -1);
        // A half-block offset passes the SDK's checks but the kernel refuses it, which gives the
        // errno 22 line.
        EXPECT_EQ(VARNMTDErasePartitionRange("/dev/mtd1", kEb / 2, kEb), -1);
        // The expected line for this refusal carries VARNMTDILock's name, not VARNMTDUnlock's.
        EXPECT_EQ(VARNMTDUnlock(nullptr), -1);
        EXPECT_EQ(VARNMTDUnlock("/dev/mtd3"), -1);
        EXPECT_EQ(VARNMTDErasePartition("/dev/mtd9"), -1);
        int cb = 0;
        EXPECT_EQ(VARNMTDGetPartitionInfo("/dev/mtd9", nullptr, 0, &cb), -1);
        // Offset 1 is not block-aligned, so the kernel answers EINVAL.
        EXPECT_EQ(VARNMTDModifyPartitionSize("/dev/mtd1", 1, kEb), -1);
        VARN_FIS_ENTRY e{};
        std::strncpy(e.szName, "initrd", sizeof e.szName - 1);
        // No record is named "initrd", and the expected line reports errno 2.
        EXPECT_EQ(VARNMTDModifyFISEntry("/dev/mtd5", &e), -1);
    });
    ASSERT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(HasLine(r, "VARNMTDErasePartitionRange(", "): parameter error")) << sim::test::Dump(r);
    EXPECT_TRUE(HasLine(r, "Could not erase MTD device: /dev/mtd1, errno = 22", "")) << sim::test::Dump(r);
    EXPECT_TRUE(HasLine(r, "VARNMTDILock(", "): parameter error")) << sim::test::Dump(r);
    EXPECT_TRUE(HasLine(r, "Could not lock/unlock MTD device: /dev/mtd3, errno = 1", "")) << sim::test::Dump(r);
    EXPECT_TRUE(HasLine(r, "VARNMTDErasePartition(", "): fail to open mtd device /dev/mtd9, errno = 2"))
        << sim::test::Dump(r);
    EXPECT_TRUE(HasLine(r, "VARNMTDGetPartitionInfo(", "): fail to open mtd device, errno = 2"))
        << sim::test::Dump(r);
    EXPECT_TRUE(HasLine(r, "Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 22", ""))
        << sim::test::Dump(r);
    EXPECT_TRUE(HasLine(r, "VARNMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl, errno = 2", ""))
        << sim::test::Dump(r);
}

}  // namespace
