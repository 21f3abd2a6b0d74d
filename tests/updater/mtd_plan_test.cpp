// The flash plan built from the FIS records and the package's images, inside
// a flash device (the erase size comes from /dev/mtd5, the boot-loader test
// reads /dev/mtd0). The images are sparse files: only their sizes count,
// except the boot loader's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/flash_layout.h"
#include "support/device_test.h"
#include "updater.h"

namespace {

// Each test runs its checks inside sim::Device through RunFunction, so the updater's globals and
// syslog lines belong to that device run and are read back from the RunResult afterwards.
class MtdPlan : public sim::test::DeviceTest {};

// 65536 bytes; every size, block count and balance in the wanted tables below is counted in these
// blocks, and the first test checks that the updater read the same erase size.
constexpr uint32_t kEb = 64 * 1024;
constexpr char kDir[] = "/volume1/upd@te";

// Zeroing first leaves every field the test does not set at zero, and copying at most sizeof
// szName - 1 bytes keeps a NUL at the end even for a long name.
VARN_MTD_PART_INFO Record(const simkernel::Partition &p)
{
    VARN_MTD_PART_INFO r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.szName, p.name.c_str(), sizeof r.szName - 1);
    r.ulFlashBase = p.start;
    r.ulSize = p.size;
    r.ulDataLength = p.data_length;
    return r;
}

// Keeps the layout's order, which the last test relies on when it edits records by index (3 is
// vendor, 5 the FIS Directory).
std::vector<VARN_MTD_PART_INFO> Records(const simkernel::FlashLayout &layout)
{
    std::vector<VARN_MTD_PART_INFO> out;
    for (const auto &p : layout.parts)
        out.push_back(Record(p));
    return out;
}

// Inside the device: a file of the given size in the updater directory.
void Sparse(const char *name, uint64_t size)
{
    const std::string path = std::string(kDir) + "/" + name;
    // O_TRUNC drops any earlier contents, so calling this again with a new size (as the
    // block-total test does) sets the length exactly.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    // Growing the empty file with ftruncate gives it its size without writing any data, which is
    // enough because the plan only looks at these images' lengths.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
}

// The flash table set up as the flash stage does, in the updater directory.
void EnterFlashTables()
{
    // With eMMC boot off and argument 0, UPDTInitPatchTables selects the six-entry flash table,
    // with every entry's size and flags still zero.
    gblSupportEmmcBoot = 0;
    UPDTInitPatchTables(0);
    // The images are created in kDir and the table names them without a directory, so the working
    // directory must be kDir when UPDTInitPatchInfo runs.
    ASSERT_EQ(chdir(kDir), 0);
}

TEST_F(MtdPlan, EntriesFromTheImagesAndTheRecords)
{
    const simkernel::FlashLayout flash = simkernel::PresetLayout(simkernel::FlashModel::Flash);
    sim::DeviceOptions opts;
    opts.MakeDir(kDir);
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([&] {
        EnterFlashTables();
        Sparse("RedBoot.msys", 100000);  // differs from the flash's boot loader
        Sparse("zImage", 3 * 1024 * 1024 + 1);  // one byte into a 49th block
        Sparse("vendor", 0);
        Sparse("RedBoot Config", 4096);
        // No rd.bin, no FIS Directory image.
        std::vector<VARN_MTD_PART_INFO> recs = Records(flash);
        // Returns 0 although rd.bin and the FIS Directory image are missing and zImage does not
        // fit its partition: the missing image is only logged, and the overflow shows as a
        // negative balance.
        ASSERT_EQ(UPDTInitPatchInfo(recs.data(), static_cast<int>(recs.size())), 0);
        EXPECT_EQ(gEraseBlockSize, static_cast<int>(kEb));
        struct Want {
            uint32_t start, size, datalen;
            int32_t balance, fneedupdate;
        };
        // balance is the partition's blocks minus the blocks the data needs, rounded up: the boot
        // loader's 100000 bytes need 2 of 4 (balance 2), zImage's 3145729 bytes need 49 of 48
        // (balance -1), and the 4096-byte config needs 1 of 1. An entry without an image keeps its
        // record's start, size and data length and is not flagged; rd.gz's 0x900000 bytes are 144
        // blocks, so its 192 leave 48 even though nblock is logged as 0. The empty vendor image is
        // still flagged and leaves all 10 blocks.
        const Want want[] = {
            {0, 4 * kEb, 100000, 4 - 2, 1},
            {4 * kEb, 48 * kEb, 3 * 1024 * 1024 + 1, 48 - 49, 1},
            {flash.parts[2].start, flash.parts[2].size, flash.parts[2].data_length, 192 - 144, 0},
            {flash.parts[3].start, 10 * kEb, 0, 10, 1},
            {flash.parts[4].start, kEb, 4096, 0, 1},
            {flash.parts[5].start, kEb, kEb, 0, 0},
        };
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(gPatchInfo[i].part);
            EXPECT_EQ(gPatchInfo[i].start, want[i].start);
            EXPECT_EQ(gPatchInfo[i].size, want[i].size);
            EXPECT_EQ(gPatchInfo[i].datalen, want[i].datalen);
            EXPECT_EQ(gPatchInfo[i].balance, want[i].balance);
            EXPECT_EQ(gPatchInfo[i].fneedupdate, want[i].fneedupdate);
            // adjust stays 0 for every entry here, whether or not its image exists.
            EXPECT_EQ(gPatchInfo[i].adjust, 0);
        }
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    // 0x01000000 bytes at 0x10000 per block is 256 blocks, the limit the block-total test reaches.
    EXPECT_TRUE(r.SyslogContains("flashsize = 0x01000000, eraseblock = 0x00010000")) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("UPDTInitPatchInfo(")) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("): file [rd.bin] not included in the patch package ")) << sim::test::Dump(r);
    // The zImage line shows the 49 blocks counted for the one extra byte and the resulting balance
    // of -1.
    EXPECT_TRUE(r.SyslogContains("PATCHINFO: part[zImage] file[zImage] start = [0x00040000] size[0x3145728] "
                                 "datalen=[0x00300001] nblock[49] balance[-1] fneedupdate[1]"))
        << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("PATCHINFO: part[rd.gz] file[rd.bin] start = [0x00340000] size[0x12582912] "
                                 "datalen=[0x00900000] nblock[0] balance[48] fneedupdate[0]"))
        << sim::test::Dump(r);
}

TEST_F(MtdPlan, UnchangedBootLoaderIsNotWritten)
{
    const simkernel::FlashLayout flash = simkernel::PresetLayout(simkernel::FlashModel::Flash);
    const simkernel::Partition &rb = flash.parts[0];
    // Pattern fills the record's whole data length, but only the first 150000 bytes go into both
    // the image and the flash, so the two match byte for byte up to the image's end.
    const std::vector<uint8_t> same = simkernel::Pattern("RedBoot", rb.data_length);
    sim::DeviceOptions opts;
    // The image is shorter than the data length the record holds: the
    // comparison pads with erased bytes, and the record's length stays.
    opts.Put(std::string(kDir) + "/RedBoot.msys", std::string(same.begin(), same.begin() + 150000));
    opts.flash.contents["RedBoot"] = std::string(same.begin(), same.begin() + 150000);
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([&] {
        EnterFlashTables();
        std::vector<VARN_MTD_PART_INFO> recs = Records(flash);
        ASSERT_EQ(UPDTInitPatchInfo(recs.data(), static_cast<int>(recs.size())), 0);
        // A matching checksum clears the update flag, and datalen keeps the record's data length
        // rather than the image's 150000 bytes.
        EXPECT_EQ(gPatchInfo[0].fneedupdate, 0);
        EXPECT_EQ(gPatchInfo[0].datalen, rb.data_length);
        // 150000 bytes round up to three 64 KiB blocks (two hold only 131072), leaving one of the
        // boot loader's four.
        EXPECT_EQ(gPatchInfo[0].balance, 4 - 3);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("Skipping RedBoot.msys due to the checksum matches")) << sim::test::Dump(r);
}

TEST_F(MtdPlan, BlockTotalUpToTheFlashSize)
{
    // 256 blocks of flash. RedBoot 4, vendor 10, config 1, FIS 1 from their
    // images; zImage and rd.bin take the rest and then one byte more.
    const simkernel::FlashLayout flash = simkernel::PresetLayout(simkernel::FlashModel::Flash);
    sim::DeviceOptions opts;
    opts.MakeDir(kDir);
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([&] {
        EnterFlashTables();
        Sparse("RedBoot.msys", 4 * kEb);
        Sparse("vendor", 10 * kEb);
        Sparse("RedBoot Config", kEb);
        Sparse("FIS Directory", kEb);
        Sparse("zImage", 100 * kEb);
        Sparse("rd.bin", 140 * kEb);
        std::vector<VARN_MTD_PART_INFO> recs = Records(flash);
        // 4 + 10 + 1 + 1 + 100 + 140 blocks is exactly 256, the flash's size, and is accepted;
        // zImage needing more than its own 48-block partition does not affect this total.
        EXPECT_EQ(UPDTInitPatchInfo(recs.data(), static_cast<int>(recs.size())), 0);
        // One byte more makes rd.bin 141 blocks and the total 257.
        Sparse("rd.bin", 140 * kEb + 1);
        // Refills the table with fresh entries, so the second UPDTInitPatchInfo starts from the
        // same state as the first.
        UPDTInitPatchTables(0);
        EXPECT_EQ(UPDTInitPatchInfo(recs.data(), static_cast<int>(recs.size())), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("): the binary size exceeds flash size limit(total = 257)")) << sim::test::Dump(r);
    // Reaching the flash size exactly is not logged as an overflow.
    EXPECT_FALSE(r.SyslogContains("total = 256")) << sim::test::Dump(r);
}

TEST_F(MtdPlan, RecordsThatDoNotDescribeTheFlash)
{
    const simkernel::FlashLayout flash = simkernel::PresetLayout(simkernel::FlashModel::Flash);
    sim::DeviceOptions opts;
    opts.MakeDir(kDir);
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([&] {
        EnterFlashTables();
        std::vector<VARN_MTD_PART_INFO> recs = Records(flash);
        // A null record array and, on the next line, a count of 0 are both refused as parameter
        // errors; these are the two counted below.
        EXPECT_EQ(UPDTInitPatchInfo(nullptr, 6), -1);
        EXPECT_EQ(UPDTInitPatchInfo(recs.data(), 0), -1);
        // No FIS Directory record.
        EXPECT_EQ(UPDTInitPatchInfo(recs.data(), 5), -1);
        // The FIS Directory before the boot loader.
        std::vector<VARN_MTD_PART_INFO> swapped = recs;
        // Moving the boot loader's base onto the FIS Directory's makes the plan fail with a zero
        // flash size as well.
        swapped[0].ulFlashBase = swapped[5].ulFlashBase;
        EXPECT_EQ(UPDTInitPatchInfo(swapped.data(), 6), -1);
        // An entry without a record: "vendor" renamed.
        std::vector<VARN_MTD_PART_INFO> renamed = recs;
        // The flash table still names "vendor", which no record matches any more; the failure
        // message names the table entry and its index, 3.
        std::strcpy(renamed[3].szName, "vendor2");
        EXPECT_EQ(UPDTInitPatchInfo(renamed.data(), 6), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    // Counts lines instead of only finding one, because each failing call is expected to log its
    // reason exactly once: two parameter errors and two zero flash sizes.
    const auto lines = r.SyslogTexts();
    int params = 0, flashsize = 0;
    for (const auto &l : lines) {
        params += l.find("): parameter error ") != std::string::npos;
        flashsize += l.find("): flashsize == 0") != std::string::npos;
    }
    EXPECT_EQ(params, 2) << sim::test::Dump(r);
    EXPECT_EQ(flashsize, 2) << sim::test::Dump(r);
    // With only five records there is no FIS Directory record, and both addresses read as 0.
    EXPECT_TRUE(r.SyslogContains("): ulAddrMtd7 = 0, ulAddrMtd0 = 0, ulSizeMtd7 = 0")) << sim::test::Dump(r);
    // After the swap both bases read 0xff0000; in the unchanged records the FIS Directory at
    // 0xff0000 with size 0x10000 ends at 0x1000000, the flash size the first test logs.
    EXPECT_TRUE(r.SyslogContains("): ulAddrMtd7 = ff0000, ulAddrMtd0 = ff0000, ulSizeMtd7 = 10000"))
        << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("): get idx of partition 3 [vendor] fail")) << sim::test::Dump(r);
}

}  // namespace
