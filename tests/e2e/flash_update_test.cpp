// The flash stage of a flash-only model, end to end: the real updater on the
// simulated NOR flash, judged by the flash image itself, its FIS records,
// /proc/mtd, the kernel server's journal and what the run reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "kernel/flash_layout.h"
#include "kernel/journal.h"
#include "package/flash_images.h"
#include "update_fixture.h"

namespace e2e {
namespace {

using simkernel::FaultOp;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kEb = 64 * kKiB;

class FlashUpdate : public UpdateTest {
protected:
    void SetUp() override
    {
        UpdateTest::SetUp();
        if (IsSkipped())
            return;
        spec_.noflashupdate = false;
    }

    // The flash the device starts with (set opts_.Kernel().layout first to
    // change it).
    const simkernel::FlashLayout &Flash() { return opts_.Kernel().layout; }

    // The package's flash images: these instead of the sample's.
    void UseImages(const sim::FlashImagesSpec &images)
    {
        images_ = images;
        for (const char *file : {"RedBoot.msys", "zImage", "rd.bin", "vendor", "RedBoot Config", "FIS Directory"})
            spec_.extra_files.erase(file);
        sim::AddFlashImages(spec_, Flash(), images);
    }

    // The whole flash image as it is now (the device builds it first).
    Bytes WholeFlash()
    {
        const std::string &path = Device().FlashImagePath();
        return simkernel::ReadImage(path, 0, Flash().flash_size);
    }

    std::vector<simkernel::FisRecord> Fis()
    {
        return simkernel::ReadFisDirectory(Device().FlashImagePath(), Flash()).records;
    }

    Bytes At(uint32_t start, uint32_t length)
    {
        return simkernel::ReadImage(Device().FlashImagePath(), start, length);
    }

    Bytes Image(const std::string &part)
    {
        const std::string b = sim::FlashImageBytes(images_, part, &Flash());
        return Bytes(b.begin(), b.end());
    }

    std::vector<simkernel::JournalEntry> Journal() { return Device().KernelJournal(); }

    // Every partition of the planned layout holds its image (or, without
    // one, what it held before) from its FIS start, erased bytes after a
    // written image, and the FIS directory holds the planned records.
    void ExpectPlannedFlash(const Bytes &before)
    {
        const auto planned = sim::PlannedLayout(Flash(), images_);
        ASSERT_TRUE(planned.has_value());
        EXPECT_EQ(Fis(), simkernel::FisRecordsFor(*planned));
        for (const simkernel::Partition &p : planned->parts) {
            SCOPED_TRACE(p.name);
            const Bytes image = Image(p.name);
            if (image.empty() && p.name == simkernel::kFisDirectoryName)
                continue;  // its records are compared above
            if (image.empty()) {
                const simkernel::Partition &old = *Flash().Find(p.name);
                EXPECT_EQ(p.start, old.start);
                EXPECT_TRUE(At(p.start, p.size) == Bytes(before.begin() + p.start, before.begin() + p.start + p.size))
                    << "a partition without an image stays as it was";
                continue;
            }
            EXPECT_TRUE(At(p.start, static_cast<uint32_t>(image.size())) == image);
            const Bytes rest = At(p.start + static_cast<uint32_t>(image.size()), p.size - static_cast<uint32_t>(image.size()));
            EXPECT_EQ(std::count(rest.begin(), rest.end(), 0xFF), static_cast<long>(rest.size()))
                << "erased behind the image";
        }
        // /proc/mtd shows the windows of the new layout.
        std::string want = "dev:    size   erasesize  name\n";
        for (size_t i = 0; i < planned->parts.size(); ++i) {
            char line[96];
            std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%s\"\n", i, planned->parts[i].size, Flash().erase_size,
                          planned->parts[i].name.c_str());
            want += line;
        }
        EXPECT_EQ(Device().ReadFile("/proc/mtd"), want);
    }


    struct Stuck {
        std::string part;
        uint32_t offset = 0;
        uint8_t mask = 0;
        std::string Fault() const
        {
            return "mtd." + part + ".stuck=" + std::to_string(offset) + ":" + std::to_string(mask);
        }
    };
    // A bit of `part` for a stuck-bit fault: the first that its new image
    // holds at 1 and its old bytes (the preset's) at 0, or with oldOne the
    // other way round. Needs the images (UseImages), not the device.
    Stuck StuckBit(const std::string &part, bool oldOne)
    {
        const Bytes old = simkernel::Pattern(part, Flash().Find(part)->data_length);
        const Bytes image = Image(part);
        for (size_t i = 0; i < std::min(old.size(), image.size()); ++i)
            if (const int bits = oldOne ? old[i] & ~image[i] : image[i] & ~old[i])
                return {part, static_cast<uint32_t>(i), static_cast<uint8_t>(bits & -bits)};
        ADD_FAILURE() << "no such bit in " << part;
        return {part};
    }

    sim::FlashImagesSpec images_;
};

// The images as the sample package has them, with some of them left out.
sim::FlashImagesSpec Only(const simkernel::FlashLayout &flash, std::vector<std::string> parts)
{
    sim::FlashImagesSpec all = sim::SampleFlashImages(flash);
    sim::FlashImagesSpec out;
    for (const std::string &p : parts)
        out.sizes[p] = all.sizes.at(p);
    out.fis_directory = false;
    return out;
}

TEST_F(FlashUpdate, SamplePackageWritesEveryImageAtItsFisPosition)
{
    images_ = sim::SampleFlashImages(Flash());
    const Bytes before = WholeFlash();
    const sim::UpdateOutcome o = Run({});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    ExpectPlannedFlash(before);
    EXPECT_FALSE(Device().Exists("/volume1/upd@te/b@ckup"));
    ASSERT_FALSE(o.history.empty());
    EXPECT_EQ(o.history.back(), kCongrats);
    EXPECT_TRUE(Logged(o, "Skip bootloader update, no uboot_do_upd.sh exists"));
    EXPECT_TRUE(Logged(o, "number of partitions = [6]"));
    EXPECT_TRUE(Logged(o, "[zImage]  0x00040000  0x00300000  0x00280000"));
    for (const char *part : {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"})
        EXPECT_TRUE(Logged(o, std::string("UPDTDoPatch: Finish updating [") + part + "]")) << part;

    // The progress: A:10, the MTD sequence with the backup of six
    // partitions, then the write from 60 up to 100, never going back.
    const Lines head = {"A:10", "P:0", "P:10", "P:20", "P:30", "P:35", "P:40", "P:45", "P:50", "P:55", "P:60"};
    ASSERT_GT(o.progress.size(), head.size() + 5) << Describe(o);
    EXPECT_EQ(Lines(o.progress.begin(), o.progress.begin() + static_cast<long>(head.size())), head);
    // Then the post-action: C:0, the decompression of the system archive
    // (its own values), C:70, C:100, and the end.
    const auto post = std::find(o.progress.begin(), o.progress.end(), "C:0");
    ASSERT_NE(post, o.progress.end()) << Describe(o);
    EXPECT_EQ(*(post - 1), "P:100");
    const Lines tail = {"C:70", "C:100", "R:0", "R:0"};
    EXPECT_EQ(Lines(o.progress.end() - static_cast<long>(tail.size()), o.progress.end()), tail);
    int last = 60;
    for (size_t i = head.size(); i < static_cast<size_t>(post - o.progress.begin()); ++i) {
        ASSERT_EQ(o.progress[i].substr(0, 2), "P:") << o.progress[i];
        const int v = std::stoi(o.progress[i].substr(2));
        EXPECT_GE(v, last) << "progress goes back at " << i << ": " << Describe(o);
        EXPECT_LE(v, 100);
        last = v;
    }
}

TEST_F(FlashUpdate, KernelAndRamdiskOnlyLeaveTheOtherPartitionsAlone)
{
    // The boot loader's image equals what the flash holds: it is skipped.
    sim::FlashImagesSpec images = Only(Flash(), {"zImage", "rd.gz"});
    const simkernel::Partition &rb = *Flash().Find("RedBoot");
    const Bytes rbData = simkernel::Pattern("RedBoot", rb.data_length);
    images.contents["RedBoot"] = std::string(rbData.begin(), rbData.end());
    UseImages(images);
    const Bytes before = WholeFlash();
    const sim::UpdateOutcome o = Run({});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    EXPECT_TRUE(Logged(o, "Skipping RedBoot.msys due to the checksum matches"));
    for (const char *part : {"RedBoot", "vendor", "RedBoot Config", "FIS Directory"})
        EXPECT_TRUE(Logged(o, std::string("UPDTDoPatch: skip updating [") + part + "]")) << part;
    EXPECT_TRUE(Logged(o, "file [vendor] not included in the patch package "));
    ExpectPlannedFlash(before);
    // Nothing but the two partitions and their records was touched.
    for (const auto &e : Journal()) {
        if (e.event == "MEMERASE" || e.event == "write" || e.event == "MEMUNLOCK") {
            EXPECT_TRUE(e.part() == "zImage" || e.part() == "rd.gz") << e.line;
        }
        if (e.event == "MODIFY_FIS_ENTRY") {
            EXPECT_TRUE(e.Str("name") == "zImage" || e.Str("name") == "rd.gz") << e.line;
        }
    }
}

TEST_F(FlashUpdate, ImageThatOutgrowsItsPartitionMovesTheWindows)
{
    for (const bool withFis : {true, false}) {
        SCOPED_TRACE(withFis ? "package with the planned FIS image" : "FIS records rewritten one by one");
        dev_.reset();
        opts_ = {};
        sim::FlashImagesSpec images = Only(Flash(), {"RedBoot", "zImage", "rd.gz"});
        images.sizes["zImage"] = 4 * kMiB + 100;  // 65 erase blocks in a partition of 48
        images.fis_directory = withFis;
        UseImages(images);
        const Bytes before = WholeFlash();
        const sim::UpdateOutcome o = Run({});
        ASSERT_EQ(o.exit, 0) << Describe(o);
        EXPECT_TRUE(Logged(o, "UPDTDoPatch(")) << Describe(o);
        EXPECT_TRUE(Logged(o, "): NEED RESIZE THE PARTITION"));
        ExpectPlannedFlash(before);
        // zImage grew by 17 blocks, rd.gz gave them and starts 17 blocks later.
        const auto fis = Fis();
        EXPECT_EQ(fis[1].start, 256 * kKiB);
        EXPECT_EQ(fis[1].size, 65 * kEb);
        EXPECT_EQ(fis[2].start, 256 * kKiB + 65 * kEb);
        EXPECT_EQ(fis[2].size, Flash().parts[2].size - 17 * kEb);
        EXPECT_EQ(fis[0], (simkernel::FisRecord{"RedBoot", 0, 0, 256 * kKiB, 0, static_cast<uint32_t>(Image("RedBoot").size())}));
        // The neighbours behind keep their place and bytes.
        for (const char *part : {"vendor", "RedBoot Config"}) {
            const simkernel::Partition &p = *Flash().Find(part);
            EXPECT_TRUE(At(p.start, p.size) == Bytes(before.begin() + p.start, before.begin() + p.start + p.size)) << part;
        }
    }
}

TEST_F(FlashUpdate, WriteFailingOnceIsRepeated)
{
    UseImages(Only(Flash(), {"zImage"}));
    opts_.Kernel().faults.push_back({FaultOp::Write, "zImage", 1, 1, EIO});
    const Bytes before = WholeFlash();
    const sim::UpdateOutcome o = Run({});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    ExpectPlannedFlash(before);
    const Lines want = {
        "(UPDTDoPatch) Try to Erase MTD Partition(/dev/mtd1), [0/3]...",
        "(UPDTCopyFile) write file [/dev/mtd1] error: (5) Input/output error.",
        "(UPDTDoPatch) Try to Erase MTD Partition(/dev/mtd1), [1/3]...",
        "(UPDTDoPatch) Try to Write MTD Partition(/dev/mtd1), [1/3]...",
        "(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd1), [1/3]...",
    };
    int at = -1;
    for (const std::string &w : want) {
        const int i = LogIndex(o, w);
        EXPECT_GT(i, at) << w << "\n" << Describe(o);
        at = i;
    }
    EXPECT_TRUE(Logged(o, "(UPDTDoPatch) Try to Write MTD Partition(/dev/mtd1), [0/3]..."));
    EXPECT_FALSE(Logged(o, "(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd1), [0/3]..."));
    EXPECT_EQ(simkernel::Select(Journal(), "MODIFY_FIS_ENTRY").size(), 1u);
}

TEST_F(FlashUpdate, VerificationMismatchIsFoundAtItsOffset)
{
    UseImages(Only(Flash(), {"zImage"}));
    // One read-back of the block holding byte 16484 of zImage is changed (a
    // group update: no backup reads the partition before).
    opts_.Kernel().corruptions.push_back({"zImage", 16384 + 100, 0x55, 1});
    const Bytes before = WholeFlash();
    const sim::UpdateOutcome o = Run({"-g"});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    ExpectPlannedFlash(before);
    EXPECT_TRUE(Logged(o, "(UPDTVerifyFile) compare file [/volume1/upd@te/zImage] vs [/dev/mtd1] error at offset 0x16384"))
        << Describe(o);
    EXPECT_LT(LogIndex(o, "error at offset 0x16384"),
              LogIndex(o, "(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd1), [1/3]..."));
}

// Every way the write can fail for good: the flash ends byte for byte as
// it was, the old FIS records and windows included, and b@ckup is gone.
TEST_F(FlashUpdate, FailedWriteIsRolledBackByteForByte)
{
    struct Case {
        const char *what;
        std::vector<simkernel::Fault> faults;
        bool missingRamdisk;
        const char *log;
        bool rollbackFails;
        int marked;  // entries written back: /dev/mtd0 onwards
    };
    // The first write of each of the three attempts at rd.gz fails; the
    // writes of the roll-back go through.
    const simkernel::Fault ramdisk = {FaultOp::Write, "rd.gz", 1, 3, EIO};
    const Case cases[] = {
        {"every attempt at rd.gz fails, after RedBoot and the grown zImage were written", {ramdisk}, false,
         "Try to Update [/dev/mtd2] 3 counts failed ...", false, 6},
        {"rd.gz must move but the package has no rd.bin", {}, true,
         "(UPDTCopyFile) open [/volume1/upd@te/rd.bin] error: (2) No such file or directory.", false, 5},
        {"a failing FIS record in the roll-back does not stop the entries after it",
         {ramdisk, {FaultOp::Fis, "zImage", 2, 1, EIO}}, false, "UPDTRollBack: VARNMTDModifyFISEntry() fail", true, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dev_.reset();
        opts_ = {};
        sim::FlashImagesSpec images = sim::SampleFlashImages(Flash());
        images.sizes["zImage"] = 4 * kMiB + 100;
        if (c.missingRamdisk) {
            images.sizes.erase("rd.gz");
            images.fis_directory = false;
        }
        UseImages(images);
        opts_.Kernel().faults = c.faults;
        const Bytes before = WholeFlash();
        const std::string procMtd = Device().ReadFile("/proc/mtd");
        const sim::UpdateOutcome o = Run({});
        EXPECT_EQ(o.exit, 20) << Describe(o);
        EXPECT_EQ(o.progress.back(), "P:-20");
        EXPECT_EQ(o.history.back(), FailedLine(20));
        EXPECT_TRUE(Logged(o, c.log)) << Describe(o);
        EXPECT_TRUE(Logged(o, "fail to patch new binaries!!"));
        EXPECT_EQ(Logged(o, "UPDTRollBack() fail"), c.rollbackFails);
        EXPECT_TRUE(WholeFlash() == before) << "the flash is not as it was";
        EXPECT_EQ(Device().ReadFile("/proc/mtd"), procMtd);
        EXPECT_FALSE(Device().Exists("/volume1/upd@te/b@ckup"));
        // Every marked entry was put back, also those after the one whose
        // FIS record failed.
        for (int i = 0; i < c.marked; ++i)
            EXPECT_TRUE(Logged(o, "(UPDTRollBack) VARNMTDErasePartition(/dev/mtd" + std::to_string(i) + ")..."))
                << i << "\n" << Describe(o);
    }
}

// The flash that lets an attempt down in a way the write or the
// verification must see: every attempt fails, the roll-back writes the old
// bytes back and reads them back, and the flash ends as it was.
TEST_F(FlashUpdate, FlashFaultsInEveryAttemptEndInARollBackByteForByte)
{
    // Reads of vendor before its write pass: the backup (640 KiB in 16 KiB
    // reads) and its comparison with the partition (in 8 KiB reads).
    constexpr uint32_t kReadsBefore = 640 / 16 + 640 / 8;
    struct Case {
        const char *what;
        std::string fault;  // "" for the stuck bit, placed by the test
        const char *log;
    };
    const Case cases[] = {
        // The first write of each attempt takes only half of its bytes.
        {"short write", "mtd.vendor.write=1+3:short", "(UPDTCopyFile) write file [/dev/mtd3] error: (0) Success."},
        {"read error in the verification", "mtd.vendor.read=" + std::to_string(kReadsBefore + 1) + "+3:EIO",
         "(UPDTVerifyFile) read file [/dev/mtd3] error: (5) Input/output error."},
        {"bit that no longer erases", "", "(UPDTVerifyFile) compare file [/volume1/upd@te/vendor] vs [/dev/mtd3] error at offset 0x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dev_.reset();
        opts_ = {};
        sim::FlashImagesSpec images;
        images.sizes["vendor"] = 20000;
        images.fis_directory = false;
        UseImages(images);
        // The stuck bit: one that the new image needs at 1 and the old bytes
        // hold at 0. Every attempt fails there; the old bytes go back.
        const std::string fault = c.fault.empty() ? StuckBit("vendor", false).Fault() : c.fault;
        sim::ApplyFlashFaults(opts_, {fault});
        const Bytes before = WholeFlash();
        const std::string procMtd = Device().ReadFile("/proc/mtd");
        const sim::UpdateOutcome o = Run({});
        EXPECT_EQ(o.exit, 20) << Describe(o);
        EXPECT_EQ(o.progress.back(), "P:-20");
        EXPECT_TRUE(o.unfired_faults.empty()) << testing::PrintToString(o.unfired_faults);
        for (int t = 0; t < 3; ++t)
            EXPECT_TRUE(Logged(o, "(UPDTDoPatch) Try to Erase MTD Partition(/dev/mtd3), [" + std::to_string(t) + "/3]..."))
                << t;
        EXPECT_TRUE(Logged(o, c.log)) << Describe(o);
        EXPECT_TRUE(Logged(o, "(UPDTDoPatch) Try to Update [/dev/mtd3] 3 counts failed ..."));
        EXPECT_TRUE(Logged(o, "(UPDTRollBack) VARNMTDErasePartition(/dev/mtd3)..."));
        EXPECT_FALSE(Logged(o, "UPDTRollBack() fail")) << Describe(o);
        EXPECT_TRUE(WholeFlash() == before) << "the flash is not as it was";
        EXPECT_EQ(Device().ReadFile("/proc/mtd"), procMtd);
        EXPECT_FALSE(Device().Exists("/volume1/upd@te/b@ckup"));
    }
}

// The flash write takes only full writes: a short one fails the attempt at
// once, before anything is verified.
TEST_F(FlashUpdate, ShortWriteFailsTheAttemptAtOnce)
{
    UseImages(Only(Flash(), {"zImage"}));
    sim::ApplyFlashFaults(opts_, {"mtd.zImage.write=2:short"});
    const Bytes before = WholeFlash();
    const sim::UpdateOutcome o = Run({});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    ExpectPlannedFlash(before);
    EXPECT_TRUE(o.unfired_faults.empty());
    EXPECT_TRUE(Logged(o, "(UPDTCopyFile) write file [/dev/mtd1] error: (0) Success."));
    EXPECT_FALSE(Logged(o, "(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd1), [0/3]..."));
    EXPECT_TRUE(Logged(o, "(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd1), [1/3]..."));
}

// Devices ship with partitions locked: each one is unlocked before it is
// erased and written, the FIS directory's record rewrites included.
TEST_F(FlashUpdate, LockedPartitionsAreUnlockedBeforeTheyAreWritten)
{
    for (const simkernel::Partition &p : Flash().parts)
        opts_.Kernel().locked.push_back(p.name);
    images_ = sim::SampleFlashImages(Flash());
    const Bytes before = WholeFlash();
    const sim::UpdateOutcome o = Run({});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    ExpectPlannedFlash(before);
    const auto journal = Journal();
    for (const simkernel::Partition &p : Flash().parts) {
        SCOPED_TRACE(p.name);
        auto first = [&](const char *event) -> uint64_t {
            for (const auto &e : journal)
                if (e.part() == p.name && e.event == event && e.ok())
                    return e.seq;
            return 0;
        };
        const uint64_t unlocked = first("MEMUNLOCK");
        const uint64_t erased = first("MEMERASE");
        const uint64_t written = first("write");
        ASSERT_NE(unlocked, 0u);
        EXPECT_LT(unlocked, erased);
        EXPECT_LT(erased, written);
    }
    for (const auto &e : journal)
        EXPECT_NE(e.result(), "EROFS") << e.line;
}

// The requests around the write pass that fail: a FIS record rewrite or a
// resize fails the update (20) and the flash is written back; a failed
// erase request is logged, the pass goes on, and the write and its
// verification decide the attempt.
TEST_F(FlashUpdate, FailedRequestsAroundTheWritePass)
{
    struct Case {
        const char *fault;
        int code;
        const char *log;
    };
    const Case cases[] = {
        {"mtd.zImage.fis=1:EIO", 20, "UPDTDoPatch: VARNMTDModifyFISEntry() fail"},
        {"mtd.zImage.resize=1:EIO", 20, "UPDTDoPatch: VARNMTDModifyPartitionSize() fail"},
        {"mtd.zImage.erase=2:EIO", 0, "UPDTDoPatch: VARNMTDErasePartitionRange() 524288 - 1048576 fail"},
        {"mtd.zImage.erase=3:partial", 0, "UPDTDoPatch: VARNMTDErasePartitionRange() 1048576 - 1572864 fail"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        dev_.reset();
        opts_ = {};
        UseImages(Only(Flash(), {"zImage"}));
        sim::ApplyFlashFaults(opts_, {c.fault});
        const Bytes before = WholeFlash();
        const sim::UpdateOutcome o = Run({});
        EXPECT_EQ(o.exit, c.code) << Describe(o);
        EXPECT_TRUE(o.unfired_faults.empty());
        EXPECT_TRUE(Logged(o, c.log)) << Describe(o);
        if (c.code != 0) {
            // No further attempt: the update fails and is rolled back.
            EXPECT_FALSE(Logged(o, "[1/3]"));
            EXPECT_EQ(o.progress.back(), "P:-20");
            EXPECT_TRUE(Logged(o, "(UPDTRollBack) VARNMTDErasePartition(/dev/mtd1)..."));
            EXPECT_FALSE(Logged(o, "UPDTRollBack() fail"));
            EXPECT_TRUE(WholeFlash() == before);
            continue;
        }
        // The block left unerased spoiled the first attempt's write; the
        // second attempt erased it.
        EXPECT_TRUE(Logged(o, "(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd1), [1/3]...")) << Describe(o);
        EXPECT_FALSE(Logged(o, "[2/3]"));
        ExpectPlannedFlash(before);
        const auto writes = simkernel::Select(Journal(), "write", "zImage");
        EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [](const auto &e) { return e.Num("unerased") > 0; }));
    }
}

// A backup that does not read back as its partition is a failed backup
// (15) before anything is written: restored after a later failure, it
// would have put wrong bytes on the flash and called that a roll-back.
TEST_F(FlashUpdate, BackupThatDoesNotMatchThePartitionIsAFailedBackup)
{
    sim::FlashImagesSpec images;
    images.sizes["vendor"] = 20000;
    images.fis_directory = false;
    UseImages(images);
    // One read of the backup goes wrong; every write of vendor would fail.
    sim::ApplyFlashFaults(opts_, {"mtd.vendor.corrupt=100", "mtd.vendor.write=1+0:EIO"});
    const Bytes before = WholeFlash();
    const sim::UpdateOutcome o = Run({});
    EXPECT_EQ(o.exit, 15) << Describe(o);
    EXPECT_EQ(o.progress.back(), "P:-15");
    EXPECT_TRUE(Logged(o, "(UPDTVerifyFile) compare file [/volume1/upd@te/b@ckup/mtd_vendor] vs [/dev/mtd3] error at offset 0x0"))
        << Describe(o);
    EXPECT_TRUE(Logged(o, "): backup [/volume1/upd@te/b@ckup/mtd_vendor] does not match [/dev/mtd3]"));
    EXPECT_TRUE(Logged(o, "fail to backup old patch info "));
    EXPECT_TRUE(WholeFlash() == before);
    EXPECT_TRUE(simkernel::Select(Journal(), "MEMERASE").empty());
    EXPECT_EQ(o.unfired_faults, (Lines{"mtd.vendor.write=1+0:EIO"})) << "nothing was written";
}

// The roll-back reads back what it wrote: a partition that does not take
// its old bytes again is a failed roll-back, not a good one.
TEST_F(FlashUpdate, RollBackThatDoesNotReadBackIsAFailedRollBack)
{
    sim::FlashImagesSpec images;
    images.sizes["zImage"] = 20000;
    images.sizes["vendor"] = 20000;
    images.fis_directory = false;
    UseImages(images);
    // A bit of zImage that the old bytes hold at 1 and the new image at 0
    // stops erasing: the new image is written well, the old one cannot be.
    const Stuck stuck = StuckBit("zImage", true);
    sim::ApplyFlashFaults(opts_, {stuck.Fault(), "mtd.vendor.write=1+3:EIO"});
    const Bytes before = WholeFlash();
    const sim::UpdateOutcome o = Run({});
    EXPECT_EQ(o.exit, 20) << Describe(o);
    EXPECT_TRUE(Logged(o, "UPDTDoPatch: Finish updating [zImage]"));
    EXPECT_TRUE(Logged(o, "(UPDTVerifyFile) compare file [/volume1/upd@te/b@ckup/mtd_zImage] vs [/dev/mtd1] error at offset 0x"))
        << Describe(o);
    EXPECT_TRUE(Logged(o, "UPDTRollBack: UPDTVerifyFile() [/dev/mtd1] fail"));
    EXPECT_TRUE(Logged(o, "UPDTRollBack() fail"));
    // vendor, after it, is restored all the same; zImage differs in that bit.
    Bytes expect = before;
    expect[Flash().Find("zImage")->start + stuck.offset] &= static_cast<uint8_t>(~stuck.mask);
    EXPECT_TRUE(WholeFlash() == expect);
    EXPECT_EQ(Fis(), simkernel::FisRecordsFor(Flash()));
}

TEST_F(FlashUpdate, NothingToWriteReadsAsDoneAndAnEmptyImageFails)
{
    // An empty vendor image: the write's total work is 0, so its progress
    // is 100 (no division by zero), and copying no bytes fails the entry.
    sim::FlashImagesSpec images;
    images.contents["vendor"] = "";
    images.fis_directory = false;
    UseImages(images);
    const Bytes before = WholeFlash();
    const sim::UpdateOutcome o = Run({});
    EXPECT_EQ(o.exit, 20) << Describe(o);
    const auto at = std::find(o.progress.begin(), o.progress.end(), "P:60");
    ASSERT_NE(at, o.progress.end()) << Describe(o);
    const Lines writing(at + 1, o.progress.end() - 1);
    ASSERT_FALSE(writing.empty()) << Describe(o);
    for (const std::string &p : writing)
        EXPECT_EQ(p, "P:100") << Describe(o);
    EXPECT_EQ(o.progress.back(), "P:-20");
    EXPECT_TRUE(Logged(o, "Try to Update [/dev/mtd3] 3 counts failed ..."));
    EXPECT_TRUE(WholeFlash() == before);
}

TEST_F(FlashUpdate, FailedBackupLeavesTheFlashUntouched)
{
    // A seventh FIS record that no device belongs to.
    auto records = simkernel::FisRecordsFor(Flash());
    records.push_back({"spare", 0, 0, kEb, 0, 0});
    const Bytes dir = simkernel::MakeFisDirectory(records, kEb);
    opts_.flash.contents["FIS Directory"] = std::string(dir.begin(), dir.end());
    const Bytes before = WholeFlash();
    const sim::UpdateOutcome o = Run({});
    EXPECT_EQ(o.exit, 15) << Describe(o);
    EXPECT_EQ(o.progress.back(), "P:-15");
    EXPECT_EQ(o.progress[o.progress.size() - 2], "P:55") << "six partitions were saved";
    EXPECT_TRUE(Logged(o, "UPDTBackupOldPartition(")) << Describe(o);
    EXPECT_TRUE(Logged(o, "): fail to get device path"));
    EXPECT_TRUE(Logged(o, "fail to backup old patch info "));
    EXPECT_EQ(o.history.back(), FailedLine(15));
    EXPECT_TRUE(WholeFlash() == before);
    EXPECT_TRUE(simkernel::Select(Journal(), "MEMERASE").empty());
    // The backup stays for whoever looks after the failed run.
    EXPECT_EQ(Device().ListDir("/volume1/upd@te/b@ckup"),
              (Lines{"mtd_FIS Directory", "mtd_RedBoot", "mtd_RedBoot Config", "mtd_rd.gz", "mtd_vendor", "mtd_zImage"}));
    const simkernel::Partition &z = *Flash().Find("zImage");
    EXPECT_EQ(Device().ReadFile("/volume1/upd@te/b@ckup/mtd_zImage"),
              std::string(before.begin() + z.start, before.begin() + z.start + z.size));
}

TEST_F(FlashUpdate, FailuresBeforeTheWriteEndTheRunWithTheFlashUntouched)
{
    struct Case {
        const char *what;
        std::vector<simkernel::FisRecord> records;
        bool terminated;
        int code;
        const char *log;
    };
    const simkernel::FlashLayout flash = simkernel::PresetLayout(simkernel::FlashModel::Flash);
    auto noFis = simkernel::FisRecordsFor(flash);
    noFis.pop_back();
    auto fisFirst = simkernel::FisRecordsFor(flash);
    fisFirst[0].start = flash.flash_size - kEb;
    const Case cases[] = {
        {"a directory without its end record", std::vector<simkernel::FisRecord>(kEb / 256, {"x", 0, 0, kEb, 0, 0}), false,
         18, "fail to get partition info"},
        {"no FIS Directory record", noFis, true, 19, "): flashsize == 0"},
        {"the boot loader behind the FIS directory", fisFirst, true, 19, "): flashsize == 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dev_.reset();
        opts_ = {};
        Bytes dir = simkernel::MakeFisDirectory(c.records, kEb);
        dir.resize(kEb);
        opts_.flash.contents["FIS Directory"] = std::string(dir.begin(), dir.end());
        const Bytes before = WholeFlash();
        const sim::UpdateOutcome o = Run({});
        EXPECT_EQ(o.exit, c.code) << Describe(o);
        EXPECT_EQ(o.progress.back(), "P:-" + std::to_string(c.code));
        EXPECT_TRUE(Logged(o, c.log)) << Describe(o);
        EXPECT_TRUE(WholeFlash() == before);
        EXPECT_FALSE(Device().Exists("/volume1/upd@te/b@ckup"));
        EXPECT_FALSE(Logged(o, "UPDTRollBack"));
    }
}

// The erase pass: 512 KiB requests, then the rest in erase blocks; an
// erase size above 512 KiB gives the partition up at once.
TEST_F(FlashUpdate, EraseRequestsFollowThePartitionAndEraseSize)
{
    struct Case {
        uint32_t zimage;
        std::vector<uint32_t> lengths;
    };
    const Case cases[] = {
        {1536 * kKiB, {512 * kKiB, 512 * kKiB, 512 * kKiB}},
        {1216 * kKiB, {512 * kKiB, 512 * kKiB, kEb, kEb, kEb}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zimage);
        dev_.reset();
        opts_ = {};
        simkernel::FlashLayout flash = simkernel::PresetLayout(simkernel::FlashModel::Flash);
        const uint32_t shrink = flash.parts[1].size - c.zimage;
        flash.parts[1].size = c.zimage;
        flash.parts[2].start -= shrink;
        flash.parts[2].size += shrink;
        opts_.Kernel().layout = flash;
        sim::FlashImagesSpec images;
        images.sizes["zImage"] = 700 * kKiB;
        images.fis_directory = false;
        UseImages(images);
        const sim::UpdateOutcome o = Run({"-g"});
        ASSERT_EQ(o.exit, 0) << Describe(o);
        std::vector<uint32_t> lengths;
        uint64_t next = 0;
        for (const auto &e : simkernel::Select(Journal(), "MEMERASE", "zImage")) {
            EXPECT_EQ(e.Num("start"), next);
            next += e.Num("length");
            lengths.push_back(static_cast<uint32_t>(e.Num("length")));
        }
        EXPECT_EQ(lengths, c.lengths);
    }
}

TEST_F(FlashUpdate, EraseSizeAbove512KiBGivesThePartitionUp)
{
    opts_.Kernel().layout = simkernel::PresetLayout(simkernel::FlashModel::Flash, 16 * kMiB, kMiB);
    UseImages(Only(Flash(), {"zImage"}));
    const Bytes before = WholeFlash();
    const sim::UpdateOutcome o = Run({});
    EXPECT_EQ(o.exit, 20) << Describe(o);
    EXPECT_TRUE(Logged(o, "(UPDTDoPatch) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!"));
    EXPECT_TRUE(Logged(o, "(UPDTDoPatch) Try to Update [/dev/mtd1] 0 counts failed ..."));
    EXPECT_FALSE(Logged(o, "Try to Write MTD Partition"));
    EXPECT_TRUE(WholeFlash() == before);
}

TEST_F(FlashUpdate, GroupUpdateWritesWithoutBackupAndNeverRollsBack)
{
    UseImages(Only(Flash(), {"zImage", "rd.gz"}));
    const Bytes before = WholeFlash();
    sim::UpdateOutcome o = Run({"-g"});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    ExpectPlannedFlash(before);
    EXPECT_FALSE(Logged(o, "UPDTBackupOldPartition"));
    EXPECT_FALSE(Logged(o, "szCmd="));
    EXPECT_EQ(Lines(o.progress.begin(), o.progress.begin() + 5), (Lines{"A:10", "P:0", "P:10", "P:20", "P:60"}));

    // Failing for good: no backup, so no roll-back; zImage keeps its new
    // image, rd.gz what the last attempt left.
    dev_.reset();
    opts_ = {};
    UseImages(Only(Flash(), {"zImage", "rd.gz"}));
    opts_.Kernel().faults.push_back({FaultOp::Write, "rd.gz", 3, 0, EIO});
    o = Run({"-g"});
    EXPECT_EQ(o.exit, 20) << Describe(o);
    EXPECT_FALSE(Logged(o, "UPDTRollBack"));
    const simkernel::Partition &z = *Flash().Find("zImage");
    EXPECT_TRUE(At(z.start, static_cast<uint32_t>(Image("zImage").size())) == Image("zImage"));
}

TEST_F(FlashUpdate, BootLoaderScriptRunsFromTheUpdaterDirectoryAndItsStatusIsIgnored)
{
    spec_.uboot_do_upd = "#!/bin/sh\npwd > /tmp/uboot.cwd\nexit 1\n";
    const sim::UpdateOutcome o = Run({"-g"});
    EXPECT_EQ(o.exit, 0) << Describe(o);
    EXPECT_EQ(Device().ReadFile("/tmp/uboot.cwd"), "/volume1/upd@te\n");
    EXPECT_FALSE(Logged(o, "Skip bootloader update"));
    EXPECT_LT(LogIndex(o, "This is junior"), LogIndex(o, "number of partitions"));
}

}  // namespace
}  // namespace e2e
