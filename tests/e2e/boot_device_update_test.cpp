// The boot-device roads of the flash stage, end to end: the real updater on
// a simulated USB-boot device (boot partition /dev/varnboot2 under the boot
// lock, then the boot loader in flash) and on an eMMC model (boot partition
// /dev/sda4, then the MTD flash), judged by what the partition and the flash
// hold afterwards, the progress values, the history, the syslog, the
// kernel's install count and the device's cksum calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/flash_layout.h"
#include "kernel/journal.h"
#include "package/flash_images.h"
#include "update_fixture.h"

namespace e2e {
namespace {

using Files = std::map<std::string, std::string>;
using Bytes = std::vector<uint8_t>;

constexpr char kBackup[] = "/volume1/varnb@ckup";
const Lines kArchives = {"hda1.tgz", "indexdb.txz", "varnhdpack_img.txz"};

class BootDeviceUpdate : public UpdateTest {
protected:
    // A fresh device of the model with its sample package (flash stage
    // included); a table row calls it again.
    void Fresh(sim::Model model)
    {
        dev_.reset();
        opts_ = {};
        UseModel(model);
        spec_.noflashupdate = false;
    }

    // A run with devsim's faults: the device's (boot partition, flash) go
    // into the device before it is built, the rest to the shim.
    Lines Prepare(const Lines &faults)
    {
        EXPECT_FALSE(dev_) << "faults go in before the device is built";
        return sim::ApplyProgramFaults(opts_, sim::ApplyFlashFaults(opts_, sim::ApplyBootFaults(opts_, faults)));
    }
    // ... and every one of them fired.
    sim::UpdateOutcome RunWith(const Lines &args, const Lines &faults)
    {
        sim::UpdateOutcome o = Run(args, Prepare(faults));
        EXPECT_EQ(o.unfired_faults, Lines{});
        return o;
    }

    // The archives and the list as the boot partition holds them now.
    static Files BootFiles(const sim::UpdateOutcome &o)
    {
        EXPECT_TRUE(o.boot_partition.error.empty()) << o.boot_partition.error;
        Files out;
        for (const sim::BootFile &f : o.boot_partition.files)
            if (f.name != ".varnsim-filler")
                out[f.name] = f.content;
        return out;
    }
    Files Installed() const { return sim::InstalledBootFiles(opts_.model); }

    // A file of the package as it was put into the device: the post-action
    // moves some of them out of the updater directory.
    std::string PackageFile(const std::string &name)
    {
        Device();
        const std::string path = std::string(sim::kUpdaterDir) + "/" + name;
        const std::string *content = nullptr;
        for (const auto &[p, entry] : opts_.entries)
            if (p == path && entry.kind == sim::DeviceOptions::Entry::File)
                content = &entry.content;  // the last one counts
        EXPECT_TRUE(content) << "no package file " << name;
        return content ? *content : std::string();
    }

    // The package's checksum lines for these names, in this order, as grep
    // selects them.
    std::string PackageLines(const Lines &names)
    {
        std::string out;
        for (const std::string &n : names) {
            std::istringstream list(PackageFile("checksum.varn"));
            for (std::string line; std::getline(list, line);)
                if (line.find(n) != std::string::npos)
                    out += line + "\n";
        }
        return out;
    }

    // What a run that installed these archives leaves on the partition.
    Files NewFiles(const Lines &archives)
    {
        Files f;
        for (const std::string &n : archives)
            f[n] = PackageFile(n);
        f["checksum.varn"] = PackageLines(archives);
        return f;
    }

    static Lines FlagWrites(const sim::UpdateOutcome &o)
    {
        Lines out;
        for (const auto &e : simkernel::Select(o.kernel_journal, "install_flag"))
            out.push_back(e.Str("value"));
        return out;
    }

    // The pauses of `seconds` the updater asked for (the shim cuts them
    // short).
    static int Pauses(const sim::UpdateOutcome &o, long long seconds)
    {
        const auto &sleeps = o.journal.sleeps;
        return static_cast<int>(std::count_if(sleeps.begin(), sleeps.end(), [&](const sim::ShimSleep &s) {
            return s.requested_us == seconds * 1000000;
        }));
    }

    // Whether /tmp/bootmnt is still a mount point in the device. grep says
    // so with 0 (found) or 1 (not found); anything else is a probe that did
    // not look, and fails the test rather than read as "not mounted".
    bool BootMounted()
    {
        const sim::RunResult r = Device().Run({"/bin/grep", "-q", " /tmp/bootmnt ", "/proc/self/mounts"});
        EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 1) << "the mount probe failed: " << sim::test::Dump(r);
        return r.exit_status == 0;
    }

    // A run that the boot-device sequence ended with its failure (its fault
    // fired, stage P, the failure in the history, `log` logged), without the
    // roll-back path; `restored`: the old files were restored. Nothing is
    // left mounted, and the flash is never reached.
    void ExpectEndedInTheBootSequence(const sim::UpdateOutcome &o, const char *log, bool restored)
    {
        EXPECT_EQ(o.unfired_faults, Lines{});
        EXPECT_EQ(o.progress.back(), "P:-" + std::to_string(o.exit));
        EXPECT_EQ(o.history.back(), FailedLine(o.exit));
        EXPECT_TRUE(Logged(o, log)) << Describe(o);
        EXPECT_EQ(Logged(o, "Restoring [hda1.tgz]"), restored);
        EXPECT_FALSE(Logged(o, "UPDTRollBack")) << "no roll-back path";
        EXPECT_FALSE(BootMounted());
        EXPECT_TRUE(simkernel::Select(o.kernel_journal, "MEMERASE").empty()) << "the flash is not reached";
    }

    // A package file left as a link to nothing: the table of the boot files
    // cannot be built.
    void Dangling(const std::string &name)
    {
        Device().Symlink(std::string(sim::kUpdaterDir) + "/" + name, "gone");
    }

    static int Count(const sim::UpdateOutcome &o, const std::string &needle)
    {
        return static_cast<int>(std::count_if(o.syslog.begin(), o.syslog.end(),
                                              [&](const std::string &l) { return l.find(needle) != std::string::npos; }));
    }

    // The files the device's cksum was asked about under /tmp/bootmnt: what
    // the verifications read.
    int VerifiedFiles()
    {
        const std::string calls = Device().TryReadFile("/.sim/cksum.args").value_or("");
        int n = 0;
        for (size_t at = calls.find("/tmp/bootmnt/"); at != std::string::npos; at = calls.find("/tmp/bootmnt/", at + 1))
            ++n;
        return n;
    }

    Bytes WholeFlash()
    {
        return simkernel::ReadImage(Device().FlashImagePath(), 0, opts_.Kernel().layout.flash_size);
    }
};

// ---- USB boot device --------------------------------------------------------

TEST_F(BootDeviceUpdate, UsbNormalUpdateInstallsTheArchivesAndTheirListThenTheBootLoader)
{
    Fresh(sim::Model::Usb);
    const sim::UpdateOutcome o = Run({});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    EXPECT_EQ(WithoutDecompressionSamples(o.progress),
              (Lines{"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0", "C:70", "C:100",
                     "R:0", "R:0"}));
    EXPECT_EQ(o.history.front(), kStart);
    EXPECT_EQ(o.history.back(), kCongrats);
    // hda1.tgz leaves the USB boot partition; the other two come from the
    // package with their lines of its list.
    EXPECT_EQ(BootFiles(o), NewFiles({"indexdb.txz", "varnhdpack_img.txz"}));
    EXPECT_TRUE(Logged(o, "file [/tmp/bootmnt/hda1.tgz] is being removed"));
    // The old files and their list were backed up first.
    for (const auto &[name, content] : Installed())
        EXPECT_EQ(Device().ReadFile(std::string(kBackup) + "/" + name), content) << name;
    // Mount, release for the pause, mount for the verification, release.
    EXPECT_EQ(FlagWrites(o), (Lines{"1", "0", "1", "0"}));
    EXPECT_EQ(o.install_flag, 0);
    EXPECT_EQ(VerifiedFiles(), 2);
    // The boot loader changed: rewritten, its backup gone again.
    const simkernel::Partition &rb = *opts_.Kernel().layout.Find("RedBoot");
    const std::string image = PackageFile("RedBoot.msys");
    Bytes want(image.begin(), image.end());
    want.resize(rb.size, 0xFF);
    EXPECT_TRUE(simkernel::ReadImage(Device().FlashImagePath(), rb.start, rb.size) == want);
    EXPECT_TRUE(Logged(o, "UpdMTDWithSpecifiedPatchInfo: Finish updating [RedBoot]"));
    EXPECT_FALSE(Device().Exists(std::string(kBackup) + "/RedBoot.msys"));
}

TEST_F(BootDeviceUpdate, UsbBootLoaderIsWrittenOnlyWhenItsImageChanged)
{
    Fresh(sim::Model::Usb);
    // The image the flash already holds.
    const simkernel::Partition &rb = *opts_.Kernel().layout.Find("RedBoot");
    const Bytes same = simkernel::Pattern("RedBoot", rb.data_length);
    spec_.extra_files["RedBoot.msys"] = {std::string(same.begin(), same.end()), 0644};
    const sim::UpdateOutcome o = Run({});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    EXPECT_TRUE(Logged(o, "Skipping RedBoot.msys due to the checksum matches"));
    EXPECT_TRUE(simkernel::Select(o.kernel_journal, "MEMERASE").empty());
    EXPECT_TRUE(simkernel::Select(o.kernel_journal, "write").empty());
}

// A failed backup or copy back of the boot loader records 21 and lets the
// run go on: the archive is placed and the success end reached, and only
// then does the roll-back path take the placed results off the volume.
TEST_F(BootDeviceUpdate, UsbBootLoaderFailureTakesThePlacedResultsOffAfterTheSuccessEnd)
{
    struct Case {
        const char *what;
        Lines faults;
        Lines args;
        const char *log;
        bool erased;        // the boot loader's partition was erased (written)
        const char *fired;  // the program faults that fired
    };
    const Case cases[] = {
        {"its backup fails", {"dd=fail:of=/volume1/varnb@ckup/RedBoot.msys"}, {}, "Backup Target MTD failed.", false,
         "dd fail\n"},
        {"its copy back fails", {"mtd.RedBoot.write=1+0:EIO"}, {"-s"}, "fail to roll back uboot", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(sim::Model::Usb);
        const sim::UpdateOutcome o = RunWith(c.args, c.faults);
        ASSERT_EQ(o.exit, 21) << Describe(o);
        EXPECT_TRUE(Logged(o, c.log)) << Describe(o);
        EXPECT_TRUE(Logged(o, "failed to Update Uboot in MTD"));
        EXPECT_EQ(simkernel::Select(o.kernel_journal, "MEMERASE").empty(), !c.erased);
        EXPECT_EQ(Device().TryReadFile(sim::kProgramFaultsFired).value_or(""), c.fired);
        // The post-action placed the archive and the package files, and the
        // run reached its success end with the code still set.
        const std::string end = c.args.empty() ? "R" : "S";
        EXPECT_EQ(WithoutDecompressionSamples(o.progress),
                  (Lines{"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0", "C:70",
                         "C:100", end + ":0", end + ":-21"}))
            << Describe(o);
        const int placed = LogIndex(o, "checksum of /volume1/VarnUpgrade.tar is written");
        const int congrats = LogIndex(o, kCongrats);
        const int rollBack = LogIndex(o, "UPDTRollBack() fail");
        EXPECT_GE(placed, 0) << Describe(o);
        EXPECT_LT(placed, congrats);
        EXPECT_LT(congrats, rollBack);
        EXPECT_EQ(Lines(o.history.end() - 2, o.history.end()), (Lines{kCongrats, FailedLine(21)}));
        // The roll-back path removed all of it but the volume's list; the
        // package files that were moved there went with it.
        std::vector<std::string> left;
        for (const sim::FileSum &f : sim::PlacementResults(Device()))
            left.push_back(f.name);
        EXPECT_EQ(left, Lines{"checksum.varn"});
        for (const char *moved : {"packages", "indexdb.txz", "varnhdpack_img.txz"})
            EXPECT_FALSE(Device().Exists(std::string(sim::kUpdaterDir) + "/" + moved)) << moved;
        // The USB boot partition keeps its new files: the roll-back path has
        // nothing to restore there.
        EXPECT_EQ(BootFiles(o), NewFiles({"indexdb.txz", "varnhdpack_img.txz"}));
        EXPECT_EQ(o.install_flag, 0);
    }
}

TEST_F(BootDeviceUpdate, UsbVerificationIsRetriedUpToFiveTimes)
{
    struct Case {
        int failures;
        int exit;
    };
    for (const Case c : {Case{1, 0}, Case{4, 0}, Case{5, 21}}) {
        SCOPED_TRACE(std::to_string(c.failures) + " failed verifications");
        Fresh(sim::Model::Usb);
        const sim::UpdateOutcome o = RunWith({}, {"boot.verify=" + std::to_string(c.failures)});
        ASSERT_EQ(o.exit, c.exit) << Describe(o);
        for (int k = 0; k < c.failures; ++k)
            EXPECT_TRUE(Logged(o, "failed to verify images, retry " + std::to_string(k))) << k;
        const int attempts = std::min(c.failures + 1, 5);
        EXPECT_EQ(Count(o, "file [indexdb.txz] is being copied to [/tmp/bootmnt]"), attempts);
        EXPECT_EQ(std::count(o.progress.begin(), o.progress.end(), "P:60"), attempts);
        // A 5-s pause for each verification, counted only: the shim's sleeps
        // and the kernel's install-flag changes are recorded apart, with
        // no order between them, so where a pause falls against the
        // unmount and the re-mount is not seen here.
        EXPECT_EQ(Pauses(o, 5), attempts);
        // The last install stays: the roll-back path does not restore a USB
        // boot partition.
        EXPECT_EQ(BootFiles(o), NewFiles({"indexdb.txz", "varnhdpack_img.txz"}));
        EXPECT_FALSE(Logged(o, "Restoring ["));
        EXPECT_EQ(o.install_flag, 0);
        if (c.exit == 0) {
            EXPECT_EQ(o.progress.back(), "R:0");
            EXPECT_FALSE(Logged(o, "UPDTRollBack() fail"));
        } else {
            EXPECT_EQ(o.progress.back(), "P:-21");
            // The roll-back path ran (no flash records to restore on a USB
            // boot device), and the post-action never did.
            EXPECT_TRUE(Logged(o, "UPDTRollBack() fail"));
            EXPECT_EQ(std::count(o.progress.begin(), o.progress.end(), "C:0"), 0);
            EXPECT_EQ(o.history.back(), FailedLine(21));
            EXPECT_FALSE(Logged(o, "Finish updating [RedBoot]")) << "the boot loader is not reached";
        }
    }
}

TEST_F(BootDeviceUpdate, UsbGroupUpdateMakesOneAttemptWithoutBackupOrRestore)
{
    Fresh(sim::Model::Usb);
    const sim::UpdateOutcome o = RunWith({"-g"}, {"boot.verify=1"});
    ASSERT_EQ(o.exit, 21) << Describe(o);
    EXPECT_EQ(o.progress, (Lines{"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:-21"}));
    EXPECT_EQ(Count(o, "failed to verify images, retry"), 1);
    // Unmounted at the end: the lock and the count given back.
    EXPECT_EQ(FlagWrites(o), (Lines{"1", "0", "1", "0"}));
    EXPECT_EQ(o.install_flag, 0);
    EXPECT_FALSE(BootMounted());
    EXPECT_FALSE(Device().Exists(kBackup));
    EXPECT_FALSE(Logged(o, "Restoring ["));
    EXPECT_FALSE(Logged(o, "UPDTRollBack"));
    EXPECT_EQ(BootFiles(o), NewFiles({"indexdb.txz", "varnhdpack_img.txz"}));
}

TEST_F(BootDeviceUpdate, UsbSmallUpdateIsNotVerifiedAndKeepsTheListOfWhatItLeftAlone)
{
    Fresh(sim::Model::Usb);
    // A package without varnhdpack_img.txz: the partition keeps its own,
    // and that file's line stays in the list beside the new indexdb line.
    spec_.varnhdpack_img.present = false;
    const sim::UpdateOutcome o = Run({"-r", "/volume1"});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    EXPECT_EQ(VerifiedFiles(), 0);
    EXPECT_EQ(FlagWrites(o), (Lines{"1", "0"}));
    Files want = Installed();
    want.erase("hda1.tgz");
    want["indexdb.txz"] = PackageFile("indexdb.txz");
    std::string oldLine;
    std::istringstream old(Installed().at("checksum.varn"));
    for (std::string line; std::getline(old, line);)
        if (line.find("varnhdpack_img.txz") != std::string::npos)
            oldLine = line + "\n";
    want["checksum.varn"] = oldLine + PackageLines({"indexdb.txz"});
    EXPECT_EQ(BootFiles(o), want);
}

TEST_F(BootDeviceUpdate, UsbFailuresEndWithTheirCodeAndRestoreWhereTheyShould)
{
    struct Case {
        const char *what;
        Lines faults;
        int exit;
        bool restored;      // the partition holds the installed files again
        bool installed;     // ... or the new ones (neither: untouched)
        const char *log;
        void (*package)(sim::PackageSpec &) = nullptr;
        Lines args = {};
        const char *dangling = nullptr;  // a package file left as a link to nothing
    };
    const Case cases[] = {
        {"mount refused", {"boot.mount=EIO"}, 21, false, false, "fail to unlock boot partition"},
        {"table cannot be built", {}, 19, false, false, "fail to initialize patch info", nullptr, {}, "indexdb.txz"},
        {"backup directory cannot be made", {"boot.backup=fail"}, 15, false, false, "failed to backup images"},
        {"a file that cannot be replaced", {"boot.copy=varnhdpack_img.txz"}, 16, true, false, "failed to install images"},
        {"a file that cannot be replaced in a small update", {"boot.copy=varnhdpack_img.txz"}, 16, true, false,
         "failed to install images", nullptr, {"-r", "/volume1"}},
        {"no room on the partition", {"boot.full=1"}, 16, true, false, "failed to install images"},
        {"mount before the verification refused", {"boot.mount=2:EIO"}, 21, false, true, "fail to unlock boot partition"},
        {"no line for a file in the package's list", {}, 16, true, false,
         "Fail to get checksum. [/bin/grep -i \"varnhdpack_img.txz\" checksum.varn >> /tmp/checksum.varn.tmp]",
         [](sim::PackageSpec &p) { p.checksum_unlisted = {"varnhdpack_img.txz"}; }},
        // Only hda1.tgz, which leaves the partition: no line, no new list.
        {"nothing to copy", {}, 16, true, false, "Cmd [/bin/cp -f /tmp/checksum.varn.tmp /tmp/bootmnt/checksum.varn] fail",
         [](sim::PackageSpec &p) {
             p.indexdb.present = false;
             p.varnhdpack_img.present = false;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(sim::Model::Usb);
        if (c.package)
            c.package(spec_);
        const Lines rest = Prepare(c.faults);
        if (c.dangling)
            Dangling(c.dangling);
        const sim::UpdateOutcome o = Run(c.args, rest);
        ASSERT_EQ(o.exit, c.exit) << Describe(o);
        ExpectEndedInTheBootSequence(o, c.log, c.restored);
        if (c.installed)
            EXPECT_EQ(BootFiles(o), NewFiles({"indexdb.txz", "varnhdpack_img.txz"}));
        else
            EXPECT_EQ(BootFiles(o), Installed());
        // The lock and the count are given back on every way out.
        EXPECT_EQ(o.install_flag, 0);
    }
}

TEST_F(BootDeviceUpdate, RestoreTakesOnlyTheBackupsOfThisRun)
{
    Fresh(sim::Model::Usb);
    // The partition holds no varnhdpack_img.txz, but an earlier run left a
    // copy of one in varnb@ckup. The new list cannot be written, so the
    // install fails after every archive was copied.
    Files before = Installed();
    before.erase("varnhdpack_img.txz");
    opts_.boot.files = before;
    opts_.Put(std::string(kBackup) + "/varnhdpack_img.txz", "left by an earlier run");
    const sim::UpdateOutcome o = RunWith({}, {"boot.copy=checksum.varn"});
    ASSERT_EQ(o.exit, 16) << Describe(o);
    EXPECT_TRUE(Logged(o, "file [/tmp/bootmnt/varnhdpack_img.txz] process done."));
    // The new file goes; the old copy of another run is not put there.
    EXPECT_EQ(BootFiles(o), before);
    EXPECT_TRUE(Logged(o, "Removing file [/tmp/bootmnt/varnhdpack_img.txz], result[0]"));
}

// ---- both boot partitions -------------------------------------------------

// A file the partition holds that cannot be backed up (a full backup volume,
// an I/O error) fails the backup before anything is installed: a later
// restore would otherwise remove it.
TEST_F(BootDeviceUpdate, FailedBackupOfAFileThePartitionHoldsInstallsNothing)
{
    struct Case {
        sim::Model model;
        std::string file;
    };
    const Case cases[] = {
        {sim::Model::Usb, "indexdb.txz"},
        {sim::Model::Usb, "checksum.varn"},
        {sim::Model::Emmc, "hda1.tgz"},
        {sim::Model::Emmc, "checksum.varn"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(sim::ModelName(c.model)) + " " + c.file);
        Fresh(c.model);
        const sim::UpdateOutcome o = RunWith({}, {"cp=fail:bootmnt/" + c.file + " /volume1/"});
        ASSERT_EQ(o.exit, 15) << Describe(o);
        EXPECT_EQ(o.progress.back(), "P:-15");
        EXPECT_TRUE(Logged(o, "fail to backup images. cp -f \"/tmp/bootmnt/" + c.file + "\"")) << Describe(o);
        EXPECT_TRUE(Logged(o, "failed to backup images"));
        EXPECT_FALSE(Logged(o, "is being copied")) << "nothing installed";
        EXPECT_EQ(BootFiles(o), Installed());
    }
}

// A failed install in a group update (no backup): on a USB boot device
// nothing is restored; on eMMC the restore removes the new files it has no
// backup of, and leaves the files the install never reached as they were.
TEST_F(BootDeviceUpdate, GroupUpdateAfterAFailedInstall)
{
    struct Case {
        sim::Model model;
        std::string immutable;  // the partition's file that cannot be replaced
        Lines replaced;         // left with the package's bytes
        Lines removed;          // gone from the partition
        bool restore;
    };
    const Case cases[] = {
        // hda1.tgz leaves a USB boot partition.
        {sim::Model::Usb, "varnhdpack_img.txz", {"indexdb.txz"}, {"hda1.tgz"}, false},
        {sim::Model::Emmc, "varnhdpack_img.txz", {}, {"hda1.tgz", "indexdb.txz"}, true},
        {sim::Model::Emmc, "hda1.tgz", {}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(sim::ModelName(c.model)) + " " + c.immutable);
        Fresh(c.model);
        const sim::UpdateOutcome o = RunWith({"-g"}, {"boot.copy=" + c.immutable});
        ASSERT_EQ(o.exit, 16) << Describe(o);
        EXPECT_EQ(o.progress.back(), "P:-16");
        EXPECT_TRUE(Logged(o, "failed to install images"));
        EXPECT_EQ(Logged(o, "Restoring ["), c.restore) << Describe(o);
        EXPECT_FALSE(Logged(o, "UPDTRollBack"));
        EXPECT_FALSE(Device().Exists(kBackup));
        Files want = Installed();
        for (const std::string &n : c.replaced)
            want[n] = PackageFile(n);
        for (const std::string &n : c.removed)
            want.erase(n);
        EXPECT_EQ(BootFiles(o), want);
    }
}

// ---- eMMC ------------------------------------------------------------------

TEST_F(BootDeviceUpdate, EmmcNormalUpdateWritesTheBootPartitionThenTheFlash)
{
    Fresh(sim::Model::Emmc);
    const sim::UpdateOutcome o = Run({});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    const Lines head = {"A:10", "P:0", "P:10", "P:20", "P:30", "P:40", "P:50", "P:60", "P:70",
                        "P:30", "P:35", "P:40", "P:45", "P:50", "P:55", "P:80"};
    ASSERT_GT(o.progress.size(), head.size() + 5) << Describe(o);
    EXPECT_EQ(Lines(o.progress.begin(), o.progress.begin() + static_cast<long>(head.size())), head);
    const Lines progress = WithoutDecompressionSamples(o.progress);
    const Lines tail = {"P:100", "C:0", "C:70", "C:100", "R:0", "R:0"};
    EXPECT_EQ(Lines(progress.end() - static_cast<long>(tail.size()), progress.end()), tail);
    int last = 60;
    for (size_t i = head.size(); i < progress.size() - tail.size(); ++i) {
        const int v = std::stoi(progress[i].substr(2));
        EXPECT_GE(v, last) << progress[i];
        last = v;
    }
    // All three archives are copied onto an eMMC boot partition.
    EXPECT_EQ(BootFiles(o), NewFiles(kArchives));
    EXPECT_EQ(VerifiedFiles(), 3);
    // The flash got the package's kernel.
    const std::string zimage = PackageFile("zImage");
    const simkernel::Partition &z = *opts_.Kernel().layout.Find("zImage");
    EXPECT_TRUE(simkernel::ReadImage(Device().FlashImagePath(), z.start, zimage.size()) ==
                Bytes(zimage.begin(), zimage.end()));
    EXPECT_EQ(o.history.back(), kCongrats);
    // No lock on eMMC.
    EXPECT_TRUE(FlagWrites(o).empty());
}

TEST_F(BootDeviceUpdate, EmmcFailedVerificationRestoresTheOldFilesExactly)
{
    Fresh(sim::Model::Emmc);
    const Lines rest = Prepare({"boot.verify=1"});
    const Bytes before = WholeFlash();
    const sim::UpdateOutcome o = Run({}, rest);
    ASSERT_EQ(o.exit, 21) << Describe(o);
    EXPECT_EQ(o.unfired_faults, Lines{});
    EXPECT_EQ(o.progress, (Lines{"A:10", "P:0", "P:10", "P:20", "P:30", "P:40", "P:-21"}));
    EXPECT_TRUE(Logged(o, "failed to verify images"));
    EXPECT_EQ(BootFiles(o), Installed());
    EXPECT_FALSE(BootMounted());
    EXPECT_TRUE(WholeFlash() == before);
}

// Every failure of the eMMC sequence ends the run with its code, the old
// files back byte for byte and the partition unmounted.
TEST_F(BootDeviceUpdate, EmmcFailuresEndWithTheirCodeTheOldFilesAndNoMount)
{
    struct Case {
        const char *what;
        Lines faults;
        int exit;
        bool restored;  // the restore ran
        const char *log;
        const char *dangling = nullptr;  // a package file left as a link to nothing
    };
    const Case cases[] = {
        {"table cannot be built", {}, 19, false, "Fail to initialize patch info", "indexdb.txz"},
        {"backup directory cannot be made", {"boot.backup=fail"}, 15, false, "failed to backup images"},
        {"a file that cannot be replaced", {"boot.copy=varnhdpack_img.txz"}, 16, true, "failed to install images"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(sim::Model::Emmc);
        const Lines rest = Prepare(c.faults);
        if (c.dangling)
            Dangling(c.dangling);
        const sim::UpdateOutcome o = Run({}, rest);
        ASSERT_EQ(o.exit, c.exit) << Describe(o);
        ExpectEndedInTheBootSequence(o, c.log, c.restored);
        EXPECT_EQ(BootFiles(o), Installed());
    }
}

TEST_F(BootDeviceUpdate, EmmcFailedFlashWriteRollsBackFlashAndBootFiles)
{
    Fresh(sim::Model::Emmc);
    const Lines rest = Prepare({"mtd.zImage.write=1+3:EIO"});
    const Bytes before = WholeFlash();
    const sim::UpdateOutcome o = Run({}, rest);
    ASSERT_EQ(o.exit, 20) << Describe(o);
    EXPECT_EQ(o.unfired_faults, Lines{});
    EXPECT_EQ(o.progress.back(), "P:-20");
    EXPECT_TRUE(Logged(o, "fail to patch new binaries!!"));
    // Both halves are back byte for byte: the eMMC files (mounted again for
    // their restore) and the flash.
    EXPECT_EQ(BootFiles(o), Installed());
    EXPECT_TRUE(WholeFlash() == before);
    EXPECT_TRUE(Device().ListDir("/tmp/bootmnt").empty()) << "nothing restored onto the bare mount point";
}

TEST_F(BootDeviceUpdate, EmmcMountFailuresWriteNothingOntoTheBareMountPoint)
{
    struct Case {
        const char *what;
        Lines faults;
        int exit;
        bool newFiles;  // the partition keeps the new files
    };
    const Case cases[] = {
        // The sequence's own mount: nothing is written anywhere.
        {"mount at the start refused", {"boot.mount=EIO"}, 21, false},
        // The roll-back's mount: the files cannot be restored and are not
        // copied beside the partition either.
        {"mount for the roll-back refused", {"boot.mount=2:EIO", "mtd.zImage.write=1+3:EIO"}, 20, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(sim::Model::Emmc);
        const sim::UpdateOutcome o = RunWith({}, c.faults);
        ASSERT_EQ(o.exit, c.exit) << Describe(o);
        EXPECT_TRUE(Logged(o, "Fail to mount volume [/dev/sda4] on [/tmp/bootmnt]"));
        EXPECT_TRUE(Device().ListDir("/tmp/bootmnt").empty());
        EXPECT_EQ(BootFiles(o), c.newFiles ? NewFiles(kArchives) : Installed());
        EXPECT_TRUE(Device().UnfiredMountFaults().empty());
    }
}

TEST_F(BootDeviceUpdate, EmmcFlashFailureBeforeTheWriteKeepsTheNewBootFiles)
{
    Fresh(sim::Model::Emmc);
    // A seventh FIS record that no device belongs to: the flash backup fails.
    auto records = simkernel::FisRecordsFor(opts_.Kernel().layout);
    records.push_back({"spare", 0, 0, simkernel::kDefaultEraseSize, 0, 0});
    const Bytes dir = simkernel::MakeFisDirectory(records, simkernel::kDefaultEraseSize);
    opts_.flash.contents["FIS Directory"] = std::string(dir.begin(), dir.end());
    const sim::UpdateOutcome o = Run({});
    ASSERT_EQ(o.exit, 15) << Describe(o);
    EXPECT_EQ(o.progress.back(), "P:-15");
    EXPECT_EQ(BootFiles(o), NewFiles(kArchives));
    EXPECT_FALSE(Logged(o, "Restoring ["));
}

TEST_F(BootDeviceUpdate, EmmcSmallUpdateIsVerifiedAgainstTheListItWrote)
{
    Fresh(sim::Model::Emmc);
    const sim::UpdateOutcome o = Run({"-r", "/volume1"});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    EXPECT_EQ(VerifiedFiles(), 3);
    EXPECT_EQ(BootFiles(o), NewFiles(kArchives));
}

}  // namespace
}  // namespace e2e
