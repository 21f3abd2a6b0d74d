// The reboot guard on the device's /sbin: the system's reboot (a stand-in
// that notes each request), with poweroff and halt as links to it, replaced
// by the updater and restored, in every order of calls, and a replace that
// fails part of the way.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "support/board_probe.h"
#include "support/device_test.h"
#include "support/host_files.h"
#include "updater.h"

namespace {

using sim::test::ProbeResult;
using sim::test::RunBoardProbe;

class RebootGuard : public sim::test::DeviceTest {};

// What a name in /sbin is: "link:TARGET", "reboot" (the system's own
// reboot), "updater" (the updater's bytes), "gone", or "other".
using SbinState = std::map<std::string, std::string>;

const char *const kNames[] = {"reboot", "reboot.bak", "poweroff", "halt", "poweroff.keep", "halt.keep"};

SbinState Sbin(sim::Device &dev, const std::string &system_reboot)
{
    static const std::string updater = varn::test::ReadAll(sim::test::UpdaterPath());
    SbinState out;
    for (const char *name : kNames) {
        const std::string path = std::string("/sbin/") + name;
        const auto mode = dev.Mode(path);
        std::string what = "gone";
        if (mode && S_ISLNK(*mode)) {
            what = "link:" + dev.ReadLink(path).value_or("?");
        } else if (mode) {
            const std::string bytes = dev.ReadFile(path);
            what = bytes == system_reboot ? "reboot" : bytes == updater ? "updater" : "other";
        }
        out[name] = what;
    }
    return out;
}

sim::DeviceOptions Options(bool installer)
{
    sim::DeviceOptions opts;
    opts.installer = installer;
    sim::test::InstallUpdater(opts);
    sim::test::InstallBoardProbe(opts);
    return opts;
}

ProbeResult Call(sim::Device &dev, const std::string &what)
{
    sim::RunOptions run;
    run.cwd = sim::test::kUpdaterDir;  // where "updater" is
    return RunBoardProbe(dev, {what}, run);
}

const SbinState kOriginal = {
    {"reboot", "reboot"},         {"reboot.bak", "gone"},   {"poweroff", "link:/sbin/reboot"},
    {"halt", "link:/sbin/reboot"}, {"poweroff.keep", "gone"}, {"halt.keep", "gone"},
};
const SbinState kReplaced = {
    {"reboot", "updater"},  {"reboot.bak", "reboot"},  {"poweroff", "reboot"},
    {"halt", "reboot"},     {"poweroff.keep", "gone"}, {"halt.keep", "gone"},
};
const SbinState kReplacedInstaller = {
    {"reboot", "updater"},         {"reboot.bak", "reboot"},  {"poweroff", "link:/sbin/reboot"},
    {"halt", "link:/sbin/reboot"}, {"poweroff.keep", "gone"}, {"halt.keep", "gone"},
};

TEST_F(RebootGuard, EveryOrderOfCallsKeepsTheSystemsReboot)
{
    struct Step {
        const char *call;
        int result;
        const SbinState *after;  // the normal system's /sbin
        const SbinState *after_installer;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"replace, restore",
         {{"replace", 0, &kReplaced, &kReplacedInstaller}, {"restore", 0, &kOriginal, &kOriginal}}},
        {"replace twice, restore",
         {{"replace", 0, &kReplaced, &kReplacedInstaller},
          {"replace", 0, &kReplaced, &kReplacedInstaller},
          {"restore", 0, &kOriginal, &kOriginal}}},
        {"restore without a replace", {{"restore", -1, &kOriginal, &kOriginal}}},
        {"replace, restore twice",
         {{"replace", 0, &kReplaced, &kReplacedInstaller},
          {"restore", 0, &kOriginal, &kOriginal},
          {"restore", -1, &kOriginal, &kOriginal}}},
        {"replace, restore, replace, restore",
         {{"replace", 0, &kReplaced, &kReplacedInstaller},
          {"restore", 0, &kOriginal, &kOriginal},
          {"replace", 0, &kReplaced, &kReplacedInstaller},
          {"restore", 0, &kOriginal, &kOriginal}}},
    };
    for (const bool installer : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (installer ? " (installer environment)" : ""));
            sim::Device dev(Options(installer));
            const std::string system_reboot = dev.ReadFile("/sbin/reboot");
            ASSERT_EQ(Sbin(dev, system_reboot), kOriginal);
            for (const Step &s : c.steps) {
                const ProbeResult p = Call(dev, s.call);
                EXPECT_EQ(p.result, s.result) << s.call << "\n" << sim::test::Dump(p.run);
                EXPECT_EQ(Sbin(dev, system_reboot), installer ? *s.after_installer : *s.after) << s.call;
            }
            EXPECT_TRUE(dev.PowerRequests().empty());
        }
    }
}

TEST_F(RebootGuard, ReplacedCommandsStillDoTheirWork)
{
    sim::Device dev(Options(false));
    ASSERT_EQ(Call(dev, "replace").result, 0);
    // poweroff and halt are the system's reboot under their own names.
    EXPECT_EQ(dev.Run({"/sbin/poweroff"}).exit_status, 0);
    EXPECT_EQ(dev.Run({"/sbin/halt", "-f"}).exit_status, 0);
    EXPECT_EQ(dev.PowerRequests(), (std::vector<std::string>{"poweroff", "halt -f"}));
}

TEST_F(RebootGuard, SecondReplaceSaysTheBackupIsKept)
{
    sim::Device dev(Options(false));
    ASSERT_EQ(Call(dev, "replace").result, 0);
    const ProbeResult again = Call(dev, "replace");
    EXPECT_EQ(again.result, 0);
    EXPECT_TRUE(again.run.SyslogContains(
        "updater_reboot:")) << sim::test::Dump(again.run);
    EXPECT_TRUE(again.run.SyslogContains("reboot binary is replaced already; /sbin/reboot.bak is kept as it is."))
        << sim::test::Dump(again.run);
}

TEST_F(RebootGuard, FailedReplaceIsUndone)
{
    // The updater is not in the working directory: the last copy fails.
    {
        sim::Device dev(Options(false));
        const std::string system_reboot = dev.ReadFile("/sbin/reboot");
        sim::RunOptions elsewhere;
        elsewhere.cwd = "/tmp";
        const ProbeResult p = RunBoardProbe(dev, {"replace"}, elsewhere);
        EXPECT_EQ(p.result, 1) << sim::test::Dump(p.run);  // cp's exit status
        EXPECT_TRUE(p.run.SyslogContains("failed to create new reboot.")) << sim::test::Dump(p.run);
        EXPECT_TRUE(p.run.SyslogContains("the system's reboot, poweroff and halt are back in place."));
        EXPECT_EQ(Sbin(dev, system_reboot), kOriginal);
    }
    // halt is missing: the replace stops before copying anything.
    {
        sim::Device dev(Options(false));
        const std::string system_reboot = dev.ReadFile("/sbin/reboot");
        dev.Remove("/sbin/halt");
        const ProbeResult p = Call(dev, "replace");
        EXPECT_EQ(p.result, -1) << sim::test::Dump(p.run);
        EXPECT_TRUE(p.run.SyslogContains("failed to remove original halt.")) << sim::test::Dump(p.run);
        SbinState want = kOriginal;
        want["halt"] = "gone";
        EXPECT_EQ(Sbin(dev, system_reboot), want);
    }
    // The system's reboot cannot be moved (there is none): nothing changes.
    {
        sim::Device dev(Options(false));
        dev.Remove("/sbin/reboot");
        const ProbeResult p = Call(dev, "replace");
        EXPECT_EQ(p.result, -1) << sim::test::Dump(p.run);
        EXPECT_TRUE(p.run.SyslogContains("failed to backup reboot binary."));
        EXPECT_FALSE(dev.Exists("/sbin/reboot.bak"));
    }
}

TEST_F(RebootGuard, ReplaceLeftHalfWayIsCompletedFromTheBackup)
{
    // A replace that ended after moving the system's reboot aside.
    sim::Device dev(Options(false));
    const std::string system_reboot = dev.ReadFile("/sbin/reboot");
    ASSERT_EQ(dev.Run({"/bin/mv", "/sbin/reboot", "/sbin/reboot.bak"}).exit_status, 0);
    const ProbeResult p = Call(dev, "replace");
    EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
    EXPECT_EQ(Sbin(dev, system_reboot), kReplaced);
    EXPECT_EQ(Call(dev, "restore").result, 0);
    EXPECT_EQ(Sbin(dev, system_reboot), kOriginal);
}

TEST(RebootMainName, OnlyTheNameRebootActs)
{
    // Under any other name nothing is touched (safe to call on the host).
    EXPECT_EQ(UPDTRebootMain("/volume1/upd@te/updater"), 1);
    EXPECT_EQ(UPDTRebootMain("reboot.sh"), 1);
    EXPECT_EQ(UPDTRebootMain("/sbin/rebooter"), 1);
    EXPECT_EQ(UPDTRebootMain(nullptr), -1);
}

}  // namespace
