// Reading the command line into the settings (the parser alone; the modes
// and what a bad command line leaves behind are tested on the device).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "updater.h"
#include "support/updater_globals.h"
#include "support/updater_usage.h"

namespace {

// The option struct is zero-initialised, so any flag the parser leaves alone reads 0. out holds
// what the parse printed.
struct Parsed {
    int result = 0;
    UPDT_RUN_OPTIONS opt {};
    std::string out;
};

// The eMMC flag is set before parsing because -g reads it while options are read. argv[0] is
// prepended so cases list only options. argv points into args' own strings, which stay in place
// for the call. argv ends in nullptr, as a C argv does. argc counts argv[0] but not the null.
Parsed Parse(std::vector<std::string> args, int emmc = 0)
{
    gblSupportEmmcBoot = emmc;
    args.insert(args.begin(), "/volume1/upd@te/updater");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Parsed p;
    // stdout is captured so the -h banner and usage can be checked.
    testing::internal::CaptureStdout();
    p.result = UPDTParseCommandLine(static_cast<int>(args.size()), argv.data(), &p.opt);
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

// Every parse rewrites the settings; the next test gets them back.
class CommandLine : public testing::Test {
    // Parse and the parser write the updater's globals in this process. The keeper restores them
    // when each test ends.
    varn::test::KeepUpdaterSettings settings_;
};

}  // namespace

TEST_F(CommandLine, DefaultsWithoutOptions)
{
    const Parsed p = Parse({});
    EXPECT_EQ(p.result, UPDT_CMDLINE_OK);
    EXPECT_STREQ(gszLanguage, "enu");
    EXPECT_STREQ(gszVolumePath, "/volume1");
    EXPECT_EQ(gblGroupUpdate, 0);
    // Summing the eight flags checks them all at once: any flag set makes the sum non-zero.
    EXPECT_EQ(p.opt.blSmallUpdate + p.opt.blExtract + p.opt.blEndStageS + p.opt.blPreCheck +
                  p.opt.blHookPre + p.opt.blHookPost + p.opt.blOnDiskCheck + p.opt.blRecoverCheck,
              0);
    EXPECT_STREQ(p.opt.szRootMountPoint, "");
    EXPECT_TRUE(p.out.empty());
}

TEST_F(CommandLine, HelpPrintsBannerAndUsageAndStopsReading)
{
    // The -z after -h must never be read, or the result would be UPDT_CMDLINE_BAD.
    const Parsed p = Parse({"-h", "-z"});
    EXPECT_EQ(p.result, UPDT_CMDLINE_HELP);
    const std::string usage = varn::test::kUpdaterUsage;
    ASSERT_GT(p.out.size(), usage.size());
    // The banner is everything before the trailing usage text, and it must be exactly one line.
    const std::string banner = p.out.substr(0, p.out.size() - usage.size());
    EXPECT_EQ(p.out.substr(banner.size()), usage);
    EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 1) << "one banner line";
}

TEST_F(CommandLine, BadCommandLines)
{
    // -v without a value, the unknown -z, -f and -b, and -k values other than lowercase pre or
    // post (even an empty one) are all bad. A valid -x before -k does not save the line.
    const std::vector<std::vector<std::string>> cases = {
        {"-z"}, {"-v"}, {"-f", "x"}, {"-b", "x"}, {"-k", "prex"}, {"-k", ""}, {"-x", "-k", "PRE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0] + (c.size() > 1 ? " " + c[1] : ""));
        EXPECT_EQ(Parse(c).result, UPDT_CMDLINE_BAD);
    }
}

TEST_F(CommandLine, OptionsSetTheirSettings)
{
    // -r sets the volume path like -v. The trailing non-option "extra" is accepted.
    Parsed p = Parse({"-x", "-s", "-r", "/volume3", "-k", "post", "-a", "/mnt/root", "extra"});
    EXPECT_EQ(p.result, UPDT_CMDLINE_OK);
    EXPECT_EQ(p.opt.blExtract, 1);
    EXPECT_EQ(p.opt.blEndStageS, 1);
    EXPECT_EQ(p.opt.blSmallUpdate, 1);
    EXPECT_STREQ(gszVolumePath, "/volume3");
    EXPECT_EQ(p.opt.blHookPost, 1);
    EXPECT_EQ(p.opt.blHookPre, 0);
    EXPECT_EQ(p.opt.blRecoverCheck, 1);
    EXPECT_STREQ(p.opt.szRootMountPoint, "/mnt/root");

    // -d also writes the volume path. The two -k options turn on both hooks. gszArgv0 is expected
    // to hold the argv[0] that Parse prepends.
    p = Parse({"-p", "-d", "/volume1/upd@te", "-k", "pre", "-k", "post"});
    EXPECT_EQ(p.opt.blPreCheck, 1);
    EXPECT_STREQ(gszArgv0, "/volume1/upd@te/updater");
    EXPECT_EQ(p.opt.blOnDiskCheck, 1);
    EXPECT_STREQ(gszVolumePath, "/volume1/upd@te");
    EXPECT_EQ(p.opt.blHookPre, 1);
    EXPECT_EQ(p.opt.blHookPost, 1);
}

TEST_F(CommandLine, ArgumentsAreCutToTheirBuffers)
{
    // An empty -l keeps the value already there. The 8-byte buffer keeps 7 characters, and the
    // 32-byte path buffers keep 31.
    Parsed p = Parse({"-l", ""});
    EXPECT_STREQ(gszLanguage, "enu");
    p = Parse({"-l", "abcdefghij"});
    EXPECT_STREQ(gszLanguage, "abcdefg");
    p = Parse({"-l", "ger", "-l", ""});
    EXPECT_STREQ(gszLanguage, "ger");

    const std::string forty(40, 'v');
    p = Parse({"-v", "/" + forty});
    EXPECT_EQ(std::string(gszVolumePath), ("/" + forty).substr(0, 31));
    p = Parse({"-a", forty});
    EXPECT_EQ(std::string(p.opt.szRootMountPoint), forty.substr(0, 31));
}

// blVolumePathCut follows the option that last wrote gszVolumePath: -v, -r, -d, or -g on eMMC. A
// later path that fits clears it. -g without eMMC leaves -d's mark in place. -a marks
// blRootMountPointCut in the same way.
TEST_F(CommandLine, ACutPathIsMarkedUntilOverwritten)
{
    const std::string cut = "/" + std::string(31, 'v');  // one character too many
    const std::string fits = cut.substr(0, 31);
    struct Case {
        std::vector<std::string> args;
        int emmc;
        int volumeCut;
        int mountCut;
    };
    const Case cases[] = {
        {{"-v", fits, "-a", fits}, 0, 0, 0},
        {{"-v", cut}, 0, 1, 0},
        {{"-r", cut}, 0, 1, 0},
        {{"-d", cut}, 0, 1, 0},
        {{"-a", cut}, 0, 0, 1},
        {{"-d", cut, "-v", "/volume2"}, 0, 0, 0},
        {{"-v", "/volume2", "-d", cut}, 0, 1, 0},
        {{"-d", cut, "-g"}, 0, 1, 0},
        {{"-d", cut, "-g"}, 1, 0, 0},  // -g put "/tmp" there
        {{"-a", cut, "-a", "/mnt"}, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " emmc=" + std::to_string(c.emmc));
        const Parsed p = Parse(c.args, c.emmc);
        EXPECT_EQ(p.result, UPDT_CMDLINE_OK);
        EXPECT_EQ(p.opt.blVolumePathCut, c.volumeCut);
        EXPECT_EQ(p.opt.blRootMountPointCut, c.mountCut);
    }
}

// On eMMC, -g writes /tmp at the moment it is read. A -v before it is overwritten, while a -v
// after it wins. Without eMMC, -g leaves the volume path alone.
TEST_F(CommandLine, GroupUpdateTargetsTmpOnEmmcModelsWhenRead)
{
    struct Case {
        std::vector<std::string> args;
        int emmc;
        const char *volume;
    };
    const Case cases[] = {
        {{"-g"}, 1, "/tmp"},
        {{"-g"}, 0, "/volume1"},
        {{"-g", "-v", "/volume2"}, 1, "/volume2"},
        {{"-v", "/volume2", "-g"}, 1, "/tmp"},
        {{"-v", "/volume2", "-g"}, 0, "/volume2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " emmc=" + std::to_string(c.emmc));
        const Parsed p = Parse(c.args, c.emmc);
        EXPECT_EQ(p.result, UPDT_CMDLINE_OK);
        EXPECT_EQ(gblGroupUpdate, 1);
        EXPECT_STREQ(gszVolumePath, c.volume);
    }
}
