// The command line and the choice of mode, with the real updater in the
// simulated device: help, bad command lines (A:-21, exit 255, nothing else
// run), which mode each combination of options reaches on a normal system
// and in the installer environment, judged by the mode's own log line and
// exit status, the installer environment's NCQ script, and the volume that
// reaches the package tool.
#include <gtest/gtest.h>

#include "e2e/update_fixture.h"
#include "support/updater_usage.h"

namespace e2e {
namespace {

class CommandLine : public UpdateTest {};

TEST_F(CommandLine, HelpPrintsUsageAndStillWritesTheHistory)
{
    const sim::UpdateOutcome o = Run({"-h", "-z"});
    EXPECT_EQ(o.exit, 0) << Describe(o);
    const std::string &out = o.run.stdout_text;
    const std::string usage = varn::test::kUpdaterUsage;
    ASSERT_GT(out.size(), usage.size()) << out;
    EXPECT_EQ(out.substr(out.size() - usage.size()), usage);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8) << "banner and seven lines";
    EXPECT_EQ(o.history, (Lines{kStart}));
    EXPECT_TRUE(Logged(o, "Start of the updater..."));
    EXPECT_TRUE(o.progress.empty());
    EXPECT_FALSE(Device().Exists("/tmp/update.progress"));
    EXPECT_TRUE(o.syscalls.empty());
}

TEST_F(CommandLine, BadCommandLinesWriteAMinus21AndExit255)
{
    struct Case {
        Lines args;
        const char *log;
        bool getoptSays;  // getopt's own diagnostic on standard error
    };
    const Case cases[] = {
        {{"-z"}, "updater: invalid option [?]", true},
        {{"-v"}, "updater: invalid option [?]", true},
        {{"-f", "x"}, "updater: invalid option [f]", false},
        {{"-b", "x"}, "updater: invalid option [b]", false},
        {{"-k", "prex"}, "updater: invalid option for -k [pre/post]", false},
        {{"-g", "-x", "-k", "Post"}, "updater: invalid option for -k [pre/post]", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        if (Device().Exists("/tmp/update.progress"))
            Device().Remove("/tmp/update.progress");
        const sim::UpdateOutcome o = Run(c.args);
        EXPECT_EQ(o.exit, 255) << Describe(o);
        EXPECT_EQ(o.progress, (Lines{"A:-21"})) << Describe(o);
        EXPECT_EQ(o.progress_final_raw, "A:-21:      ");
        EXPECT_TRUE(Logged(o, c.log)) << Describe(o);
        EXPECT_EQ(!o.run.stderr_text.empty(), c.getoptSays) << o.run.stderr_text;
        // Nothing else runs: no mode, no environment test, no end.
        EXPECT_TRUE(o.syscalls.empty());
        EXPECT_EQ(o.history, (Lines{kStart}));
        EXPECT_FALSE(Logged(o, "Failed to accomplish"));
        EXPECT_LT(LogIndex(o, "Start of the updater..."), LogIndex(o, c.log));
    }
}

TEST_F(CommandLine, ModesOnANormalSystem)
{
    struct Case {
        Lines args;
        int exit;
        const char *log;  // the mode's line; nullptr: the mode logs nothing
    };
    const Case cases[] = {
        {{"-d", "x"}, 255, "Bad parameters: is network install: 0"},
        {{"-a", "/mnt", "-p"}, 255, "fail to verify recover patch at /mnt/.varn/patch"},
        // The sample package brings no texts for the user.
        {{"-p", "-k", "pre"}, 62, "Failed to get strings! /volume1/upd@te/texts/enu/strings"},
        // The built-in hooks succeed without a word.
        {{"-k", "pre", "-k", "post"}, 0, nullptr},
        {{"-k", "post"}, 0, nullptr},
        {{"-g"}, 0, kCongrats},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const sim::UpdateOutcome o = Run(c.args);
        EXPECT_EQ(o.exit, c.exit) << Describe(o);
        if (c.log) {
            EXPECT_TRUE(Logged(o, c.log)) << Describe(o);
        }
        if (c.log != kCongrats) {
            // Not an update run: no progress, no system call.
            EXPECT_TRUE(o.progress.empty()) << Describe(o);
            EXPECT_TRUE(o.syscalls.empty());
        }
    }
}

TEST_F(CommandLine, ModesInTheInstallerEnvironment)
{
    opts_.installer = true;
    struct Case {
        Lines args;
        int exit;
        const char *log;
    };
    const Case cases[] = {
        // -p and -k are not honoured there: they start an update run.
        {{"-g", "-p"}, 0, kCongrats},
        {{"-g", "-k", "post"}, 0, kCongrats},
        // The on-disk check looks at the blank system partition: nothing to
        // compare, it passes.
        {{"-d", "x", "-a", "/mnt"}, 0, "fail to read company in /tmpRoot/"},
        {{"-a", "/mnt", "-p"}, 255, "fail to verify recover patch at /mnt/.varn/patch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const sim::UpdateOutcome o = Run(c.args);
        EXPECT_EQ(o.exit, c.exit) << Describe(o);
        EXPECT_TRUE(Logged(o, c.log)) << Describe(o);
        EXPECT_FALSE(Logged(o, "Disable NCQ done")) << "no script, no line";
    }
}

TEST_F(CommandLine, InstallerEnvironmentRunsTheNcqScript)
{
    opts_.installer = true;
    // Its exit status comes from /tmp/ncq.status (0 when missing); "kill"
    // kills the shell that runs it, as where the shell hands the script its
    // own process.
    opts_.AddUsrFlavour("varn/etc/rc.d/J30DisableNCQ.sh",
                        "#!/bin/sh\necho ran >> /tmp/ncq.out\n"
                        "s=$(cat /tmp/ncq.status 2>/dev/null || echo 0)\n"
                        "[ \"$s\" = kill ] && { kill -9 $PPID; exit 0; }\n"
                        "exit $s\n");
    struct Case {
        const char *status;
        bool done;
    };
    // A failing or killed script changes nothing but the line.
    const Case cases[] = {{"0", true}, {"4", false}, {"kill", false}};
    std::string ran;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        Device().WriteFile("/tmp/ncq.status", std::string(c.status) + "\n");
        const sim::UpdateOutcome o = Run({"-g"});
        EXPECT_EQ(o.exit, 0) << Describe(o);
        EXPECT_EQ(Logged(o, "Disable NCQ done"), c.done) << Describe(o);
        EXPECT_EQ(Device().ReadFile("/tmp/ncq.out"), ran += "ran\n");
    }
}

TEST_F(CommandLine, NcqScriptIsNotRunOnANormalSystem)
{
    opts_.AddUsrFlavour("varn/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\necho ran >> /tmp/ncq.out\n");
    const sim::UpdateOutcome o = Run({"-g"});
    EXPECT_EQ(o.exit, 0) << Describe(o);
    EXPECT_FALSE(Device().Exists("/tmp/ncq.out"));
}

// The volume the run targets reaches the package tool as its second
// argument; -g on eMMC models sets it to "/tmp" when it is read.
TEST_F(CommandLine, VolumeSettingsReachThePackageTool)
{
    struct Case {
        sim::Model model;
        Lines args;
        const char *volume;
    };
    const Case cases[] = {
        {sim::Model::Emmc, {"-g"}, "/tmp"},
        {sim::Model::Flash, {"-g"}, "/volume1"},
        {sim::Model::Emmc, {"-g", "-v", "/volume2"}, "/volume2"},
        {sim::Model::Emmc, {"-v", "/volume2", "-g"}, "/tmp"},
        {sim::Model::Flash, {"-r", "/volume2"}, "/volume2"},
        {sim::Model::Flash, {"-g", "-v", "/volume1/" + std::string(40, 'x')},
         "/volume1/xxxxxxxxxxxxxxxxxxxxxx"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(sim::ModelName(c.model)) + " " + testing::PrintToString(c.args));
        dev_.reset();
        opts_ = {};
        UseModel(c.model);
        spec_.manutil = RecordingManutil();
        const sim::UpdateOutcome o = Run(c.args);
        EXPECT_EQ(o.exit, 0) << Describe(o);
        const std::string out = Device().ReadFile("/tmp/manutil.out");
        EXPECT_NE(out.find("arg=/volume1/upd@te\narg=" + std::string(c.volume) + "\n"),
                  std::string::npos)
            << out;
    }
}

}  // namespace
}  // namespace e2e
