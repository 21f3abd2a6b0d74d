// The patch tables by model and the two name lookups. The lookups log
// through syslog, so the cases that look at log lines run inside the
// simulated device (a forked copy of this test, whose globals it changes).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/device_test.h"
#include "updater.h"

namespace {

// As in the other device tests, the globals are changed only inside RunFunction, in the device's
// copy of the test process.
class PatchTables : public sim::test::DeviceTest {};

VARN_MTD_PART_INFO Record(const char *name)
{
    VARN_MTD_PART_INFO rec;
    std::memset(&rec, 0, sizeof rec);
    // Copies up to the whole szName field; strncpy pads a shorter name with NULs to the field's
    // end, and the memset leaves every other field zero.
    std::strncpy(rec.szName, name, sizeof rec.szName);
    return rec;
}

TEST_F(PatchTables, FlashModelGetsTheSixFlashEntriesAndTheirDevices)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        gblSupportEmmcBoot = 0;
        // Argument 0 with eMMC boot off gives six MTD entries, no eMMC entries, and a set MTD
        // partition device.
        UPDTInitPatchTables(0);
        EXPECT_EQ(gPatchInfoCount, 6);
        const char *parts[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};
        const char *files[] = {"RedBoot.msys", "zImage", "rd.bin", "vendor", "RedBoot Config", "FIS Directory"};
        for (int i = 0; i < 6; ++i) {
            EXPECT_STREQ(gPatchInfo[i].part, parts[i]);
            EXPECT_STREQ(gPatchInfo[i].file, files[i]);
            EXPECT_EQ(gPatchInfo[i].required, 1);
            // Before UPDTInitPatchInfo runs, every entry is required, unflagged and of size 0.
            EXPECT_EQ(gPatchInfo[i].fneedupdate, 0);
            EXPECT_EQ(gPatchInfo[i].size, 0u);
        }
        // The entry after the last counted one has a null part, which ends the table for code that
        // walks it without the count.
        EXPECT_EQ(gPatchInfo[6].part, nullptr);
        EXPECT_EQ(gEmmcPatchInfoCount, 0);
        // This is the FIS Directory's device; the flash plan reads the erase size from it.
        EXPECT_STREQ(gszDevMtdPartition, "/dev/mtd5");
        // The device lookup ignores case, as "redboot config" and "RD.GZ" show.
        EXPECT_STREQ(SzUPDTGetDeviceByName("redboot config"), "/dev/mtd4");
        EXPECT_STREQ(SzUPDTGetDeviceByName("RD.GZ"), "/dev/mtd2");
        EXPECT_STREQ(SzUPDTGetDeviceByName("FIS Directory"), "/dev/mtd5");
        // The device map also ends with a null partition name, here at index 6.
        EXPECT_EQ(gPartDevMap[6].szPartition, nullptr);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("updater:")) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains(" This is junior, gszDevMtdPartition=[/dev/mtd5]")) << sim::test::Dump(r);
}

TEST_F(PatchTables, EmmcModelGetsBothTables)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        gblSupportEmmcBoot = 1;
        // With eMMC boot on, the eMMC table is filled as well, and the flash table stays as it is
        // with eMMC boot off.
        UPDTInitPatchTables(0);
        EXPECT_EQ(gEmmcPatchInfoCount, 3);
        EXPECT_STREQ(gEmmcPatchInfo[0].part, "hda1.tgz");
        EXPECT_STREQ(gEmmcPatchInfo[1].file, "indexdb.txz");
        EXPECT_STREQ(gEmmcPatchInfo[2].part, "varnhdpack_img.txz");
        // The last eMMC image is optional, unlike every flash entry.
        EXPECT_EQ(gEmmcPatchInfo[2].required, 0);
        EXPECT_EQ(gPatchInfoCount, 6);
        EXPECT_STREQ(gPatchInfo[5].part, "FIS Directory");
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    const std::vector<std::string> lines = r.SyslogTexts();
    ASSERT_GE(lines.size(), 2u) << sim::test::Dump(r);
    // The eMMC notice is logged before the model line, so it is the run's first line.
    EXPECT_NE(lines[0].find("The Emmc exist."), std::string::npos);
    EXPECT_NE(lines[1].find("This is junior"), std::string::npos);
}

TEST_F(PatchTables, UsbBootModelGetsTheBootFilesAndTwoDevices)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        gblSupportEmmcBoot = 0;
        // Argument 1 selects a table of three boot files instead of the flash entries, and the
        // device map changes with it.
        UPDTInitPatchTables(1);
        EXPECT_EQ(gPatchInfoCount, 3);
        EXPECT_STREQ(gPatchInfo[0].part, "hda1.tgz");
        EXPECT_EQ(gPatchInfo[3].part, nullptr);
        // This model has no MTD partition device, so the name is left empty.
        EXPECT_STREQ(gszDevMtdPartition, "");
        // The same name maps to a different device here than in the flash model's map (mtd1
        // instead of mtd4).
        EXPECT_STREQ(SzUPDTGetDeviceByName("redboot config"), "/dev/mtd1");
        EXPECT_STREQ(SzUPDTGetDeviceByName("RedBoot"), "/dev/mtd0");
        // A name absent from this model's map yields null and an "unknown partition name" line.
        EXPECT_EQ(SzUPDTGetDeviceByName("zImage"), nullptr);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("The VarnBoot partitions exist.")) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("SzUPDTGetDeviceByName(")) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("): unknown partition name [zImage]")) << sim::test::Dump(r);
}

TEST_F(PatchTables, RecordLookup)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        const VARN_MTD_PART_INFO recs[] = {Record("RedBoot"), Record("zImage"), Record("ZIMAGE"),
                                           Record("FIS Directory")};
        // Matching ignores case and the first match wins, so "zimage" finds index 1 before
        // reaching the "ZIMAGE" at 2.
        EXPECT_EQ(GetIdxByName("zimage", recs, 4), 1);  // the first of two
        EXPECT_EQ(GetIdxByName("fis directory", recs, 4), 3);
        EXPECT_EQ(GetIdxByName("RedBoot", recs, 4), 0);
        // A count of 0 searches nothing and, like an absent name, is logged as an unknown
        // partition name.
        EXPECT_EQ(GetIdxByName("RedBoot", recs, 0), -1);
        EXPECT_EQ(GetIdxByName("vendor", recs, 4), -1);
        // A null name or a null record array is a parameter error, as is a null name passed to
        // SzUPDTGetDeviceByName below: three in all.
        EXPECT_EQ(GetIdxByName(nullptr, recs, 4), -1);
        EXPECT_EQ(GetIdxByName("RedBoot", nullptr, 4), -1);
        // A name that fills all 16 bytes without a NUL is read as 16 characters.
        VARN_MTD_PART_INFO full = Record("");
        std::memcpy(full.szName, "ABCDEFGHIJKLMNOP", 16);
        EXPECT_EQ(GetIdxByName("abcdefghijklmnop", &full, 1), 0);
        EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("GetIdxByName(")) << sim::test::Dump(r);
    int unknown = 0;
    int param = 0;
    for (const std::string &t : r.SyslogTexts()) {
        unknown += t.find("unknown partition name [") != std::string::npos;
        param += t.find("parameter error") != std::string::npos;
    }
    EXPECT_EQ(unknown, 2) << sim::test::Dump(r);  // count 0, and "vendor"
    EXPECT_EQ(param, 3) << sim::test::Dump(r);
}

}  // namespace
