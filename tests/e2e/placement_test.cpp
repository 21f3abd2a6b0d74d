// The system archive placement at the end of the post-action, end to end:
// the archive moved or decompressed onto the volume with the progress
// following the result, the checksum line beside it, the package files next
// to it, and every failure leaving nothing half-placed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <sstream>

#include "e2e/update_fixture.h"
#include "vlibc.h"

namespace e2e {
namespace {

constexpr char kVolume[] = "/volume1";

std::vector<std::string> Names(const std::vector<sim::FileSum> &files)
{
    std::vector<std::string> out;
    for (const auto &f : files)
        out.push_back(f.name);
    return out;
}

const sim::FileSum *Find(const std::vector<sim::FileSum> &files, const std::string &name)
{
    for (const auto &f : files)
        if (f.name == name)
            return &f;
    return nullptr;
}

// The values written under C between the post-action's C:0 and C:70.
std::vector<int> DecompressionProgress(const sim::UpdateOutcome &o)
{
    std::vector<int> out;
    for (const auto &p : o.progress)
        if (p.rfind("C:", 0) == 0)
            out.push_back(std::atoi(p.c_str() + 2));
    return out;
}

class Placement : public UpdateTest {
protected:
    // The four extracted sizes of VERSION, in KiB, fixed so that the room
    // rule can be set up exactly (the archives stay what they are).
    void FixSizes(long extract, long packages, long indexdb, long hdpack)
    {
        spec_.version_set["extractsize"] = std::to_string(extract);
        spec_.version_set["packageextractsize"] = std::to_string(packages);
        spec_.version_set["indexdbextractsize"] = std::to_string(indexdb);
        spec_.version_set["varnhdpackimgextractsize"] = std::to_string(hdpack);
    }

    // /volume1 as an ext4 file system of 1 KiB blocks with exactly this
    // much free once the package is in place.
    void VolumeWithFree(std::uint64_t kib, sim::VolumeFs fs = sim::VolumeFs::Ext4)
    {
        sim::Volume v {kVolume, 64};
        v.fs = fs;
        v.avail_kib = kib;
        opts_.AddVolume(v);
    }

    // What "xz -cd" of the package's archive gives, as the device's own
    // program computes it.
    std::string ExpectedTarSum()
    {
        const sim::RunResult r =
            Device().Run({"/bin/sh", "-c", "xz -cd /volume1/upd@te/hda1.tgz | cksum"});
        EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
        return r.stdout_text;
    }

    // The single line of the list beside the archive, checked field by field
    // against the placed file: its cksum line, size plus sample offset and
    // the sample at that offset.
    void ExpectListVerifies(const std::string &archive)
    {
        const std::string list = Device().ReadFile(std::string(kVolume) + "/checksum.varn");
        ASSERT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
        std::istringstream in(list);
        std::string crc, size, name;
        long long sizePlusOffset = -1, sample = -1;
        in >> crc >> size >> name >> sizePlusOffset >> sample;
        const std::vector<sim::FileSum> placed = sim::PlacementResults(Device());
        const sim::FileSum *f = Find(placed, archive);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(name, archive);
        EXPECT_EQ(crc, std::to_string(f->cksum));
        EXPECT_EQ(size, std::to_string(f->size));
        const long long offset = sizePlusOffset - static_cast<long long>(f->size);
        ASSERT_GE(offset, 0);
        ASSERT_LE(offset + 4, static_cast<long long>(f->size));
        const std::string bytes = Device().ReadFile(std::string(kVolume) + "/" + archive).substr(offset, 4);
        long long sum = 0;
        for (unsigned char c : bytes)
            sum += c;
        EXPECT_EQ(sample, sum);
        // And the checksum-list verifier accepts the volume's list.
        EXPECT_EQ(ListVerifierCode(Device(), kVolume), 0);
    }
};

TEST_F(Placement, DecompressedWithRoomFollowingTheResult)
{
    sim::SetSystemArchiveSize(spec_, 6 << 20);
    const sim::UpdateOutcome o = Run({});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    // C:0 of the post-action, the samples of the growing result (never
    // falling, never above 70; none when xz ends before the first look),
    // C:70 after it, C:100 at its end.
    const std::vector<int> c = DecompressionProgress(o);
    ASSERT_GE(c.size(), 3u) << Describe(o);
    EXPECT_EQ(c.front(), 0);
    EXPECT_EQ(c[c.size() - 2], 70);
    EXPECT_EQ(c.back(), 100);
    for (size_t i = 1; i + 1 < c.size(); ++i) {
        EXPECT_LE(c[i - 1], c[i]) << Describe(o);
        EXPECT_LE(c[i], 70);
    }
    EXPECT_TRUE(Logged(o, "Decompress hda1.tgz to VarnUpgrade.tar")) << Describe(o);
    EXPECT_TRUE(Logged(o, "checksum of /volume1/VarnUpgrade.tar is written"));

    const std::vector<sim::FileSum> placed = sim::PlacementResults(Device());
    EXPECT_EQ(Names(placed), (Lines{"VarnUpgrade.tar", "VarnUpgradePackages/PhotoStation.spk",
                                    "VarnUpgradeIndexdb.txz", "VarnUpgradeVarnhdpackImg.txz",
                                    "checksum.varn"}));
    const sim::FileSum *tar = Find(placed, "VarnUpgrade.tar");
    ASSERT_NE(tar, nullptr);
    EXPECT_EQ(ExpectedTarSum(), std::to_string(tar->cksum) + " " + std::to_string(tar->size) + "\n");
    ExpectListVerifies("VarnUpgrade.tar");
    // The decompression leaves the archive; the package files were moved.
    EXPECT_TRUE(Device().Exists("/volume1/upd@te/hda1.tgz"));
    for (const char *moved : {"packages", "indexdb.txz", "varnhdpack_img.txz"})
        EXPECT_FALSE(Device().Exists(std::string("/volume1/upd@te/") + moved)) << moved;
}

// The choice between moving and decompressing, at its edges.
TEST_F(Placement, MoveOrDecompressByRoomAndOption)
{
    struct Case {
        const char *name;
        long extract, packages, indexdb, hdpack;
        std::uint64_t freeKib;  // 0: the default volume
        std::vector<std::string> args;
        bool decompress;
        const char *logged;
    };
    // S = 200 + 8 + 20 + 30 = 258 KiB; decompressed from S + 10240 free.
    const Case cases[] = {
        {"exactly the room", 200, 8, 20, 30, 258 + 10240, {}, true, nullptr},
        {"one KiB short", 200, 8, 20, 30, 258 + 10239, {}, false, "Require 10498 KB > free space 10497 KB"},
        {"-x without room", 200, 8, 20, 30, 258 + 10239, {"-x"}, true, nullptr},
        {"sizes adding up to 0", 0, 0, 0, 0, 0, {}, false, "Bad parameters 0"},
        {"-x with sizes of 0", 0, 0, 0, 0, 0, {"-x"}, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartAfresh();
        FixSizes(c.extract, c.packages, c.indexdb, c.hdpack);
        if (c.freeKib)
            VolumeWithFree(c.freeKib);
        const sim::UpdateOutcome o = Run(c.args);
        ASSERT_EQ(o.exit, 0) << Describe(o);
        const std::string archive = c.decompress ? "VarnUpgrade.tar" : "VarnUpgrade.tar.gz";
        const std::vector<sim::FileSum> placed = sim::PlacementResults(Device());
        EXPECT_NE(Find(placed, archive), nullptr) << Describe(o);
        EXPECT_EQ(Find(placed, c.decompress ? "VarnUpgrade.tar.gz" : "VarnUpgrade.tar"), nullptr);
        EXPECT_EQ(Logged(o, "Decompress hda1.tgz to VarnUpgrade.tar"), c.decompress);
        EXPECT_EQ(Logged(o, "Move hda1.tgz to VarnUpgrade.tar.gz"), !c.decompress);
        EXPECT_EQ(Device().Exists("/volume1/upd@te/hda1.tgz"), c.decompress);
        if (c.logged) {
            EXPECT_TRUE(Logged(o, c.logged)) << Describe(o);
        }
        ExpectListVerifies(archive);
        // A sum of 0 shows no progress beyond 0 while decompressing.
        if (c.extract == 0) {
            for (int v : DecompressionProgress(o))
                EXPECT_TRUE(v == 0 || v == 70 || v == 100) << v;
        }
    }
}

// Package files that the package lacks, or whose move fails (only logged):
// the rest is placed, the archive and its list stay, the run succeeds.
TEST_F(Placement, PackageWithoutSomeFiles)
{
    struct Case {
        const char *name;
        bool hda1, packages, indexdb, hdpack;
        const char *fault;  // a program fault, or nullptr
        Lines placed;
    };
    const Case cases[] = {
        {"no system archive", false, true, true, true, nullptr,
         {"VarnUpgradePackages/PhotoStation.spk", "VarnUpgradeIndexdb.txz", "VarnUpgradeVarnhdpackImg.txz"}},
        {"the archive alone", true, false, false, false, nullptr, {"VarnUpgrade.tar", "checksum.varn"}},
        {"a package file not moved", true, true, true, true, "mv=fail:indexdb.txz",
         {"VarnUpgrade.tar", "VarnUpgradePackages/PhotoStation.spk", "VarnUpgradeVarnhdpackImg.txz",
          "checksum.varn"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartAfresh();
        spec_.hda1.present = c.hda1;
        if (!c.packages)
            spec_.packages.reset();
        spec_.indexdb.present = c.indexdb;
        spec_.varnhdpack_img.present = c.hdpack;
        if (c.fault)
            sim::AddProgramFault(opts_, c.fault);
        const sim::UpdateOutcome o = Run({});
        ASSERT_EQ(o.exit, 0) << Describe(o);
        EXPECT_EQ(Names(sim::PlacementResults(Device())), c.placed);
        if (c.fault) {
            EXPECT_TRUE(Logged(o, "mv indexdb.txz to /volume1/VarnUpgradeIndexdb.txz fail.")) << Describe(o);
        }
        if (!c.hda1) {
            EXPECT_EQ(o.progress, (Lines{"C:0", "C:70", "C:100", "R:0", "R:0"})) << Describe(o);
        }
    }
}

// Every failure of the archive step removes what was placed and ends the
// run with 26 under C; without the flash stage there is no roll-back.
TEST_F(Placement, FailuresLeaveNothingPlaced)
{
    struct Case {
        const char *name;
        std::string fault;
        std::uint64_t freeKib;
        std::vector<std::string> args;
        const char *logged;
    };
    const Case cases[] = {
        {"xz fails", "xz=fail@64K", 0, {"-x"}, "UPDTExecute(/usr/bin/xz -cd \"/volume1/upd@te/hda1.tgz\" > "
                                                 "\"/volume1/VarnUpgrade.tar\") fail."},
        {"xz is killed", "xz=kill@512K", 0, {"-x"}, "fail."},
        {"the decompression child is killed", "xz=kill-caller@512K", 0, {"-x"},
         "decompression ended by signal 9"},
        {"the volume fills up", "", 512, {"-x"}, "fail."},
        {"cksum fails", "cksum=fail:VarnUpgrade", 0, {"-x"}, "cksum of VarnUpgrade.tar failed"},
        {"cksum fails after a move", "cksum=fail:VarnUpgrade", 0, {"move"}, "cksum of VarnUpgrade.tar.gz failed"},
        {"the move fails", "mv=fail:hda1.tgz", 0, {"move"}, "UPDTExecute(/bin/mv -f \"/volume1/upd@te/hda1.tgz\" "
                                                       "\"/volume1/VarnUpgrade.tar.gz\") fail."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartAfresh();
        sim::SetSystemArchiveSize(spec_, 2 << 20);
        std::vector<std::string> args = c.args;
        if (args == std::vector<std::string> {"move"}) {
            // More than the volume has room for once extracted: moved.
            spec_.version_set["extractsize"] = "1000000";
            args.clear();
        }
        if (!c.fault.empty())
            sim::AddProgramFault(opts_, c.fault);
        // A tmpfs keeps nothing back for root, whom the updater runs as.
        if (c.freeKib)
            VolumeWithFree(c.freeKib, sim::VolumeFs::Tmpfs);
        const sim::UpdateOutcome o = Run(args);
        EXPECT_EQ(o.exit, 26) << Describe(o);
        EXPECT_EQ(o.progress.back(), "C:-26") << Describe(o);
        EXPECT_TRUE(Logged(o, c.logged)) << Describe(o);
        EXPECT_TRUE(Logged(o, "Fail to move/extract hda1 and packages!!"));
        EXPECT_EQ(o.history.back(), FailedLine(26));
        if (!c.fault.empty()) {
            EXPECT_NE(Device().TryReadFile(sim::kProgramFaultsFired).value_or(""), "") << "fault never fired";
        }
        // Nothing of the archive, no package file; at most the list, which
        // the removal leaves.
        for (const auto &f : sim::PlacementResults(Device()))
            EXPECT_EQ(f.name, "checksum.varn");
        EXPECT_FALSE(Logged(o, "(UPDTRollBack)"));
    }
}

// With the flash stage done, a failed placement takes the roll-back path:
// the flash is written back and the volume is cleared.
TEST_F(Placement, FailureAfterTheFlashRollsBack)
{
    spec_.noflashupdate = false;
    sim::AddProgramFault(opts_, "xz=fail");
    const sim::UpdateOutcome o = Run({"-x"});
    EXPECT_EQ(o.exit, 26) << Describe(o);
    EXPECT_EQ(o.progress.back(), "C:-26");
    EXPECT_TRUE(Logged(o, "(UPDTRollBack)")) << Describe(o);
    EXPECT_TRUE(sim::PlacementResults(Device()).empty());
}

// Results of an earlier run are replaced, never nested or left beside the
// new ones.
TEST_F(Placement, EarlierResultsAreReplaced)
{
    opts_.Put("/volume1/VarnUpgrade.tar", "stale tar of an earlier run");
    opts_.Put("/volume1/VarnUpgradePackages/Old.spk", "stale package");
    opts_.Put("/volume1/VarnUpgradeIndexdb.txz", "stale index");
    const sim::UpdateOutcome o = Run({});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    const std::vector<sim::FileSum> placed = sim::PlacementResults(Device());
    EXPECT_EQ(Names(placed), (Lines{"VarnUpgrade.tar", "VarnUpgradePackages/PhotoStation.spk",
                                    "VarnUpgradeIndexdb.txz", "VarnUpgradeVarnhdpackImg.txz",
                                    "checksum.varn"}))
        << Describe(o);
    EXPECT_NE(Device().ReadFile("/volume1/VarnUpgradeIndexdb.txz"), "stale index");

    // The same volume when the next package is moved: the decompressed
    // archive of the run before does not stay beside it.
    StartAfresh();
    opts_.Put("/volume1/VarnUpgrade.tar", "stale tar of an earlier run");
    opts_.MakeDir("/volume1/VarnUpgrade.tar.gz");
    FixSizes(1, 1, 1, 1);
    VolumeWithFree(10000);
    const sim::UpdateOutcome moved = Run({});
    ASSERT_EQ(moved.exit, 0) << Describe(moved);
    EXPECT_EQ(Names(sim::PlacementResults(Device())),
              (Lines{"VarnUpgrade.tar.gz", "VarnUpgradePackages/PhotoStation.spk", "VarnUpgradeIndexdb.txz",
                     "VarnUpgradeVarnhdpackImg.txz", "checksum.varn"}))
        << Describe(moved);
}

}  // namespace
}  // namespace e2e
