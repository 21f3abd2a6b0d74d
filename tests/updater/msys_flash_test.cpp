// The MSys flash variant on the device's MSys flash (eight partitions of
// 16 KiB units whose layout the kernel sets at once, programmed like NOR):
// the layout and the plan, the format, the patch with and without
// re-partitioning, and the roll-back byte for byte after a failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/flash_layout.h"
#include "support/board_probe.h"
#include "support/device_test.h"
#include "updater.h"

namespace {

using sim::test::ProbeResult;
using sim::test::RunBoardProbe;
using simkernel::FaultOp;
using simkernel::kMsysUnit;

class MSysFlash : public sim::test::DeviceTest {};

constexpr char kDir[] = "/volume1/upd@te";

const simkernel::FlashLayout &Preset()
{
    static const simkernel::FlashLayout layout = simkernel::PresetLayout(simkernel::FlashModel::MSys);
    return layout;
}

std::string Image(const std::string &name, uint32_t bytes)
{
    const std::vector<uint8_t> p = simkernel::Pattern("new " + name, bytes);
    return std::string(p.begin(), p.end());
}

// A device with the MSys flash and these images in the updater directory.
sim::DeviceOptions Options(const std::map<std::string, std::string> &images)
{
    sim::DeviceOptions opts;
    opts.kernel = simkernel::KernelConfig::ForModel(simkernel::FlashModel::MSys, {});
    opts.MakeDir(kDir);
    for (const auto &[file, bytes] : images)
        opts.Put(std::string(kDir) + "/" + file, bytes);
    sim::test::InstallBoardProbe(opts);
    return opts;
}

ProbeResult Update(sim::Device &dev, bool group = false)
{
    sim::RunOptions run;
    run.cwd = kDir;
    std::vector<std::string> args{"msys-update"};
    if (group)
        args.push_back("group");
    return RunBoardProbe(dev, args, run);
}

// The probe's lines that start with `what`.
std::vector<std::string> Lines(const ProbeResult &p, const std::string &what)
{
    std::vector<std::string> out;
    std::istringstream in(p.run.stdout_text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(what + " ", 0) == 0)
            out.push_back(line.substr(what.size() + 1));
    return out;
}

std::string Flash(const sim::Device &dev, uint64_t offset, uint64_t length)
{
    const std::vector<uint8_t> b = simkernel::ReadImage(dev.FlashImagePath(), offset, length);
    return std::string(b.begin(), b.end());
}

std::string WholeFlash(const sim::Device &dev)
{
    return Flash(dev, 0, Preset().flash_size);
}

std::string Erased(uint64_t length)
{
    return std::string(length, '\xFF');
}

// The kernel's requests of the MSys flash, in order ("MSYS_FORMAT ok").
std::vector<std::string> MSysRequests(const sim::Device &dev)
{
    std::vector<std::string> out;
    for (const auto &e : dev.KernelJournal())
        if (e.event.rfind("MSYS_", 0) == 0)
            out.push_back(e.event + " " +
                          (e.numbers.count("units") ? std::to_string(e.Num("units")) + " "
                                                    : e.Has("units") ? e.Str("units") + " " : "") +
                          e.result());
    return out;
}

// Partitions that were written, in order of their first write.
std::vector<std::string> Written(const sim::Device &dev)
{
    std::vector<std::string> out;
    for (const auto &e : dev.KernelJournal())
        if (e.event == "write" && e.ok() && (out.empty() || out.back() != e.part()))
            out.push_back(e.part());
    return out;
}

TEST_F(MSysFlash, LayoutAndPlanFromTheDeviceAndTheImages)
{
    sim::Device dev(Options({{"zImage", Image("zImage", 100 * kMsysUnit + 1)}, {"rd.bin", Image("rd", 0)}}));
    const ProbeResult p = Update(dev);
    EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);

    // The records: names of the table, sizes and data lengths from the
    // kernel, starts added up.
    std::vector<std::string> records;
    for (size_t i = 0; i < Preset().parts.size(); ++i) {
        const simkernel::Partition &part = Preset().parts[i];
        records.push_back(std::to_string(i) + " " + part.name + " " + std::to_string(part.start) + " " +
                          std::to_string(part.size) + " " + std::to_string(part.data_length));
    }
    EXPECT_EQ(Lines(p, "record"), records);

    // The plan: an image gives the data length and is written; a missing one
    // keeps the record's. Balance in units.
    const std::vector<std::string> entries = Lines(p, "entry");
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[0], "0 RedBoot 0 524288 393216 8 0");
    EXPECT_EQ(entries[1], "1 zImage 524288 2621440 1638401 59 1");
    EXPECT_EQ(entries[2], "2 rd.gz 3145728 5242880 0 320 1");
    EXPECT_TRUE(p.run.SyslogContains("Available flash units = 967 blocks, eraseblock = 16384 bytes"));
    EXPECT_TRUE(p.run.SyslogContains("UPDTMSysInitPatchInfo(")) << sim::test::Dump(p.run);
    EXPECT_TRUE(p.run.SyslogContains("file [zImage.rcv] not included in the patch package "));
    EXPECT_TRUE(p.run.SyslogContains("PATCHINFO: partition[zImage] file[zImage] start = [0x00080000] "
                                     "size[0x2621440] datalen=[0x00190001] nblock[101] balance[59] "
                                     "fneedupdate[1]"));
}

TEST_F(MSysFlash, PlanOfTheWholeFlashFitsOneUnitMoreDoesNot)
{
    // Every partition's image exactly as large as the partition: 967 units.
    std::map<std::string, std::string> images;
    for (size_t i = 0; i < Preset().parts.size(); ++i)
        images[UPDT_MSYS_PATCH_TEMPLATE[i].file] = Image(UPDT_MSYS_PATCH_TEMPLATE[i].file, Preset().parts[i].size);
    {
        sim::Device dev(Options(images));
        const std::string before = WholeFlash(dev);
        const ProbeResult p = Update(dev);
        EXPECT_EQ(Lines(p, "plan"), std::vector<std::string>{"0"}) << sim::test::Dump(p.run);
        EXPECT_EQ(p.result, 0);
        // Every partition holds its image now, at its place.
        for (size_t i = 0; i < Preset().parts.size(); ++i) {
            const simkernel::Partition &part = Preset().parts[i];
            EXPECT_TRUE(Flash(dev, part.start, part.size) == images[UPDT_MSYS_PATCH_TEMPLATE[i].file]) << part.name;
        }
    }
    images["zImage"] += 'x';
    {
        sim::Device dev(Options(images));
        const std::string before = WholeFlash(dev);
        const ProbeResult p = Update(dev);
        EXPECT_EQ(Lines(p, "plan"), std::vector<std::string>{"-1"}) << sim::test::Dump(p.run);
        EXPECT_TRUE(p.run.SyslogContains("the binary size exceeds flash size limit(total = 968 blocks)"));
        EXPECT_TRUE(WholeFlash(dev) == before);
    }
}

TEST_F(MSysFlash, FormatNeedsEightUnitCounts)
{
    sim::Device dev(Options({}));
    const std::string before = WholeFlash(dev);
    const ProbeResult seven = RunBoardProbe(dev, {"msys-format", "32", "160", "320", "160", "263", "16", "16"});
    EXPECT_EQ(seven.result, -1);
    EXPECT_TRUE(seven.run.SyslogContains("UPDTMSysFormat(")) << sim::test::Dump(seven.run);
    EXPECT_TRUE(seven.run.SyslogContains("parameter error"));
    // Nothing was opened or asked.
    for (const auto &e : dev.KernelJournal())
        EXPECT_NE(e.dev(), "mtd0") << e.line;

    // Eight counts that the flash has no room for: formatted, not divided.
    const ProbeResult too_many =
        RunBoardProbe(dev, {"msys-format", "32", "160", "320", "160", "263", "16", "8", "9"});
    EXPECT_EQ(too_many.result, -1);
    EXPECT_TRUE(too_many.run.SyslogContains("failed to partition, errno = 22")) << sim::test::Dump(too_many.run);
    EXPECT_EQ(MSysRequests(dev), (std::vector<std::string>{"MSYS_FORMAT 967 ok",
                                                           "MSYS_PARTITION 32,160,320,160,263,16,8,9 EINVAL"}));

    // The counts of the preset put the sizes back; the flash is erased.
    const ProbeResult ok = RunBoardProbe(dev, {"msys-format", "32", "160", "320", "160", "263", "16", "8", "8"});
    EXPECT_EQ(ok.result, 0) << sim::test::Dump(ok.run);
    EXPECT_TRUE(WholeFlash(dev) == Erased(Preset().flash_size));
    EXPECT_TRUE(before != WholeFlash(dev));
}

TEST_F(MSysFlash, PatchWritesOnlyTheMarkedPartitions)
{
    const std::string zimage = Image("zImage", 100 * kMsysUnit + 7);
    const std::string rd = Image("rd", 3 * kMsysUnit);
    sim::Device dev(Options({{"zImage", zimage}, {"rd.bin", rd}}));
    const std::string before = WholeFlash(dev);
    const ProbeResult p = Update(dev);
    EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
    EXPECT_EQ(Lines(p, "patch"), std::vector<std::string>{"0 0"});
    EXPECT_EQ(Written(dev), (std::vector<std::string>{"zImage", "rd.gz"}));
    EXPECT_TRUE(MSysRequests(dev) == (std::vector<std::string>{"MSYS_LAYOUT ok"}));
    // The progress steps by five for every entry, written or skipped.
    EXPECT_EQ(p.shim.ProgressLines(), (std::vector<std::string>{"P:30", "P:35", "P:40", "P:45", "P:50", "P:55",
                                                                "P:60", "P:65", "P:70", "P:75"}));
    EXPECT_TRUE(p.run.SyslogContains("UPDTMSysDoPatch: skip updating [RedBoot]"));
    EXPECT_TRUE(p.run.SyslogContains("UPDTMSysDoPatch: Finish updating [zImage]"));

    // Each written partition holds its image and erased flash after it,
    // however its old bytes were; the others are as they were.
    for (const simkernel::Partition &part : Preset().parts) {
        const std::string now = Flash(dev, part.start, part.size);
        std::string want = before.substr(part.start, part.size);
        if (part.name == "zImage")
            want = zimage + Erased(part.size - zimage.size());
        else if (part.name == "rd.gz")
            want = rd + Erased(part.size - rd.size());
        EXPECT_TRUE(now == want) << part.name << " is not what it should be";
    }
}

TEST_F(MSysFlash, PatchThatOutgrowsItsPartitionRepartitionsAndWritesEveryPartition)
{
    // zImage needs 200 units of its 160: rd.gz and rd.gz.rcv, with the most
    // to spare, give them in turns (28 and 12); their data, kept from the
    // backup, still fits.
    const std::string zimage = Image("zImage", 200 * kMsysUnit);
    sim::Device dev(Options({{"zImage", zimage}}));
    const std::string before = WholeFlash(dev);
    const ProbeResult p = Update(dev);
    EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
    EXPECT_EQ(Lines(p, "patch"), std::vector<std::string>{"0 1"});
    EXPECT_TRUE(p.run.SyslogContains("UPDTMSysDoPatch(")) << sim::test::Dump(p.run);
    EXPECT_TRUE(p.run.SyslogContains("NEED RE-PARTITION!!"));
    EXPECT_EQ(MSysRequests(dev), (std::vector<std::string>{"MSYS_LAYOUT ok", "MSYS_FORMAT 967 ok",
                                                           "MSYS_PARTITION 32,200,292,160,251,16,8,8 ok"}));
    EXPECT_EQ(Written(dev), (std::vector<std::string>{"RedBoot", "zImage", "rd.gz", "zImage.rcv", "rd.gz.rcv",
                                                      "vendor", "RedBoot Config", "FIS Directory"}));
    // The new places: zImage from its image, the others from the backup, as
    // much as their new size holds.
    struct Place {
        const char *name;
        uint32_t start, units;  // now
    };
    const std::vector<Place> places = {
        {"RedBoot", 0, 32},     {"zImage", 32, 200},  {"rd.gz", 232, 292},          {"zImage.rcv", 524, 160},
        {"rd.gz.rcv", 684, 251}, {"vendor", 935, 16}, {"RedBoot Config", 951, 8}, {"FIS Directory", 959, 8},
    };
    for (const Place &place : places) {
        const std::string now = Flash(dev, place.start * kMsysUnit, place.units * kMsysUnit);
        const std::string want = std::string(place.name) == "zImage"
                                     ? zimage
                                     : before.substr(Preset().Find(place.name)->start, place.units * kMsysUnit);
        EXPECT_TRUE(now == want) << place.name << " is not what it should be";
    }
}

TEST_F(MSysFlash, RollBackByteForByte)
{
    struct Row {
        const char *name;
        std::map<std::string, std::string> images;
        simkernel::Fault fault;
        const char *patch;  // "result repartitioned"
    };
    const std::vector<Row> rows = {
        {"a write fails, no re-partitioning",
         {{"zImage", Image("zImage", 90 * kMsysUnit)}, {"rd.bin", Image("rd", 10 * kMsysUnit + 3)}},
         {FaultOp::Write, "rd.gz", 1, 1, EIO},
         "-1 0"},
        {"a write fails after the re-partitioning",
         {{"zImage", Image("zImage", 200 * kMsysUnit)}},
         {FaultOp::Write, "zImage.rcv", 1, 1, EIO},
         "-1 1"},
        // The format has erased the flash when the division fails: the
        // roll-back must format again.
        {"the division fails after the format",
         {{"zImage", Image("zImage", 200 * kMsysUnit)}},
         {FaultOp::MsysPartition, "", 1, 1, EIO},
         "-1 1"},
        {"an erase fails",
         {{"zImage", Image("zImage", 90 * kMsysUnit)}},
         {FaultOp::Erase, "zImage", 1, 1, EIO},
         "-1 0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim::DeviceOptions opts = Options(row.images);
        opts.Kernel().faults.push_back(row.fault);
        sim::Device dev(opts);
        const std::string before = WholeFlash(dev);
        const ProbeResult p = Update(dev);
        EXPECT_EQ(Lines(p, "patch"), std::vector<std::string>{row.patch}) << sim::test::Dump(p.run);
        EXPECT_EQ(Lines(p, "rollback"), std::vector<std::string>{"0"}) << sim::test::Dump(p.run);
        EXPECT_TRUE(WholeFlash(dev) == before) << "the flash differs after the roll-back";
        EXPECT_TRUE(dev.UnfiredFaults().empty());
    }
}

TEST_F(MSysFlash, GroupUpdateNeedsEveryImageBeforeItFormats)
{
    sim::Device dev(Options({{"zImage", Image("zImage", 200 * kMsysUnit)}}));
    const std::string before = WholeFlash(dev);
    const ProbeResult p = Update(dev, true);
    EXPECT_EQ(Lines(p, "patch"), std::vector<std::string>{"-1 0"}) << sim::test::Dump(p.run);
    EXPECT_TRUE(p.run.SyslogContains("failed to update. [RedBoot.msys] does not exist")) << sim::test::Dump(p.run);
    EXPECT_EQ(MSysRequests(dev), std::vector<std::string>{"MSYS_LAYOUT ok"});
    EXPECT_TRUE(WholeFlash(dev) == before);
}

}  // namespace
