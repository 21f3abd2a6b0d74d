// The update run's frame, end to end: the real updater in the simulated
// device, judged by what the device shows (exit status, every progress
// value, history, message file, syslog, the device's system call 405).
// Here: the stages in their order with their progress values, the two
// system calls 405 and what their failures do, the failure tail, the flash
// backup's removal, the updater directory taken from the program path (also
// paths too long for its buffers) and the package tool. The work of each
// stage has its own test file.
#include <gtest/gtest.h>

#include <syslog.h>

#include "e2e/update_fixture.h"

namespace e2e {
namespace {

class UpdateRun : public UpdateTest {};

TEST_F(UpdateRun, GroupUpdateWithoutFlashStage)
{
    const sim::UpdateOutcome o = Run({"-g"});
    EXPECT_EQ(o.exit, 0) << Describe(o);
    // No analysis in a group update, no flash stage with the marker: the run
    // goes from A straight to C, and the success end writes R:0 twice.
    EXPECT_EQ(o.progress, (Lines{"C:0", "C:100", "R:0", "R:0"})) << Describe(o);
    EXPECT_EQ(o.progress_final_raw, "R:0:        ");
    EXPECT_EQ(o.syscalls, (Lines{"405 0"}));
    EXPECT_EQ(o.history, (Lines{kStart, kCongrats}));
    EXPECT_TRUE(o.message.empty());
    // The call 405 is absent from this kernel: logged, accepted.
    EXPECT_EQ(Texts(o), (Lines{"Start of the updater...", "==== Skip flash update ====",
                               "==== Finish updater post-action ====", kCongrats,
                               "fail to malloc mtd driver buffer, error = 38, Function not implemented"}))
        << Describe(o);
    for (const auto &l : o.run.syslog)
        EXPECT_EQ(l.priority, LOG_USER | LOG_ERR) << l.text;
}

TEST_F(UpdateRun, NormalRunPassesTheAnalysisAndPostActionPlaces)
{
    const sim::UpdateOutcome o = Run({});
    EXPECT_EQ(o.exit, 0) << Describe(o);
    // C:0, the decompression's own values, C:70 once placed, C:100.
    EXPECT_EQ(WithoutDecompressionSamples(o.progress), (Lines{"C:0", "C:70", "C:100", "R:0", "R:0"}))
        << Describe(o);
    EXPECT_EQ(o.syscalls, (Lines{"405 0"}));
    // The analysis passed (version policy, volume rule), then the
    // post-action's recovery-patch backup and archive placement, in order.
    EXPECT_EQ(o.history, (Lines{kStart, "Upgrade from version 6.2.7000 to version 6.2.1.7321",
                                kCongrats}));
    const int analysis = LogIndex(o, "CheckPackageSize, err=0");
    const int backup = LogIndex(o, "successfully backup image for System Migration");
    const int place = LogIndex(o, "checksum of /volume1/VarnUpgrade.tar is written");
    const int finish = LogIndex(o, "==== Finish updater post-action ====");
    EXPECT_GE(analysis, 0) << Describe(o);
    EXPECT_LT(analysis, backup);
    EXPECT_LT(backup, place);
    EXPECT_LT(place, finish);
}

TEST_F(UpdateRun, SmallUpdateChecksTheUniqueOnlyAndSkipsThePostAction)
{
    const sim::UpdateOutcome o = Run({"-r", "/volume1"});
    EXPECT_EQ(o.exit, 0) << Describe(o);
    // The unique identifier matched; neither the version policy (no
    // versions line) nor the capacity checks ran.
    EXPECT_EQ(o.history, (Lines{kStart, kCongrats})) << Describe(o);
    EXPECT_FALSE(Logged(o, "orgBuildNumber"));
    EXPECT_FALSE(Logged(o, "CheckPackageSize"));
    EXPECT_FALSE(Logged(o, "fail to analyze smallupdate Unique"));
    EXPECT_FALSE(Logged(o, "hda1.tgz"));
    EXPECT_EQ(o.progress, (Lines{"C:0", "C:100", "R:0", "R:0"}));
}

TEST_F(UpdateRun, EndStageS)
{
    const sim::UpdateOutcome o = Run({"-g", "-s"});
    EXPECT_EQ(o.exit, 0) << Describe(o);
    EXPECT_EQ(o.progress, (Lines{"C:0", "C:100", "S:0", "S:0"}));
}

TEST_F(UpdateRun, SyscallFailingAtTheEndAsksForAReboot)
{
    const sim::UpdateOutcome o = Run({"-g"}, {"syscall405.0=EIO"});
    EXPECT_EQ(o.exit, 23) << Describe(o);
    EXPECT_EQ(o.progress, (Lines{"C:0", "C:100", "R:0", "R:-23"})) << Describe(o);
    EXPECT_EQ(o.progress_final, "R:-23");
    EXPECT_EQ(o.syscalls, (Lines{"405 0"}));
    EXPECT_EQ(o.message.at("extramsg"), "Please reboot the system and upgrade immediately.");
    EXPECT_EQ(Device().ReadFile("/tmp/update.message"),
              "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
    // The success end was reached before the end failed: both lines.
    EXPECT_EQ(o.history, (Lines{kStart, kCongrats, FailedLine(23)}));
    EXPECT_EQ(Texts(o), (Lines{"Start of the updater...", "==== Skip flash update ====",
                               "==== Finish updater post-action ====", kCongrats,
                               "fail to malloc mtd driver buffer, error = 5, Input/output error",
                               "No need to reset reason for v.7000 ",
                               FailedLine(23)}))
        << Describe(o);
}

TEST_F(UpdateRun, FailureTailRunsTheResetThenLogsThenWritesTheNegatedCode)
{
    const sim::UpdateOutcome o = Run({"-g"}, {"syscall405.0=ENOMEM"});
    ASSERT_EQ(o.exit, 23) << Describe(o);
    const int reset = LogIndex(o, "No need to reset reason");
    const int failed = LogIndex(o, FailedLine(23));
    ASSERT_GE(reset, 0) << Describe(o);
    EXPECT_LT(reset, failed);
    EXPECT_EQ(o.progress.back(), "R:-23");
    EXPECT_EQ(o.history.back(), FailedLine(23));
    // A successful run never reaches the reset.
    const sim::UpdateOutcome ok = Run({"-g"});
    EXPECT_EQ(ok.exit, 0);
    EXPECT_FALSE(Logged(ok, "reset reason"));
}

TEST_F(UpdateRun, FlashStageMakesTheFirstSyscallBeforeTheBootMedia)
{
    // A USB boot device in a group update: no analysis, the flash stage from
    // A:10 through the boot partition to P:100, no post-action work.
    UseModel(sim::Model::Usb);
    spec_.noflashupdate = false;
    const sim::UpdateOutcome o = Run({"-g"});
    // ENOSYS at both places is accepted.
    EXPECT_EQ(o.syscalls, (Lines{"405 1", "405 0"})) << Describe(o);
    EXPECT_EQ(o.progress, (Lines{"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0",
                                 "C:100", "R:0", "R:0"}))
        << Describe(o);
    EXPECT_EQ(o.exit, 0);
    EXPECT_LT(LogIndex(o, "==== Start flash update ===="), LogIndex(o, "VARNRedBootUpdCheckAndApply"));
    EXPECT_EQ(o.history, (Lines{kStart, kCongrats}));
    EXPECT_TRUE(o.message.empty());
}

TEST_F(UpdateRun, SyscallFailingAtTheStartEndsTheRunBeforeTheFlash)
{
    spec_.noflashupdate = false;
    const sim::UpdateOutcome o = Run({"-g"}, {"syscall405.1=EIO"});
    EXPECT_EQ(o.exit, 23) << Describe(o);
    EXPECT_EQ(o.progress, (Lines{"A:10", "A:-23"})) << Describe(o);
    // The end is still passed: the second call is made.
    EXPECT_EQ(o.syscalls, (Lines{"405 1", "405 0"}));
    EXPECT_EQ(o.message.at("extramsg"), "Please reboot the system and upgrade immediately.");
    EXPECT_EQ(o.history, (Lines{kStart, FailedLine(23)}));
    EXPECT_FALSE(Logged(o, "VARNRedBootUpdCheckAndApply")) << "the boot media are not reached";
}

TEST_F(UpdateRun, NoFlashMarkerMeansNoFirstSyscall)
{
    const sim::UpdateOutcome o = Run({}, {"syscall405.1=EIO"});
    EXPECT_EQ(o.exit, 0) << Describe(o);
    EXPECT_EQ(o.syscalls, (Lines{"405 0"}));
}

TEST_F(UpdateRun, FlashBackupIsRemovedAfterASuccessAndKeptAfterAnEarlyEnd)
{
    spec_.extra_files["b@ckup/mtd_zImage"] = {"old kernel", 0644};
    sim::UpdateOutcome o = Run({"-g"}, {"syscall405.1=EIO"});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    EXPECT_FALSE(Device().Exists("/volume1/upd@te/b@ckup"));

    // A run that goes to the end straight from a failure keeps it.
    dev_.reset();
    opts_ = {};
    spec_.noflashupdate = false;
    o = Run({"-g"}, {"syscall405.1=EIO"});
    ASSERT_EQ(o.exit, 23) << Describe(o);
    EXPECT_EQ(Device().ReadFile("/volume1/upd@te/b@ckup/mtd_zImage"), "old kernel");
}

// The updater directory comes from the program path: absolute, relative,
// a bare name (then the volume's upd@te), or directly under "/".
TEST_F(UpdateRun, RelativeProgramPathSurvivesTheSecondEntry)
{
    spec_.noflashupdate = false;
    sim::RunOptions ro;
    ro.cwd = "/volume1";
    sim::UpdateOutcome o = sim::RunUpdate(Device(), {"-g"}, {}, ro, "upd@te/updater");
    // Entered twice (the flash stage enters again from inside the
    // directory): the kept absolute directory is entered, not "upd@te" again.
    EXPECT_EQ(o.exit, 0) << Describe(o);
    EXPECT_EQ(Lines(o.progress.begin(), o.progress.begin() + 3), (Lines{"A:10", "P:0", "P:10"})) << Describe(o);
    EXPECT_FALSE(Logged(o, "fail to chdir"));

    ro.cwd = "/volume1/upd@te";
    o = sim::RunUpdate(Device(), {"-g"}, {}, ro, "./updater");
    EXPECT_EQ(o.exit, 0) << Describe(o);
    EXPECT_EQ(Lines(o.progress.begin(), o.progress.begin() + 3), (Lines{"A:10", "P:0", "P:10"})) << Describe(o);
}

TEST_F(UpdateRun, BareProgramNameUsesTheVolumesUpdaterDirectory)
{
    spec_.manutil = RecordingManutil();
    opts_.AddVolume("/volume2", 16);
    sim::RunOptions ro;
    ro.path = "/volume1/upd@te:/usr/sbin:/usr/bin:/sbin:/bin";
    ro.cwd = "/volume1";
    // argv[0] "updater", found through PATH.
    sim::UpdateOutcome o = sim::RunUpdate(Device(), {"-g"}, {}, ro, "updater");
    ASSERT_EQ(o.exit, 0) << Describe(o);
    EXPECT_NE(Device().ReadFile("/tmp/manutil.out").find("arg=/volume1/upd@te\n"), std::string::npos);

    // -v names a volume without upd@te: the directory cannot be entered.
    o = sim::RunUpdate(Device(), {"-g", "-v", "/volume2"}, {}, ro, "updater");
    EXPECT_EQ(o.exit, 3) << Describe(o);
    EXPECT_EQ(o.progress, (Lines{"A:-3"}));
    EXPECT_EQ(o.syscalls, (Lines{"405 0"})) << "the end is passed after code 3";
    EXPECT_TRUE(Logged(o, "fail to chdir, errno = 2, No such file or directory")) << Describe(o);
    EXPECT_EQ(o.history, (Lines{kStart, FailedLine(3)}));
}

TEST_F(UpdateRun, ProgramDirectlyUnderTheRoot)
{
    // The package in "/" itself: the updater directory is "/", not "".
    spec_.manutil = RecordingManutil();
    sim::UpdateSetup setup;
    setup.package = spec_;
    setup.updater_dir = "/";
    sim::PrepareUpdate(opts_, setup);
    dev_ = std::make_unique<sim::Device>(opts_);
    const sim::UpdateOutcome o = sim::RunUpdate(*dev_, {"-g"}, {}, {}, "/updater");
    ASSERT_EQ(o.exit, 0) << Describe(o);
    EXPECT_NE(dev_->ReadFile("/tmp/manutil.out").find("arg=/\narg=/volume1\n"), std::string::npos)
        << dev_->ReadFile("/tmp/manutil.out");
}

TEST_F(UpdateRun, UnreadableWorkingDirectoryGoesStraightToTheTail)
{
    // As an unprivileged user in a directory it cannot read, "." cannot be
    // opened: code 1, no end (no second system call), the tail alone.
    Device().MakeDir("/volume1/locked", 0311);
    const sim::UpdateOutcome o = RunAsNobody("/volume1/locked", {"-g"});
    EXPECT_EQ(o.exit, 1) << Describe(o);
    EXPECT_EQ(o.progress, (Lines{"A:-1"})) << Describe(o);
    EXPECT_TRUE(o.syscalls.empty()) << Describe(o);
    EXPECT_TRUE(Logged(o, "fail to open current directory. errno=13, Permission denied"));
    EXPECT_TRUE(Logged(o, FailedLine(1)));
}

TEST_F(UpdateRun, ReturnToAnUnsearchableWorkingDirectoryIsCodeTwo)
{
    // The package tool, run as the same unprivileged user, takes the search
    // right from the directory the updater was started in: "." opened at the
    // start, but going back there at the end fails. Code 2 replaces the
    // success, keeps the stage letter R, and the tail runs after the end.
    spec_.manutil = "#!/bin/sh\nchmod 0644 /volume1/work\n";
    Device().MakeDir("/volume1/work", 0755);
    ASSERT_EQ(Device().Run({"chown", "65534:65534", "/volume1/work"}).exit_status, 0);
    const sim::UpdateOutcome o = RunAsNobody("/volume1/work", {"-g"});
    EXPECT_EQ(o.exit, 2) << Describe(o);
    EXPECT_EQ(o.progress, (Lines{"C:0", "C:100", "R:0", "R:-2"})) << Describe(o);
    EXPECT_EQ(o.syscalls, (Lines{"405 0"})) << Describe(o);
    const int congrats = LogIndex(o, kCongrats);
    const int failed = LogIndex(o, FailedLine(2));
    EXPECT_GE(congrats, 0) << Describe(o);
    EXPECT_GT(failed, congrats) << Describe(o);
}

TEST_F(UpdateRun, PackageToolGetsDirectoryVolumeAndABareChild)
{
    spec_.manutil = RecordingManutil();
    const sim::UpdateOutcome o = Run({"-g"});
    ASSERT_EQ(o.exit, 0) << Describe(o);
    EXPECT_TRUE(Logged(o, "updater_manutil exist, execute updater_manutil"));
    EXPECT_FALSE(Logged(o, "Fail to execute"));
    const std::string out = Device().ReadFile("/tmp/manutil.out");
    EXPECT_NE(out.find("argc=2\narg=/volume1/upd@te\narg=/volume1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cwd=/\n"), std::string::npos) << out;
    // The environment is PATH alone.
    EXPECT_NE(out.find("env=PATH="), std::string::npos) << out;
    size_t envLines = 0;
    for (size_t at = out.find("env="); at != std::string::npos; at = out.find("env=", at + 1))
        ++envLines;
    EXPECT_EQ(envLines, 1u) << out;
    EXPECT_NE(out.find("stdin=/dev/null\nstdout=/dev/null\nstderr=/dev/null\n"), std::string::npos)
        << out;
    // Its own session.
    const auto sid = out.find("sid=");
    ASSERT_NE(sid, std::string::npos);
    std::istringstream line(out.substr(sid));
    std::string s, p;
    line >> s >> p;
    EXPECT_EQ(s.substr(4), p.substr(4)) << out;
}

TEST_F(UpdateRun, PackageToolFailureIsOnlyLogged)
{
    spec_.manutil = RecordingManutil(3);
    sim::UpdateOutcome o = Run({"-r", "/volume1"});
    EXPECT_EQ(o.exit, 0) << Describe(o);
    EXPECT_TRUE(Logged(o, "Fail to execute /volume1/upd@te/updater_manutil"));
    EXPECT_TRUE(Device().Exists("/tmp/manutil.out")) << "it ran in a small update too";
}

TEST_F(UpdateRun, PackageToolThatCannotStartIsOnlyLogged)
{
    spec_.extra_files["updater_manutil"] = {"#!/bin/sh\nexit 0\n", 0644};
    const sim::UpdateOutcome o = Run({});
    EXPECT_EQ(o.exit, 0) << Describe(o);
    EXPECT_TRUE(Logged(o, "updater_manutil exist, execute updater_manutil"));
    EXPECT_TRUE(Logged(o, "Fail to execute /volume1/upd@te/updater_manutil"));
}

TEST_F(UpdateRun, NoPackageToolNoLine)
{
    const sim::UpdateOutcome o = Run({"-g"});
    EXPECT_EQ(o.exit, 0) << Describe(o);
    EXPECT_FALSE(Logged(o, "updater_manutil"));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Directory names that do not fit the updater's 256-byte buffers must not be
// cut into the name of some other directory or file.
class LongPaths : public UpdateTest {
protected:
    // An absolute directory of exactly `length` characters under /volume1.
    static std::string DirOfLength(size_t length)
    {
        std::string dir = "/volume1/";
        const size_t rest = length - dir.size();
        const size_t first = rest / 2;
        dir += std::string(first, 'd') + "/" + std::string(rest - first - 1, 'e');
        return dir;
    }
    void InstallAt(const std::string &dir)
    {
        sim::UpdateSetup setup;
        setup.package = spec_;
        setup.updater_dir = dir;
        sim::PrepareUpdate(opts_, setup);
        dev_ = std::make_unique<sim::Device>(opts_);
    }
};

TEST_F(LongPaths, ProgramPathTooLongForTheDirectoryBuffer)
{
    const std::string dir = DirOfLength(250);  // program path: 258 characters
    InstallAt(dir);
    const sim::UpdateOutcome o = sim::RunUpdate(*dev_, {"-g"}, {}, {}, dir + "/updater");
    EXPECT_EQ(o.exit, 3) << Describe(o);
    EXPECT_EQ(o.progress, (Lines{"A:-3"}));
    EXPECT_TRUE(Logged(o, "fail to chdir, errno = 36, File name too long")) << Describe(o);
}

TEST_F(LongPaths, AbsoluteDirectoryTooLongForTheBuffer)
{
    const std::string dir = DirOfLength(265);
    InstallAt(dir);
    sim::RunOptions ro;
    const auto slash = dir.rfind('/');
    ro.cwd = dir.substr(0, slash);
    // A short relative program path, but the absolute directory does not fit.
    const sim::UpdateOutcome o = sim::RunUpdate(*dev_, {"-g"}, {}, ro, dir.substr(slash + 1) + "/updater");
    EXPECT_EQ(o.exit, 3) << Describe(o);
    EXPECT_EQ(o.progress, (Lines{"A:-3"}));
    EXPECT_TRUE(Logged(o, "fail to chdir, errno = 34")) << Describe(o);
}

TEST_F(LongPaths, PackageToolPathCutShortIsNotRunButLogged)
{
    // 245 characters: "<dir>/updater_manutil" needs 262, and cut to the
    // buffer it would read "<dir>/updater_m".
    const std::string dir = DirOfLength(245);
    spec_.manutil = "#!/bin/sh\necho right > /tmp/manutil.out\n";
    spec_.extra_files["updater_m"] = {"#!/bin/sh\necho wrong > /tmp/manutil.out\n", 0755};
    InstallAt(dir);
    const sim::UpdateOutcome o = sim::RunUpdate(*dev_, {"-g"}, {}, {}, dir + "/updater");
    EXPECT_EQ(o.exit, 0) << Describe(o);
    EXPECT_FALSE(dev_->Exists("/tmp/manutil.out")) << dev_->ReadFile("/tmp/manutil.out");
    EXPECT_FALSE(Logged(o, "updater_manutil exist, execute"));
    EXPECT_TRUE(Logged(o, "updater_manutil exist, but its path is too long to execute: " + dir + "/updater_manutil"))
        << Describe(o);

    // Without the tool, nothing to say.
    dev_.reset();
    opts_ = {};
    spec_.manutil.reset();
    InstallAt(dir);
    const sim::UpdateOutcome none = sim::RunUpdate(*dev_, {"-g"}, {}, {}, dir + "/updater");
    EXPECT_EQ(none.exit, 0) << Describe(none);
    EXPECT_FALSE(Logged(none, "updater_manutil")) << Describe(none);
}

}  // namespace
}  // namespace e2e
