// The recovery-patch backup of the post-action, end to end: the package's
// own system files and their checksum lines in /.varn/patch of the system
// partition, the room test, and the dual-head rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "e2e/update_fixture.h"
#include "vlibc.h"

namespace e2e {
namespace {

constexpr char kOk[] = "successfully backup image for System Migration in path (/tmpRoot/.varn/patch).";
constexpr char kFailed[] = "fail to back up image to /tmpRoot/.varn/patch";

std::set<std::string> LineSet(const std::string &text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.insert(line);
    return out;
}

std::vector<std::string> Names(const std::vector<sim::FileSum> &files)
{
    std::vector<std::string> out;
    for (const auto &f : files)
        out.push_back(f.name);
    return out;
}

// "name size cksum" of each file, to compare two looks at a directory.
std::vector<std::string> Sums(const std::vector<sim::FileSum> &files)
{
    std::vector<std::string> out;
    for (const auto &f : files)
        out.push_back(f.name + " " + std::to_string(f.size) + " " + std::to_string(f.cksum));
    return out;
}

class RecoveryPatch : public UpdateTest {
protected:
    void SetUp() override
    {
        UpdateTest::SetUp();
        if (IsSkipped())
            return;
        // A RAID model: its system partition is /dev/md0.
        UseModel(sim::Model::Emmc);
    }

    // The system partition of the model (a RAID model's md0).
    std::string SystemDevice() const { return opts_.model == sim::Model::Usb ? "/dev/sda1" : "/dev/md0"; }

    // The patch files of the updater directory: its regular files but the
    // archives, the list and the boot loader.
    std::vector<std::string> PatchFiles()
    {
        std::vector<std::string> out;
        for (const std::string &n : Device().ListDir("/volume1/upd@te")) {
            const std::string path = "/volume1/upd@te/" + n;
            if (Device().IsDir(path) || n == "hda1.tgz" || n == "indexdb.txz" || n == "varnhdpack_img.txz" ||
                n == "checksum.varn" || n == "RedBoot.msys")
                continue;
            out.push_back(n);
        }
        return out;
    }

    // The package's checksum list lines that name `file` (the copy in the
    // updater directory, which the run does not change).
    std::set<std::string> PackageLines(const std::vector<std::string> &files)
    {
        std::set<std::string> out;
        for (const std::string &line : LineSet(Device().ReadFile("/volume1/upd@te/checksum.varn")))
            for (const std::string &f : files)
                if (line.find(" " + f + " ") != std::string::npos)
                    out.insert(line);
        return out;
    }

    // A system partition of `mib` MiB holding an old recovery patch.
    void SmallSystemPartition(unsigned mib)
    {
        sim::FileSystemImage fs(SystemDevice());
        fs.size_mib = mib;
        fs.Put("/.varn/patch/zImage", "old kernel").Put("/.varn/patch/checksum.varn", "old list\n");
        opts_.PutFileSystem(fs);
    }

    // Whether /tmpRoot is still mounted in the device.
    bool RootMounted()
    {
        return Device().Run({"/bin/grep", "-q", " /tmpRoot ", "/proc/self/mounts"}).exit_status == 0;
    }
};

TEST_F(RecoveryPatch, RefreshedWithThePackagesFilesAndTheirLines)
{
    // A name with blanks and one that a shell would read as commands: each
    // stays one word of the grep and selects its own line.
    spec_.extra_files["RedBoot Config"] = {"config bytes", 0644};
    spec_.extra_files["x;touch pwned"] = {"hostile", 0644};
    spec_.extra_files["$(touch pwned2)"] = {"hostile too", 0644};
    // The temporary list of an earlier run: none of it reaches the new list.
    opts_.Put("/tmp/checksum.varn.recover", "1 2 stale.bin 3 4\n");
    const sim::UpdateOutcome o = Run({});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    EXPECT_TRUE(Logged(o, kOk)) << Describe(o);
    // Before the archive is placed.
    EXPECT_LT(LogIndex(o, kOk), LogIndex(o, "Decompress hda1.tgz"));
    EXPECT_FALSE(Device().Exists("/volume1/upd@te/pwned"));
    EXPECT_FALSE(Device().Exists("/volume1/upd@te/pwned2"));
    EXPECT_FALSE(RootMounted());

    std::string list;
    const auto recovery = sim::RecoveryDirectory(Device(), &list);
    ASSERT_TRUE(recovery.has_value());
    // The package's files but the archives, the list and the boot loader;
    // the old copy (zImage) is gone.
    const std::vector<std::string> files = PatchFiles();
    for (const char *name : {"$(touch pwned2)", "RedBoot Config", "VERSION", "updater", "x;touch pwned"})
        EXPECT_EQ(std::count(files.begin(), files.end(), name), 1) << name;
    std::vector<std::string> expected = files;
    expected.push_back("checksum.varn");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(*recovery), expected);
    EXPECT_EQ(LineSet(list), PackageLines(files));
    // Each copy is the package's file (the package's zImage in place of the
    // old one).
    for (const sim::FileSum &f : *recovery) {
        if (f.name == "checksum.varn")
            continue;
        const auto want = sim::SumOfFile(Device(), "/volume1/upd@te/" + f.name, f.name);
        ASSERT_TRUE(want.has_value()) << f.name;
        EXPECT_EQ(Sums({f}), Sums({*want}));
    }
}

// The recovery-patch check accepts the copy, on both models with flash
// images: their names with blanks ("RedBoot Config", "FIS Directory") and
// names that read like options of cp and grep are copied with their lines.
TEST_F(RecoveryPatch, TheCopyVerifies)
{
    const Lines names = {"RedBoot Config", "FIS Directory", "-rf.bin", "--help.bin"};
    for (const sim::Model model : {sim::Model::Flash, sim::Model::Emmc}) {
        SCOPED_TRACE(sim::ModelName(model));
        dev_.reset();
        opts_ = {};
        UseModel(model);
        spec_.extra_files["-rf.bin"] = {"not an option", 0644};
        spec_.extra_files["--help.bin"] = {"nor this", 0644};
        const sim::UpdateOutcome o = Run({});
        ASSERT_EQ(o.exit, 0) << Describe(o);
        std::string list;
        const auto recovery = sim::RecoveryDirectory(Device(), &list);
        ASSERT_TRUE(recovery.has_value());
        const std::vector<std::string> copied = Names(*recovery);
        for (const std::string &name : names) {
            EXPECT_EQ(std::count(copied.begin(), copied.end(), name), 1) << name;
            ASSERT_EQ(PackageLines({name}).size(), 1u) << name;
            EXPECT_TRUE(LineSet(list).count(*PackageLines({name}).begin())) << name;
        }
        EXPECT_EQ(ListVerifierCode(Device(), "/.varn/patch", SystemDevice()), 0);
        // The updater's own check, of the partition mounted where it is told.
        ASSERT_TRUE(Device().Run({"/bin/sh", "-c", "mkdir -p /mnt/sys && mount -o ro " + SystemDevice() + " /mnt/sys"})
                        .ok());
        const sim::UpdateOutcome a = Run({"-a", "/mnt/sys"});
        EXPECT_EQ(a.exit, 0) << Describe(a);
    }
}

// Failures of the step on a system that is not dual-head: logged, and the
// update goes on to place the archive.
TEST_F(RecoveryPatch, FailuresAreOnlyLoggedOnAnOrdinarySystem)
{
    struct Case {
        const char *name;
        unsigned partitionMib;  // 0: the default
        std::string fault;
        bool unlisted;          // a file in the updater directory without a line
        bool tooMany;           // 33 patch files
        Lines logged;
        bool oldCopyKept;
    };
    const Case cases[] = {
        {"no room", 2, "", false, false, {"not enough space.", "not enough space for backup varn image."}, true},
        {"a copy fails", 0, "cp=fail:.varn/patch", false, false,
         {"fail to backup image files. file(", kFailed}, false},
        {"a file without a checksum line", 0, "", true, false,
         {"failed to get checksum, file(unlisted.bin), Error[1]", kFailed}, false},
        {"33 patch files", 0, "", false, true, {"fail to get system patch file names"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dev_.reset();
        opts_ = sim::DeviceOptions {};
        UseModel(sim::Model::Emmc);
        if (c.partitionMib)
            SmallSystemPartition(c.partitionMib);
        if (!c.fault.empty())
            sim::AddProgramFault(opts_, c.fault);
        if (c.unlisted)
            opts_.Put("/volume1/upd@te/unlisted.bin", "no line for this one");
        if (c.tooMany)
            for (int i = 0; i < 33; ++i)
                spec_.extra_files["extra" + std::to_string(i)] = {"x", 0644};
        const auto before = sim::RecoveryDirectory(Device());
        ASSERT_TRUE(before.has_value());
        const sim::UpdateOutcome o = Run({});
        EXPECT_EQ(o.exit, 0) << Describe(o);
        for (const auto &l : c.logged)
            EXPECT_TRUE(Logged(o, l)) << l << "\n" << Describe(o);
        EXPECT_FALSE(Logged(o, kOk));
        EXPECT_FALSE(Logged(o, "Failed to backup image"));
        EXPECT_TRUE(Logged(o, "checksum of /volume1/VarnUpgrade.tar is written"));
        EXPECT_FALSE(RootMounted());
        const auto recovery = sim::RecoveryDirectory(Device());
        ASSERT_TRUE(recovery.has_value());
        if (c.oldCopyKept) {
            EXPECT_EQ(Sums(*recovery), Sums(*before));
        } else {
            // A failure after the clearing leaves no list, and none of the
            // old copy.
            const auto names = Names(*recovery);
            EXPECT_EQ(std::count(names.begin(), names.end(), "checksum.varn"), 0);
            const auto now = Sums(*recovery);
            for (const std::string &old : Sums(*before))
                EXPECT_EQ(std::count(now.begin(), now.end(), old), 0) << old;
        }
    }
}

// On a dual-head system the failure ends the update with 61 through the
// roll-back path: the flash is written back, nothing is placed.
TEST_F(RecoveryPatch, DualHeadFailureRollsBack)
{
    UseModel(sim::Model::Flash);
    spec_.noflashupdate = false;
    opts_.Set("/etc.defaults/varninfo.conf", "support_dual_head", "yes");
    SmallSystemPartition(2);
    const sim::UpdateOutcome o = Run({});
    EXPECT_EQ(o.exit, 61) << Describe(o);
    EXPECT_EQ(o.progress.back(), "C:-61");
    EXPECT_TRUE(Logged(o, "not enough space for backup varn image."));
    EXPECT_TRUE(Logged(o, "Failed to backup image"));
    EXPECT_TRUE(Logged(o, "(UPDTRollBack)")) << Describe(o);
    EXPECT_FALSE(Logged(o, "hda1.tgz"));
    EXPECT_TRUE(sim::PlacementResults(Device()).empty());
    EXPECT_EQ(o.history.back(), FailedLine(61));
}

// Runs that make no recovery-patch backup at all.
TEST_F(RecoveryPatch, NotMadeOnUsbboxModelsNorInGroupOrSmallUpdates)
{
    struct Case {
        const char *name;
        bool usbbox;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"usbbox model", true, {}},
        {"group update", false, {"-g"}},
        {"small update", false, {"-r", "/volume1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dev_.reset();
        opts_ = sim::DeviceOptions {};
        UseModel(sim::Model::Emmc);
        if (c.usbbox)
            opts_.Set("/etc.defaults/varninfo.conf", "usbbox", "yes");
        const sim::UpdateOutcome o = Run(c.args);
        EXPECT_EQ(o.exit, 0) << Describe(o);
        EXPECT_FALSE(Logged(o, "tmpRoot")) << Describe(o);
        const auto recovery = sim::RecoveryDirectory(Device());
        ASSERT_TRUE(recovery.has_value());
        EXPECT_EQ(Names(*recovery), (Lines{"VERSION", "checksum.varn", "zImage"}));
    }
}

}  // namespace
}  // namespace e2e
