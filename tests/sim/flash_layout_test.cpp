// Flash layouts, FIS records and the kernel server's configuration text:
// what tests use to build a device's flash and to read it back.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "flash_layout.h"
#include "flash_faults.h"
#include "kernel_config.h"

using namespace simkernel;

// Checks four flash/erase geometries. For each one, the Flash preset must validate and tile the
// whole flash with six partitions, and the UsbBoot preset must reduce to its two RedBoot
// partitions with no FIS directory.
TEST(FlashLayout, PresetsFillTheFlashForEveryGeometry)
{
    struct Geometry {
        uint32_t flash;
        uint32_t erase;
    } geometries[] = {{16u << 20, 64u << 10}, {16u << 20, 128u << 10}, {32u << 20, 256u << 10}, {8u << 20, 4u << 10}};
    for (const Geometry &g : geometries) {
        // Tags every failure inside the loop with its geometry, e.g. "16777216/65536", so the
        // report shows which case broke.
        SCOPED_TRACE(std::to_string(g.flash) + "/" + std::to_string(g.erase));
        FlashLayout flash = PresetLayout(FlashModel::Flash, g.flash, g.erase);
        EXPECT_EQ(flash.Validate(), "");
        ASSERT_EQ(flash.parts.size(), 6u);
        // In flash order, back to back, from 0 to the end of the flash.
        uint32_t at = 0;
        for (const Partition &p : flash.parts) {
            EXPECT_EQ(p.start, at) << p.name;
            EXPECT_LE(p.data_length, p.size) << p.name;
            // Advancing to the end of this partition means the next one must begin exactly there,
            // so any gap or overlap fails the start check above.
            at = p.start + p.size;
        }
        // After the loop `at` is the end of the last partition, so this proves the partitions
        // reach the end of the flash.
        EXPECT_EQ(at, g.flash);
        EXPECT_EQ(flash.IndexOf("FIS Directory"), 5);
        EXPECT_EQ(flash.IndexOf("RedBoot Config"), 4);

        FlashLayout usb = PresetLayout(FlashModel::UsbBoot, g.flash, g.erase);
        EXPECT_EQ(usb.Validate(), "");
        ASSERT_EQ(usb.parts.size(), 2u);
        EXPECT_EQ(usb.parts[0].name, "RedBoot");
        EXPECT_EQ(usb.parts[1].name, "RedBoot Config");
        EXPECT_FALSE(usb.HasFisDirectory());
    }
    // Called with the model alone, so the layout comes from PresetLayout's default sizes.
    EXPECT_EQ(PresetLayout(FlashModel::Emmc).parts.size(), 6u);
}

TEST(FlashLayout, ValidateRefusesUnusableLayouts)
{
    // Validate returns an empty string for a usable layout and a message otherwise; each case
    // below breaks one rule of this valid preset.
    FlashLayout base = PresetLayout(FlashModel::Flash);
    struct Case {
        const char *what;
        void (*change)(FlashLayout &);
    } cases[] = {
        {"unaligned start", [](FlashLayout &l) { l.parts[1].start += 512; }},
        {"unaligned size", [](FlashLayout &l) { l.parts[1].size += 512; }},
        {"empty", [](FlashLayout &l) { l.parts[1].size = 0; }},
        {"outside", [](FlashLayout &l) { l.parts[5].start = l.flash_size; }},
        {"runs over the end", [](FlashLayout &l) { l.parts[5].size *= 2; }},
        {"long name", [](FlashLayout &l) { l.parts[0].name = "0123456789abcdef"; }},
        {"erase size", [](FlashLayout &l) { l.erase_size = 3000; }},
        {"flash size", [](FlashLayout &l) { l.flash_size += 512; }},
    };
    for (const Case &c : cases) {
        // A fresh copy per case keeps each change isolated, so a message can only come from that
        // one change.
        FlashLayout l = base;
        c.change(l);
        EXPECT_NE(l.Validate(), "") << c.what;
    }
}

TEST(FisRecords, EncodeDecodeAndParse)
{
    // The five numbers are stored as consecutive little-endian 32-bit words from offset 16. The
    // first, 0xFE0000, becomes 00 00 FE 00 in bytes 16 to 19, and the fifth, 0x1000, lands at
    // offset 32 as 00 10.
    FisRecord r{"RedBoot Config", 0xFE0000, 0x80001000, 0x10000, 0x80002000, 0x1000};
    auto bytes = EncodeFisRecord(r);
    // Reading the name as a C string only matches if byte 14, just after the 14-character name, is
    // zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes.data())), "RedBoot Config");
    EXPECT_EQ(bytes[16], 0x00);
    EXPECT_EQ(bytes[18], 0xFE);  // little-endian
    EXPECT_EQ(bytes[32], 0x00);
    EXPECT_EQ(bytes[33], 0x10);
    EXPECT_EQ(DecodeFisRecord(bytes), r);

    // The directory ends at the first record starting with 0xFF.
    std::vector<FisRecord> records = {{"a", 0, 0, 1, 0, 0}, {"b", 1, 0, 2, 0, 0}};
    // Four record slots with two records filled, so the third slot starts with 0xFF and ends the
    // parse with `terminated` set.
    std::vector<uint8_t> dir = MakeFisDirectory(records, 4 * kFisRecordSize);
    FisDirectory parsed = ParseFisDirectory(dir);
    EXPECT_TRUE(parsed.terminated);
    EXPECT_EQ(parsed.records, records);
    ASSERT_NE(parsed.Find("b"), nullptr);
    EXPECT_EQ(parsed.Find("b")->size, 2u);
    EXPECT_EQ(parsed.Find("c"), nullptr);

    // Without an end record the parse stops at the end of the bytes.
    std::vector<uint8_t> full = MakeFisDirectory(records, 2 * kFisRecordSize);
    parsed = ParseFisDirectory(full);
    EXPECT_FALSE(parsed.terminated);
    EXPECT_EQ(parsed.records.size(), 2u);
    // With no records, the single slot is itself the end marker.
    EXPECT_TRUE(ParseFisDirectory(MakeFisDirectory({}, kFisRecordSize)).terminated);
}

TEST(FlashImage, BuildPlacesContentsAndDirectory)
{
    // mkdtemp rewrites the XXXXXX in place with a unique directory name.
    char tmpl[] = "/tmp/varn-flash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string image = dir + "/flash.img";
    FlashLayout layout = PresetLayout(FlashModel::Flash);
    FlashImageOptions options;
    options.contents["vendor"] = "vendor data";
    // BuildFlashImage reports success as an empty string.
    ASSERT_EQ(BuildFlashImage(image, layout, options), "");
    EXPECT_EQ(std::filesystem::file_size(image), layout.flash_size);

    const Partition &vendor = *layout.Find("vendor");
    std::vector<uint8_t> v = ReadPartition(image, vendor);
    ASSERT_EQ(v.size(), vendor.size);
    // "vendor data" is 11 bytes, so byte 11 onward up to the partition end must be erased 0xFF.
    EXPECT_EQ(std::string(v.begin(), v.begin() + 11), "vendor data");
    EXPECT_EQ(v[11], 0xFF);
    EXPECT_EQ(v.back(), 0xFF);

    const Partition &zimage = *layout.Find("zImage");
    std::vector<uint8_t> z = ReadPartition(image, zimage);
    // A partition with no given contents gets Pattern(name, data_length), followed by 0xFF.
    std::vector<uint8_t> pattern = Pattern("zImage", zimage.data_length);
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), z.begin()));
    EXPECT_EQ(z[zimage.data_length], 0xFF);
    // The pattern depends on the partition name, so partitions cannot be mistaken for one another.
    EXPECT_NE(Pattern("zImage", 64), Pattern("rd.gz", 64));

    FisDirectory fis = ReadFisDirectory(image, layout);
    EXPECT_TRUE(fis.terminated);
    EXPECT_EQ(fis.records, FisRecordsFor(layout));

    // Contents one byte larger than the partition must be refused.
    options.contents["vendor"] = std::string(vendor.size + 1, 'x');
    EXPECT_NE(BuildFlashImage(image, layout, options), "");
    // Contents for a partition name the layout lacks must be refused.
    options.contents = {{"nonesuch", "x"}};
    EXPECT_NE(BuildFlashImage(image, layout, options), "");
    std::filesystem::remove_all(dir);
}

TEST(KernelConfigText, RoundTripsEveryDirective)
{
    // The image path contains a space, to show that it survives ToText and Parse unchanged.
    KernelConfig c = KernelConfig::ForModel(FlashModel::Flash, "/x/flash image.img", "/x/journal.jsonl");
    c.install_flag = 2;
    // Fault fields are op, partition, a number, count and errno. The empty partition and the plain
    // number 77 must also survive the round trip.
    c.faults = {{FaultOp::Erase, "RedBoot Config", 2, 3, EIO},
                {FaultOp::InstallFlag, "", 1, 0, EAGAIN},
                {FaultOp::Fis, "zImage", 1, 1, 77}};
    c.corruptions = {{"FIS Directory", 0x10, 0x80, 2}};
    c.locked = {"RedBoot"};
    KernelConfig back;
    ASSERT_EQ(KernelConfig::Parse(c.ToText(), &back), "");
    // Comparing the re-rendered text covers every directive at once; the checks below pin single
    // fields.
    EXPECT_EQ(back.ToText(), c.ToText());
    EXPECT_EQ(back.image, "/x/flash image.img");
    EXPECT_EQ(back.layout.parts.size(), 6u);
    EXPECT_EQ(back.layout.parts[4].name, "RedBoot Config");
    ASSERT_EQ(back.faults.size(), 3u);
    EXPECT_EQ(back.faults[0].part, "RedBoot Config");
    EXPECT_EQ(back.faults[0].count, 3u);
    EXPECT_EQ(back.faults[1].err, EAGAIN);
    EXPECT_EQ(back.faults[1].part, "");
    EXPECT_EQ(back.faults[2].err, 77);
    EXPECT_EQ(back.corruptions[0].part, "FIS Directory");
    EXPECT_EQ(back.corruptions[0].xor_mask, 0x80);
    EXPECT_EQ(back.install_flag, 2);
    EXPECT_EQ(back.Validate(), "");
}

TEST(KernelConfigText, BoardControllerAndMSysDirectives)
{
    KernelConfig c = KernelConfig::ForModel(FlashModel::MSys, "/x/flash.img");
    EXPECT_TRUE(c.msys);
    EXPECT_EQ(c.layout.parts.size(), 8u);
    EXPECT_EQ(c.layout.erase_size, 16384u);
    // 967 blocks of 16384 bytes give 15843328 bytes of flash.
    EXPECT_EQ(c.layout.flash_size, 967u * 16384u);
    c.bios = false;
    c.bios_clock = 1704103200;
    c.faults = {{FaultOp::MsysPartition, "RedBoot", 1, 1, EIO}, {FaultOp::BiosTime, "", 2, 0, EAGAIN}};
    KernelConfig back;
    ASSERT_EQ(KernelConfig::Parse(c.ToText(), &back), "");
    EXPECT_EQ(back.ToText(), c.ToText());
    EXPECT_TRUE(back.msys);
    EXPECT_FALSE(back.bios);
    EXPECT_EQ(back.bios_clock, 1704103200);
    EXPECT_EQ(back.Validate(), "");
    // A fault with a partition renders under mtd.<partition>, and the partition-less BIOS fault
    // renders under bios.
    EXPECT_EQ(simkernel::FaultTexts(back),
              (std::vector<std::string>{"mtd.RedBoot.msys_partition=1:EIO", "bios.time=2+0:EAGAIN"}));
    // The board controller has no partitions; an MSys flash is divided from
    // its start into eight.
    back.faults = {{FaultOp::BiosCommand, "zImage", 1, 1, EIO}};
    // A BiosCommand fault that names a partition is refused.
    EXPECT_NE(back.Validate(), "");
    back.faults.clear();
    // Dropping one partition leaves seven, which an MSys layout refuses.
    back.layout.parts.pop_back();
    EXPECT_NE(back.Validate(), "");
    // The bios directive with the value 2 must not parse.
    EXPECT_NE(KernelConfig::Parse("bios 2\n", &back), "");
    // devsim's fault words do not reach either.
    EXPECT_NE(simkernel::AddFlashFault("mtd.RedBoot.msys_format=EIO", &back), "");
    EXPECT_NE(simkernel::AddFlashFault("mtd.*.bios_command=EIO", &back), "");
}

TEST(KernelConfigText, ParseNamesTheBadLine)
{
    KernelConfig c;
    EXPECT_NE(KernelConfig::Parse("image x\nfrobnicate 1\n", &c).find("line 2"), std::string::npos);
    // "0x1z" is not a valid hex number.
    EXPECT_NE(KernelConfig::Parse("erase_size 0x1z\n", &c), "");
    EXPECT_NE(KernelConfig::Parse("fail erase 1 1 ENOTANERRNO\n", &c), "");
    EXPECT_NE(KernelConfig::Parse("fail explode 1 1 EIO\n", &c), "");
    // A third fail field of 0 is refused even with a known op and errno.
    EXPECT_NE(KernelConfig::Parse("fail erase 0 1 EIO\n", &c), "");
    // Comment lines, blank lines and surrounding spaces are skipped, so the image value is trimmed
    // to "/a".
    EXPECT_EQ(KernelConfig::Parse("# comment\n\n  image /a  \n", &c), "");
    EXPECT_EQ(c.image, "/a");
    // ParseErrno and ErrnoName translate between errno names and their numbers in both directions.
    EXPECT_EQ(ParseErrno("EROFS"), EROFS);
    EXPECT_EQ(ErrnoName(ENOSPC), "ENOSPC");
}
