// The SDK's MTD functions against the simulated device's kernel server: the
// FIS directory reader, device information, erase, lock, resize and the FIS
// entry rewrite. The journal shows which requests reached the device.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <mtd/mtd-user.h>

#include "flash_layout.h"
#include "sim/kernel_fixture.h"
#include "varnsdk.h"

using simkernel::FaultOp;

namespace {

constexpr uint32_t kEb = simkernel::kDefaultEraseSize;
// Size in bytes of one directory record, as an int for the size arguments.
constexpr int kRec = static_cast<int>(sizeof(VARN_MTD_PART_INFO));

}  // namespace

class MtdTest : public KernelFixture {
protected:
    // Device 5 holds the FIS directory.
    std::string Fis() const { return Dev(5); }
    const simkernel::Partition &Part(int i) const { return cfg_.layout.parts[static_cast<size_t>(i)]; }
    // Reads partition i's bytes straight from the image file, without going through the SDK.
    std::vector<uint8_t> Window(int i) const { return simkernel::ReadPartition(cfg_.image, Part(i)); }
};

TEST_F(MtdTest, PartitionInfoCountsThenCopiesTheRecords)
{
    StartKernel();
    // cb starts at -7 so the checks can tell whether the call wrote it.
    int cb = -7;
    ASSERT_EQ(VARNMTDGetPartitionInfo(Fis().c_str(), nullptr, 0, &cb), 6);
    ASSERT_EQ(cb, 6 * kRec);

    std::vector<VARN_MTD_PART_INFO> records(6);
    int cb2 = -7;
    ASSERT_EQ(VARNMTDGetPartitionInfo(Fis().c_str(), records.data(), cb, &cb2), 6);
    EXPECT_EQ(cb2, cb);
    // Whole records, exactly as on the flash.
    std::vector<uint8_t> dir = Window(5);
    // The records are copied byte for byte as they are stored in the directory partition.
    EXPECT_EQ(std::memcmp(records.data(), dir.data(), static_cast<size_t>(cb)), 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(records[i].szName, Part(i).name.c_str());
        EXPECT_EQ(records[i].ulFlashBase, Part(i).start);
        EXPECT_EQ(records[i].ulSize, Part(i).size);
        EXPECT_EQ(records[i].ulDataLength, Part(i).data_length);
    }
}

TEST_F(MtdTest, PartitionInfoWithOneByteTooFewCopiesAllButTheLast)
{
    StartKernel();
    std::vector<VARN_MTD_PART_INFO> records(6);
    std::memset(records.data(), 0xAB, records.size() * sizeof records[0]);
    int cb = -7;
    // One byte short of six records: five whole records are copied, the call fails, cb is left
    // alone, and the sixth record keeps its 0xAB fill.
    EXPECT_EQ(VARNMTDGetPartitionInfo(Fis().c_str(), records.data(), 6 * kRec - 1, &cb), -1);
    EXPECT_EQ(cb, -7);
    std::vector<uint8_t> dir = Window(5);
    EXPECT_EQ(std::memcmp(records.data(), dir.data(), 5 * kRec), 0);
    const auto *last = reinterpret_cast<const uint8_t *>(&records[5]);
    for (int i = 0; i < kRec; ++i)
        ASSERT_EQ(last[i], 0xAB) << i;
    // A buffer for one record only.
    EXPECT_EQ(VARNMTDGetPartitionInfo(Fis().c_str(), records.data(), kRec, &cb), -1);
    EXPECT_EQ(cb, -7);
}

TEST_F(MtdTest, PartitionInfoOfAnEmptyDirectory)
{
    simkernel::FlashImageOptions options;
    // An empty content leaves the partition erased, so its first record already ends the
    // directory.
    options.contents["FIS Directory"] = "";  // erased: the first record ends it
    StartKernel(options);
    int cb = -7;
    EXPECT_EQ(VARNMTDGetPartitionInfo(Fis().c_str(), nullptr, 0, &cb), 0);
    EXPECT_EQ(cb, 0);
    VARN_MTD_PART_INFO one;
    cb = -7;
    // A count of 0 succeeds even when a one-record buffer is given.
    EXPECT_EQ(VARNMTDGetPartitionInfo(Fis().c_str(), &one, kRec, &cb), 0);
    EXPECT_EQ(cb, 0);
}

TEST_F(MtdTest, PartitionInfoWithoutAnEndRecordFails)
{
    // The directory partition is full of records: the reads run into the
    // end of the device.
    std::vector<simkernel::FisRecord> records(kEb / kRec, simkernel::FisRecord{"x", 0, 0, kEb, 0, 0});
    simkernel::FlashImageOptions options;
    std::vector<uint8_t> dir = simkernel::MakeFisDirectory(records, kEb);
    options.contents["FIS Directory"] = std::string(dir.begin(), dir.end());
    StartKernel(options);
    int cb = -7;
    EXPECT_EQ(VARNMTDGetPartitionInfo(Fis().c_str(), nullptr, 0, &cb), -1);
    EXPECT_EQ(cb, -7);
    // Even room for one more record than exists does not help, because the reads still reach the
    // device's end.
    std::vector<VARN_MTD_PART_INFO> buf(records.size() + 1);
    EXPECT_EQ(VARNMTDGetPartitionInfo(Fis().c_str(), buf.data(), static_cast<int>(buf.size()) * kRec, &cb), -1);
    EXPECT_EQ(cb, -7);
}

TEST_F(MtdTest, PartitionInfoRefusesBadArguments)
{
    StartKernel();
    VARN_MTD_PART_INFO buf[2];
    int cb = -7;
    const std::string fis = Fis();
    EXPECT_EQ(VARNMTDGetPartitionInfo(nullptr, nullptr, 0, &cb), -1);
    EXPECT_EQ(VARNMTDGetPartitionInfo(fis.c_str(), nullptr, 0, nullptr), -1);
    // A null buffer with a nonzero size is refused, and so is a buffer with a zero or negative
    // size.
    EXPECT_EQ(VARNMTDGetPartitionInfo(fis.c_str(), nullptr, kRec, &cb), -1);  // no buffer, a size
    EXPECT_EQ(VARNMTDGetPartitionInfo(fis.c_str(), buf, 0, &cb), -1);        // a buffer, no size
    EXPECT_EQ(VARNMTDGetPartitionInfo(fis.c_str(), buf, -kRec, &cb), -1);
    // There is no mtd9, so the open fails; cb keeps -7 through every refusal.
    EXPECT_EQ(VARNMTDGetPartitionInfo((mnt_ + "/dev/mtd9").c_str(), nullptr, 0, &cb), -1);
    EXPECT_EQ(cb, -7);
}

TEST_F(MtdTest, DeviceInfoNeedsRoomForTheWholeRecord)
{
    StartKernel();
    const std::string dev = Dev(1);
    unsigned char buf[64];
    std::memset(buf, 0xAB, sizeof buf);
    auto *info = reinterpret_cast<mtd_info_user *>(buf);
    // 31 bytes is refused before the device is asked, which leaves the buffer untouched.
    EXPECT_EQ(VARNMTDGetDeviceInfo(dev.c_str(), info, 31), -1);
    EXPECT_EQ(buf[0], 0xAB);  // refused before anything was touched
    ASSERT_EQ(VARNMTDGetDeviceInfo(dev.c_str(), info, 32), 0);
    EXPECT_EQ(info->type, MTD_NORFLASH);
    EXPECT_EQ(info->size, Part(1).size);
    EXPECT_EQ(info->erasesize, kEb);
    // With size 32, the byte at offset 32 keeps its 0xAB fill.
    EXPECT_EQ(buf[32], 0xAB);  // nothing past the given size
    ASSERT_EQ(VARNMTDGetDeviceInfo(dev.c_str(), info, sizeof buf), 0);
    for (size_t i = 32; i < sizeof buf; ++i)
        ASSERT_EQ(buf[i], 0) << i;  // the whole given size is zero-filled

    EXPECT_EQ(VARNMTDGetDeviceInfo(nullptr, info, 32), -1);
    EXPECT_EQ(VARNMTDGetDeviceInfo(dev.c_str(), nullptr, 32), -1);
    EXPECT_EQ(VARNMTDGetDeviceInfo((mnt_ + "/dev/mtd9").c_str(), info, 32), -1);
    // Only the two successful calls send MEMGETINFO; the refused arguments and the missing device
    // send none.
    EXPECT_EQ(Events("MEMGETINFO").size(), 2u);
}

TEST_F(MtdTest, DeviceInfoReportsAFailedRequest)
{
    // The fault makes getting info for zImage fail with EIO; all four calls below depend on that
    // info.
    cfg_.faults = {{FaultOp::GetInfo, "zImage", 1, 0, EIO}};
    StartKernel();
    mtd_info_user info;
    EXPECT_EQ(VARNMTDGetDeviceInfo(Dev(1).c_str(), &info, sizeof info), -1);
    EXPECT_EQ(VARNMTDErasePartition(Dev(1).c_str()), -1);
    EXPECT_EQ(VARNMTDErasePartitionRange(Dev(1).c_str(), 0, kEb), -1);
    EXPECT_EQ(VARNMTDUnlock(Dev(1).c_str()), -1);
    // No erase or unlock follows a failed MEMGETINFO.
    EXPECT_TRUE(Events("MEMERASE").empty());
    EXPECT_TRUE(Events("MEMUNLOCK").empty());
}

TEST_F(MtdTest, ErasePartitionErasesTheWholeWindow)
{
    StartKernel();
    ASSERT_EQ(VARNMTDErasePartition(Dev(1).c_str()), 0);
    std::vector<uint8_t> z = Window(1);
    EXPECT_EQ(z, std::vector<uint8_t>(Part(1).size, 0xFF));
    auto erases = Events("MEMERASE");
    ASSERT_EQ(erases.size(), 1u);
    // A single erase covers the whole window, from offset 0 to the partition size.
    EXPECT_EQ(erases[0].Num("start"), 0u);
    EXPECT_EQ(erases[0].Num("length"), Part(1).size);
    // Its neighbours keep their data.
    EXPECT_NE(Window(2)[0], 0xFF);

    EXPECT_EQ(VARNMTDErasePartition(nullptr), -1);
    EXPECT_EQ(VARNMTDErasePartition((mnt_ + "/dev/mtd9").c_str()), -1);
}

TEST_F(MtdTest, ErasePartitionReportsALockedDevice)
{
    // A locked partition lets the erase reach the kernel, which answers EROFS; once it is
    // unlocked, the same erase succeeds.
    cfg_.locked = {"zImage"};
    StartKernel();
    EXPECT_EQ(VARNMTDErasePartition(Dev(1).c_str()), -1);
    EXPECT_EQ(Events("MEMERASE")[0].result(), "EROFS");
    ASSERT_EQ(VARNMTDUnlock(Dev(1).c_str()), 0);
    EXPECT_EQ(VARNMTDErasePartition(Dev(1).c_str()), 0);
}

TEST_F(MtdTest, EraseRangeMustLieInsideTheDevice)
{
    StartKernel();
    const uint32_t size = Part(1).size;
    struct Case {
        uint32_t offset;
        uint32_t length;
        int result;
        // The SDK refuses empty ranges and ranges not inside the device without sending a request;
        // alignment is left for the kernel to reject.
        bool requested;  // did a MEMERASE reach the device
    } cases[] = {
        {0, size, 0, true},
        {size - kEb, kEb, 0, true},  // ends exactly at the end
        {kEb, kEb, 0, true},
        {size, kEb, -1, false},      // starts at the end
        {0, 0, -1, false},
        {0, size + kEb, -1, false},  // longer than the device
        {kEb, size, -1, false},      // runs over the end
        {size - kEb, 2 * kEb, -1, false},
        {kEb / 2, kEb, -1, true},    // not aligned: the kernel refuses it
    };
    size_t requests = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(VARNMTDErasePartitionRange(Dev(1).c_str(), c.offset, c.length), c.result)
            << c.offset << "+" << c.length;
        // requests is the running count of expected MEMERASE events, so each case checks that the
        // journal grew by exactly its own request, if any.
        requests += c.requested ? 1 : 0;
        auto erases = Events("MEMERASE");
        ASSERT_EQ(erases.size(), requests) << c.offset << "+" << c.length;
        if (c.requested) {
            EXPECT_EQ(erases.back().Num("start"), c.offset);
            EXPECT_EQ(erases.back().Num("length"), c.length);
        }
    }
    // The last case is the unaligned one, so its event carries EINVAL.
    EXPECT_EQ(Events("MEMERASE").back().result(), "EINVAL");
    EXPECT_EQ(VARNMTDErasePartitionRange(nullptr, 0, kEb), -1);
}

TEST_F(MtdTest, EraseRangeEndDoesNotWrapPast32Bits)
{
    // A device of almost 4 GiB, held sparse: offset + length passes 2^32.
    cfg_.layout.flash_size = 0xF0000000u;
    cfg_.layout.parts = {{"big", 0, 0xF0000000u, 0}};
    simkernel::FlashImageOptions options;
    options.sparse = true;
    StartKernel(options);
    const std::string dev = Dev(0);
    EXPECT_EQ(VARNMTDErasePartitionRange(dev.c_str(), 0xE0000000u, 0x20010000u), -1);
    EXPECT_EQ(VARNMTDErasePartitionRange(dev.c_str(), 0xEFFF0000u, 0x10020000u), -1);
    EXPECT_TRUE(Events("MEMERASE").empty());
    // The last block itself is in range.
    EXPECT_EQ(VARNMTDErasePartitionRange(dev.c_str(), 0xEFFF0000u, 0x10000u), 0);
    EXPECT_EQ(Events("MEMERASE").size(), 1u);
}

TEST_F(MtdTest, LockOnlyForOneEveryOtherValueUnlocks)
{
    StartKernel();
    const std::string dev = Dev(2);
    const uint32_t size = Part(2).size;
    // Only the value 1 locks; 2 and 0 below both unlock.
    ASSERT_EQ(VARNMTDILock(dev.c_str(), 1), 0);
    EXPECT_EQ(VARNMTDErasePartitionRange(dev.c_str(), 0, kEb), -1);  // locked
    ASSERT_EQ(VARNMTDILock(dev.c_str(), 2), 0);
    EXPECT_EQ(VARNMTDErasePartitionRange(dev.c_str(), 0, kEb), 0);
    ASSERT_EQ(VARNMTDILock(dev.c_str(), 1), 0);
    ASSERT_EQ(VARNMTDILock(dev.c_str(), 0), 0);
    ASSERT_EQ(VARNMTDILock(dev.c_str(), 1), 0);
    ASSERT_EQ(VARNMTDUnlock(dev.c_str()), 0);
    EXPECT_EQ(VARNMTDErasePartitionRange(dev.c_str(), 0, kEb), 0);

    std::vector<std::string> seen;
    for (const auto &e : Journal()) {
        if (e.event == "MEMLOCK" || e.event == "MEMUNLOCK") {
            seen.push_back(e.event);
            EXPECT_EQ(e.Num("start"), 0u);
            // Each lock and unlock covers the whole device, from 0 to the partition size.
            EXPECT_EQ(e.Num("length"), size);  // the whole device
        }
    }
    // Five ILock calls with 1, 2, 1, 0, 1, then Unlock, give this alternating order of six events.
    EXPECT_EQ(seen, (std::vector<std::string>{"MEMLOCK", "MEMUNLOCK", "MEMLOCK", "MEMUNLOCK", "MEMLOCK",
                                              "MEMUNLOCK"}));
    EXPECT_EQ(VARNMTDILock(nullptr, 1), -1);
    EXPECT_EQ(VARNMTDUnlock(nullptr), -1);
    EXPECT_EQ(VARNMTDUnlock((mnt_ + "/dev/mtd9").c_str()), -1);
}

TEST_F(MtdTest, UnlockReportsARefusal)
{
    // The first unlock of the vendor partition fails with EPERM; as the second call shows, the
    // refusal does not repeat.
    cfg_.faults = {{FaultOp::Unlock, "vendor", 1, 1, EPERM}};
    StartKernel();
    EXPECT_EQ(VARNMTDUnlock(Dev(3).c_str()), -1);
    EXPECT_EQ(VARNMTDUnlock(Dev(3).c_str()), 0);
}

TEST_F(MtdTest, ModifyPartitionSizeMovesTheDevicesWindow)
{
    StartKernel();
    const std::string dev = Dev(2);
    // The start moves up two blocks and the size shrinks by two, so the window keeps its end.
    const uint32_t start = Part(2).start + 2 * kEb;
    const uint32_t size = Part(2).size - 2 * kEb;
    ASSERT_EQ(VARNMTDModifyPartitionSize(dev.c_str(), start, size), 0);
    mtd_info_user info;
    ASSERT_EQ(VARNMTDGetDeviceInfo(dev.c_str(), &info, sizeof info), 0);
    EXPECT_EQ(info.size, size);
    ASSERT_EQ(VARNMTDErasePartition(dev.c_str()), 0);
    // The erase covered the new window, not the old one.
    EXPECT_NE(simkernel::ReadImage(cfg_.image, Part(2).start, 1)[0], 0xFF);
    EXPECT_EQ(simkernel::ReadImage(cfg_.image, start, size), std::vector<uint8_t>(size, 0xFF));

    // An unaligned start reaches the kernel and is refused there.
    EXPECT_EQ(VARNMTDModifyPartitionSize(dev.c_str(), start + 1, size), -1);  // the kernel's EINVAL
    EXPECT_EQ(VARNMTDModifyPartitionSize(nullptr, start, size), -1);
    EXPECT_EQ(VARNMTDModifyPartitionSize((mnt_ + "/dev/mtd9").c_str(), start, size), -1);
    auto resizes = Events("MODIFY_PART_SIZE");
    // Only the success and the EINVAL reach the kernel; the null path and the missing device stop
    // before any request.
    ASSERT_EQ(resizes.size(), 2u);
    EXPECT_EQ(resizes[0].Num("start"), start);
    EXPECT_EQ(resizes[0].Num("size"), size);
    EXPECT_EQ(resizes[1].result(), "EINVAL");
}

TEST_F(MtdTest, ModifyFisEntryRewritesTheNamedRecord)
{
    StartKernel();
    VARN_FIS_ENTRY entry;
    // Zeroing keeps the name NUL-terminated and leaves unused fields zero.
    std::memset(&entry, 0, sizeof entry);
    std::strncpy(entry.szName, "zImage", sizeof entry.szName - 1);
    entry.ulFlashBase = Part(1).start;
    // The entry grows by one erase block, and its data length is set to a new value.
    entry.ulSize = Part(1).size + kEb;
    entry.ulDataLength = 0x2ABCDE;
    ASSERT_EQ(VARNMTDModifyFISEntry(Fis().c_str(), &entry), 0);

    // Read back the way the updater does.
    std::vector<VARN_MTD_PART_INFO> records(6);
    int cb = 0;
    ASSERT_EQ(VARNMTDGetPartitionInfo(Fis().c_str(), records.data(), 6 * kRec, &cb), 6);
    EXPECT_EQ(records[1].ulFlashBase, Part(1).start);
    EXPECT_EQ(records[1].ulSize, Part(1).size + kEb);
    EXPECT_EQ(records[1].ulDataLength, 0x2ABCDEu);
    // The neighbouring record is unchanged by the rewrite.
    EXPECT_EQ(records[2].ulSize, Part(2).size);

    std::strncpy(entry.szName, "initrd", sizeof entry.szName - 1);
    EXPECT_EQ(VARNMTDModifyFISEntry(Fis().c_str(), &entry), -1);
    EXPECT_EQ(Events("MODIFY_FIS_ENTRY").back().result(), "ENOENT");
    EXPECT_EQ(VARNMTDModifyFISEntry(nullptr, &entry), -1);
    EXPECT_EQ(VARNMTDModifyFISEntry(Fis().c_str(), nullptr), -1);
    EXPECT_EQ(VARNMTDModifyFISEntry((mnt_ + "/dev/mtd9").c_str(), &entry), -1);
    // Only the success and the ENOENT reached the kernel; the null arguments and the missing
    // device were stopped before a request.
    EXPECT_EQ(Events("MODIFY_FIS_ENTRY").size(), 2u);
}
