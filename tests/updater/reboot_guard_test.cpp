// The reboot guard on the device's /sbin: the system's reboot (a stand-in
// that notes each request), with poweroff and halt as links to it, replaced
// by the updater and restored, in every order of calls, and a replace that
// fails part of the way.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/board_probe.h"
#include "support/device_test.h"
#include "support/host_files.h"
#include "updater.h"

namespace {

using sim::test::ProbeResult;
using sim::test::RunBoardProbe;

// The tests run the updater's guard code inside the device through the board probe, which calls it
// with one command and reports its return value.
class RebootGuard : public sim::test::DeviceTest {};

// What a name in /sbin is: "link:TARGET", "reboot" (the system's own
// reboot), "updater" (the updater's bytes), "gone", or "other".
using SbinState = std::map<std::string, std::string>;

// The .keep names are expected to be gone in every state, so anything left under those names shows
// up as a mismatch.
const char *const kNames[] = {"reboot", "reboot.bak", "poweroff", "halt", "poweroff.keep", "halt.keep"};

// Classifies each name against two byte strings: the system's reboot, read before any call, and
// the updater binary, read once for the whole test process by the static.
SbinState Sbin(sim::Device &dev, const std::string &system_reboot)
{
    static const std::string updater = varn::test::ReadAll(sim::test::UpdaterPath());
    SbinState out;
    for (const char *name : kNames) {
        const std::string path = std::string("/sbin/") + name;
        const auto mode = dev.Mode(path);
        std::string what = "gone";
        // The link test comes first, so a link is reported by its target rather than by the bytes
        // it leads to; an unreadable target shows as "?".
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

// installer selects the installer environment, in which a replace leaves poweroff and halt as
// links (see kReplacedInstaller).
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
    // replace copies the updater from the working directory, so running it elsewhere makes the
    // copy fail, as FailedReplaceIsUndone does with /tmp.
    run.cwd = sim::test::kUpdaterDir;  // where "updater" is
    return RunBoardProbe(dev, {what}, run);
}

// In the system as shipped, poweroff and halt are links to /sbin/reboot.
const SbinState kOriginal = {
    {"reboot", "reboot"},         {"reboot.bak", "gone"},   {"poweroff", "link:/sbin/reboot"},
    {"halt", "link:/sbin/reboot"}, {"poweroff.keep", "gone"}, {"halt.keep", "gone"},
};
// After a replace, /sbin/reboot is the updater, and the system's reboot lives on as reboot.bak and
// as plain copies under poweroff and halt, so those two no longer lead to the updater.
const SbinState kReplaced = {
    {"reboot", "updater"},  {"reboot.bak", "reboot"},  {"poweroff", "reboot"},
    {"halt", "reboot"},     {"poweroff.keep", "gone"}, {"halt.keep", "gone"},
};
// In the installer environment poweroff and halt stay links to /sbin/reboot, which now holds the
// updater.
const SbinState kReplacedInstaller = {
    {"reboot", "updater"},         {"reboot.bak", "reboot"},  {"poweroff", "link:/sbin/reboot"},
    {"halt", "link:/sbin/reboot"}, {"poweroff.keep", "gone"}, {"halt.keep", "gone"},
};

TEST_F(RebootGuard, EveryOrderOfCallsKeepsTheSystemsReboot)
{
    // result is the probe's return value for the step; after and after_installer are the /sbin
    // states expected after it in each environment.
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
    // A replace on an already replaced /sbin returns 0 and changes nothing, a restore with no
    // backup in place returns -1 and changes nothing, and every sequence must end in kOriginal.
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
            // Each case gets a fresh device, so no case sees another case's /sbin.
            sim::Device dev(Options(installer));
            const std::string system_reboot = dev.ReadFile("/sbin/reboot");
            ASSERT_EQ(Sbin(dev, system_reboot), kOriginal);
            for (const Step &s : c.steps) {
                const ProbeResult p = Call(dev, s.call);
                EXPECT_EQ(p.result, s.result) << s.call << "\n" << sim::test::Dump(p.run);
                EXPECT_EQ(Sbin(dev, system_reboot), installer ? *s.after_installer : *s.after) << s.call;
            }
            // Neither replace nor restore runs any of the commands, so no power request is ever
            // made.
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
    // Each run is recorded as one request carrying the name it was called by and its arguments.
    EXPECT_EQ(dev.PowerRequests(), (std::vector<std::string>{"poweroff", "halt -f"}));
}

TEST_F(RebootGuard, SecondReplaceSaysTheBackupIsKept)
{
    sim::Device dev(Options(false));
    ASSERT_EQ(Call(dev, "replace").result, 0);
    // The second replace finds reboot.bak already present and the updater at /sbin/reboot; it
    // returns 0 and leaves the backup untouched.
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
        // The copy failing after the backup was made undoes every move, so /sbin ends as
        // kOriginal.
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
        // Only halt differs from the original, because nothing else was moved.
        SbinState want = kOriginal;
        want["halt"] = "gone";
        EXPECT_EQ(Sbin(dev, system_reboot), want);
    }
    // The system's reboot cannot be moved (there is none): nothing changes.
    {
        sim::Device dev(Options(false));
        // With no /sbin/reboot the backup step fails first, so no reboot.bak is created.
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
    // Leaves reboot.bak present and /sbin/reboot absent, the state a replace stopped after its
    // first move would leave.
    ASSERT_EQ(dev.Run({"/bin/mv", "/sbin/reboot", "/sbin/reboot.bak"}).exit_status, 0);
    const ProbeResult p = Call(dev, "replace");
    // The replace takes the backup as the system's reboot and completes: the updater is copied in
    // and poweroff and halt become copies, giving kReplaced; a restore then puts everything back.
    EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
    EXPECT_EQ(Sbin(dev, system_reboot), kReplaced);
    EXPECT_EQ(Call(dev, "restore").result, 0);
    EXPECT_EQ(Sbin(dev, system_reboot), kOriginal);
}

TEST_F(RebootGuard, ReplaceBesideAKeptBackupLooksAtWhatStandsThere)
{
    // after_first_replace changes /sbin between a successful first replace and the second one,
    // which runs in cwd; result and line are that second replace's return value and a log line it
    // must contain.
    struct Case {
        const char *name;
        bool installer;
        std::function<void(sim::Device &)> after_first_replace;
        const char *cwd;
        int result;
        SbinState after;  // besides reboot.bak, which always stays the system's reboot
        const char *line;
    };
    // These bytes are neither the system's reboot nor the updater, so Sbin calls them "other".
    const auto new_reboot = [](sim::Device &dev) { dev.WriteFile("/sbin/reboot", "a newer reboot\n", 0755); };
    // Turns poweroff and halt back into links to /sbin/reboot, which after the first replace holds
    // the updater.
    const auto links_again = [](sim::Device &dev) {
        for (const char *name : {"/sbin/poweroff", "/sbin/halt"}) {
            dev.Remove(name);
            dev.Symlink(name, "/sbin/reboot");
        }
    };
    SbinState other_reboot = kReplaced;
    other_reboot["reboot"] = "other";
    SbinState other_reboot_installer = kReplacedInstaller;
    other_reboot_installer["reboot"] = "other";
    // With reboot.bak present, the second replace checks what stands at /sbin/reboot. Anything
    // other than the updater is left in place with -1, and with no updater in /tmp to compare
    // against it also returns -1 and changes nothing. Otherwise it makes poweroff and halt copies
    // again and recreates a missing halt, except in the installer environment, where it does not
    // look at them.
    const std::vector<Case> cases = {
        {"a reboot put there since is kept, not reported as replaced", false, new_reboot,
         sim::test::kUpdaterDir, -1, other_reboot,
         "/sbin/reboot is not the updater while /sbin/reboot.bak exists; nothing is replaced, both are kept as "
         "they are."},
        {"the same in the installer environment", true, new_reboot, sim::test::kUpdaterDir, -1,
         other_reboot_installer, "/sbin/reboot is not the updater while /sbin/reboot.bak exists"},
        {"without the updater to compare with nothing is told replaced", false, nullptr, "/tmp", -1, kReplaced,
         "cannot tell whether /sbin/reboot is the updater"},
        {"poweroff and halt linked to the guard again are made copies again", false, links_again,
         sim::test::kUpdaterDir, 0, kReplaced, "completing the replace, /sbin/reboot.bak is kept as it is."},
        {"a missing halt is made again", false, [](sim::Device &dev) { dev.Remove("/sbin/halt"); },
         sim::test::kUpdaterDir, 0, kReplaced, "completing the replace"},
        {"in the installer environment poweroff and halt are not looked at", true, links_again,
         sim::test::kUpdaterDir, 0, kReplacedInstaller, "reboot binary is replaced already;"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Device dev(Options(c.installer));
        const std::string system_reboot = dev.ReadFile("/sbin/reboot");
        // The first replace must succeed, so that reboot.bak exists before the case changes /sbin.
        ASSERT_EQ(Call(dev, "replace").result, 0);
        if (c.after_first_replace)
            c.after_first_replace(dev);
        sim::RunOptions run;
        run.cwd = c.cwd;
        const ProbeResult p = RunBoardProbe(dev, {"replace"}, run);
        EXPECT_EQ(p.result, c.result) << sim::test::Dump(p.run);
        EXPECT_TRUE(p.run.SyslogContains(c.line)) << sim::test::Dump(p.run);
        EXPECT_EQ(Sbin(dev, system_reboot), c.after);
    }
}

// Full paths, and names that merely contain "reboot", both count as other names here.
TEST(RebootMainName, OnlyTheNameRebootActs)
{
    // Under any other name nothing is touched (safe to call on the host).
    EXPECT_EQ(UPDTRebootMain("/volume1/upd@te/updater"), 1);
    EXPECT_EQ(UPDTRebootMain("reboot.sh"), 1);
    EXPECT_EQ(UPDTRebootMain("/sbin/rebooter"), 1);
    EXPECT_EQ(UPDTRebootMain(nullptr), -1);
}

}  // namespace

// ---- the next power-on ------------------------------------------------------

namespace {

// The one power-on time of the schedule the controller received, as
// "HH:MM/MASK", or the refusal.
std::vector<std::string> Schedules(const sim::Device &dev)
{
    // Each BIOS_AUTO_POWER_ON event in the kernel journal gives one string, in journal order.
    std::vector<std::string> out;
    for (const auto &e : dev.KernelJournal()) {
        if (e.event != "BIOS_AUTO_POWER_ON")
            continue;
        const std::string rec = e.Str("record");  // hex: count, enabled, entries
        // byte(i) reads the i-th pair of hex digits of the record, so byte(9) comes from
        // characters 18 and 19.
        auto byte = [&](size_t i) { return std::stoi(rec.substr(2 * i, 2), nullptr, 16); };
        char text[32];
        // Prints byte 9 as the hour and byte 8 as the minute, then byte 10 after the slash, and
        // bytes 0 and 4 as count and on.
        std::snprintf(text, sizeof text, "%02d:%02d/%d count %d on %d", byte(9), byte(8), byte(10), byte(0),
                      byte(4));
        out.push_back(text);
    }
    return out;
}

// Adds the time of day in seconds to a fixed midnight, so At(10, 58, 30) is 39510 seconds past it.
int64_t At(int h, int m, int s)
{
    return 1704067200 + h * 3600 + m * 60 + s;  // 2024-01-01, UTC
}

// zone is a POSIX TZ string: "UTC0" is UTC itself, and "<+02>-2" is two hours east, because POSIX
// counts westward offsets as positive.
sim::DeviceOptions PowerOnOptions(bool installer, int64_t clock, const char *zone = "UTC0")
{
    sim::DeviceOptions opts = Options(installer);
    opts.time_zone = zone;
    opts.clock = clock;
    return opts;
}

}  // namespace

TEST_F(RebootGuard, NextPowerOnIsTwoMinutesAheadByTheSystemClock)
{
    struct Row {
        int64_t clock;
        const char *zone;
        const char *schedule;  // UTC, as the controller keeps it
    };
    // The power-on is the clock plus two minutes with the seconds dropped, plus one more minute
    // when the seconds are 30 or above: 10:58:30 gives 11:00:30 and so 11:01, 10:58:29 gives
    // 11:00, and 23:58:45 passes midnight to 00:00:45 and so 00:01.
    const std::vector<Row> rows = {
        {At(10, 58, 30), "UTC0", "11:01/127 count 1 on 1"},  // one more minute for seconds above 29
        {At(10, 58, 29), "UTC0", "11:00/127 count 1 on 1"},
        {At(23, 59, 10), "UTC0", "00:01/127 count 1 on 1"},
        {At(23, 58, 45), "UTC0", "00:01/127 count 1 on 1"},
        // Local time two hours east: 10:58:30 there is 08:58:30 UTC.
        {At(8, 58, 30), "<+02>-2", "09:01/127 count 1 on 1"},
    };
    for (const Row &row : rows) {
        // Each row gets a fresh device with its own clock and zone.
        sim::Device dev(PowerOnOptions(false, row.clock, row.zone));
        const ProbeResult p = RunBoardProbe(dev, {"next-power-on"});
        EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
        // Exactly one schedule is sent per run.
        EXPECT_EQ(Schedules(dev), std::vector<std::string>{row.schedule});
    }
}

TEST_F(RebootGuard, NextPowerOnInTheInstallerGoesByTheControllersClock)
{
    // The system clock says something else; the controller's clock counts.
    sim::DeviceOptions opts = PowerOnOptions(true, At(3, 0, 0));
    // The controller's 10:58:30 gives 11:00 here, not the 11:01 the system-clock rule gives for
    // the same time, and the system's 03:00 is not used at all.
    opts.Kernel().bios_clock = At(10, 58, 30);
    sim::Device dev(opts);
    const ProbeResult p = RunBoardProbe(dev, {"next-power-on"});
    EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
    EXPECT_EQ(Schedules(dev), std::vector<std::string>{"11:00/127 count 1 on 1"});
}

TEST_F(RebootGuard, NextPowerOnFailures)
{
    struct Row {
        const char *name;
        bool installer;
        std::optional<simkernel::FaultOp> fault;
        bool no_driver;
        const char *line;
    };
    // In the installer environment a missing driver and an unreadable controller clock each have
    // their own message; outside it, a missing driver and a refused schedule both end in the same
    // "Failed to set next power-on" line.
    const std::vector<Row> rows = {
        {"no driver, installer", true, std::nullopt, true, "Failed to get device."},
        {"clock unreadable", true, simkernel::FaultOp::BiosTime, false, "Failed to get current time."},
        {"schedule refused", false, simkernel::FaultOp::BiosSchedule, false,
         "Failed to set next power-on. please do it manually."},
        {"no driver", false, std::nullopt, true, "Failed to set next power-on. please do it manually."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim::DeviceOptions opts = PowerOnOptions(row.installer, At(12, 0, 0));
        // The fault makes the named controller operation fail with EIO.
        if (row.fault)
            opts.Kernel().faults.push_back({*row.fault, "", 1, 1, EIO});
        // Turning bios off leaves the device without the controller driver.
        if (row.no_driver)
            opts.Kernel().bios = false;
        sim::Device dev(opts);
        const ProbeResult p = RunBoardProbe(dev, {"next-power-on"});
        EXPECT_EQ(p.result, -1) << sim::test::Dump(p.run);
        EXPECT_TRUE(p.run.SyslogContains(std::string("updater_reboot:")));
        EXPECT_TRUE(p.run.SyslogContains(row.line)) << sim::test::Dump(p.run);
    }
}

TEST_F(RebootGuard, ControllerDaemonIsWaitedForThenKilled)
{
    sim::Device dev(PowerOnOptions(false, At(12, 0, 0)));
    // A daemon that does not end by itself.
    ASSERT_EQ(dev.Run({"/bin/sh", "-c", "sleep 600 & echo $! > /var/run/kelmd.pid"}).exit_status, 0);
    // The shell above backgrounds a 600-second sleep and writes its pid where the guard looks for
    // the controller daemon.
    const std::string pid = dev.ReadFile("/var/run/kelmd.pid");
    const ProbeResult p = RunBoardProbe(dev, {"next-power-on"});
    EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
    std::vector<std::string> waits;
    for (const std::string &t : p.run.SyslogTexts())
        if (t.find("Waiting for kelmd terminatation --- ") != std::string::npos)
            waits.push_back(t.substr(t.rfind(' ') + 1));
    // Five one-second waits, counting down from 5, then a SIGKILL and a three-second pause: six
    // sleeps in all, as recorded by the shim.
    EXPECT_EQ(waits, (std::vector<std::string>{"5", "4", "3", "2", "1"}));
    EXPECT_TRUE(p.run.SyslogContains("Send SIGKILL to Kelmd"));
    std::vector<long long> sleeps;
    for (const auto &s : p.shim.sleeps)
        sleeps.push_back(s.requested_us);
    EXPECT_EQ(sleeps, (std::vector<long long>{1000000, 1000000, 1000000, 1000000, 1000000, 3000000}));
    // Gone (a zombie at most, until the device's init reaps it).
    const sim::RunResult state = dev.Run({"/bin/sh", "-c", "cat /proc/" + pid.substr(0, pid.find('\n')) +
                                                               "/stat 2>/dev/null | cut -d' ' -f3"});
    // The third field of /proc/PID/stat is the process state, so empty output means the process is
    // gone and "Z" means a zombie.
    EXPECT_TRUE(state.stdout_text.empty() || state.stdout_text == "Z\n") << state.stdout_text;
}

TEST_F(RebootGuard, ControllerDaemonThatIsGoneOrUnnamedIsNotWaitedFor)
{
    // An absent pid file, one that does not parse as a number, and one naming a process that does
    // not exist all skip the wait, so no sleep is made.
    for (const char *pid_file : {"", "not a number\n", "999999\n"}) {
        SCOPED_TRACE(pid_file);
        sim::DeviceOptions opts = PowerOnOptions(false, At(12, 0, 0));
        if (*pid_file)
            opts.Put("/var/run/kelmd.pid", pid_file);
        sim::Device dev(opts);
        const ProbeResult p = RunBoardProbe(dev, {"next-power-on"});
        EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
        EXPECT_FALSE(p.run.SyslogContains("Waiting for kelmd")) << sim::test::Dump(p.run);
        EXPECT_TRUE(p.shim.sleeps.empty());
    }
}

TEST_F(RebootGuard, InvokedAsRebootSchedulesAndPowersOff)
{
    sim::Device dev(PowerOnOptions(false, At(10, 58, 30)));
    // After the replace, /sbin/reboot holds the updater and /sbin/poweroff holds a copy of the
    // system's reboot.
    ASSERT_EQ(Call(dev, "replace").result, 0);
    // Called under the name /sbin/reboot, the guard schedules the power-on two minutes ahead
    // (10:58:30 becomes 11:01) and then runs poweroff.
    const ProbeResult p = RunBoardProbe(dev, {"reboot-main", "/sbin/reboot"});
    EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
    EXPECT_EQ(Schedules(dev), std::vector<std::string>{"11:01/127 count 1 on 1"});
    // /sbin/poweroff is the system's reboot under that name now.
    EXPECT_EQ(dev.PowerRequests(), std::vector<std::string>{"poweroff"});
}

TEST_F(RebootGuard, InvokedAsRebootWithoutAScheduleDoesNothingAndSaysSo)
{
    sim::DeviceOptions opts = PowerOnOptions(false, At(10, 58, 30));
    // Refusing the schedule makes the run stop with -1 before any poweroff or reboot is requested.
    opts.Kernel().faults.push_back({simkernel::FaultOp::BiosSchedule, "", 1, 1, EIO});
    sim::Device dev(opts);
    const ProbeResult p = RunBoardProbe(dev, {"reboot-main", "reboot"});
    EXPECT_EQ(p.result, -1) << sim::test::Dump(p.run);
    EXPECT_TRUE(p.run.SyslogContains("the device is neither powered off nor rebooted.")) << sim::test::Dump(p.run);
    EXPECT_TRUE(dev.PowerRequests().empty());
}
