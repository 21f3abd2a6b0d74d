// The version policy and the small update's unique check, run inside the
// simulated device: they probe fixed paths (/var/packages/...) and write the
// device's message file and history.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/device_test.h"
#include "updater.h"

namespace {

// Fixture with no state of its own: each test builds its own simulated device, and several checks
// in a test may share that device.
class VersionPolicy : public sim::test::DeviceTest {};

// Fixed text that opens the unsupported-package message; the names follow it joined by "<br>", and
// the message file is compared against it byte for byte.
constexpr char kHeader[] =
    "<span style=\"color:red\">The following installed packages are not supported in KXO 6.0. "
    "You must uninstall/disable the packages below before upgrading to KXO "
    "6.0.</span><br><br>";

// Builds an installed-system record as the version reader would fill it, so the policy sees
// consistent numbers. The unique matches the one in Patch, so a unique mismatch never decides
// these cases.
UPDT_SYSTEM_INFO System(int major, int minor, int build, const char *product = "6.2")
{
    UPDT_SYSTEM_INFO s{};
    s.nMajor = major;
    s.nMinor = minor;
    // Same derivation the reader applies: 5, 0 gives 500, which the policy logs as
    // "orgKXOVersion=500".
    s.nVersion = major * 100 + minor % 100;
    s.nBuildNumber = build;
    s.nBuildPhase = 0;
    std::snprintf(s.szProductVersion, sizeof s.szProductVersion, "%s", product);
    std::snprintf(s.szUnique, sizeof s.szUnique, "varn_armada370_kx213j");
    return s;
}

// Package record with minor fixed at 2 and product "6.2.1", so Patch(6, n) has nVersion 602 and
// Patch(1, n) has 102.
UPDT_PATCH_VERSION Patch(int major, int build)
{
    UPDT_PATCH_VERSION p{};
    p.nMajor = major;
    p.nMinor = 2;
    p.nVersion = major * 100 + 2;
    p.nBuildNumber = build;
    std::snprintf(p.szProductVersion, sizeof p.szProductVersion, "6.2.1");
    std::snprintf(p.szUnique, sizeof p.szUnique, "varn_armada370_kx213j");
    return p;
}

struct Outcome {
    int ret = 0;
    int err = 0;
};

// Runs the policy inside the device; its outcome comes back as the exit
// status (ret + 1) * 100 + err.
Outcome Check(sim::Device &dev, const UPDT_SYSTEM_INFO &sys, const UPDT_PATCH_VERSION &patch,
              int network, int onDisk)
{
    const sim::RunResult r = dev.RunFunction([&] {
        int err = 0;
        // err starts at 0, so a passing check returns 100 and decodes to {0, 0}.
        const int ret = UPDTCheckVersion(&sys, &patch, network, onDisk, &err);
        // ret -1 with err 12 gives 12, and 12 / 100 - 1 = -1 and 12 % 100 = 12. The encoding only
        // holds while ret is not below -1 and err stays below 100.
        return (ret + 1) * 100 + err;
    });
    return {r.exit_status / 100 - 1, r.exit_status % 100};
}

// Installed versions below 5.2-5565 are refused with UPDT_ERR_VERSION_POLICY, and the message
// names the next step: 2.0 goes to 2.1, 2.1 to 4.2 go to 4.3, 4.3 to 4.99 go to 5.0, and 5.0 goes
// to 5.2-5565.
TEST_F(VersionPolicy, OldBuildsNameTheirIntermediateVersion)
{
    struct Row {
        int major, minor;  // nVersion = major * 100 + minor
        const char *text;
    };
    const std::vector<Row> rows = {
        {2, 0, "Please upgrade to KXO 2.1 first."},   {2, 1, "Please upgrade to KXO 4.3 first."},
        {4, 2, "Please upgrade to KXO 4.3 first."},   {4, 3, "Please upgrade to KXO 5.0 first."},
        {4, 99, "Please upgrade to KXO 5.0 first."},  {5, 0, "Please upgrade to KXO 5.2-5565 first."},
    };
    // One device serves all rows, and each row's message is compared whole, so a longer earlier
    // text must not leave a tail behind. Unlike UPDTSetMessage, these lines end in a newline.
    sim::Device dev;
    for (const Row &row : rows) {
        // Build 5564 sits one below the 5565 that the last row names. Network and on-disk flags
        // are both off.
        const Outcome o = Check(dev, System(row.major, row.minor, 5564), Patch(6, 7321), 0, 0);
        EXPECT_EQ(o.ret, -1) << row.major << "." << row.minor;
        EXPECT_EQ(o.err, UPDT_ERR_VERSION_POLICY);
        EXPECT_EQ(dev.ReadFile("/tmp/update.message"), std::string("extramsg=\"") + row.text + "\"\n");
    }
    // Nothing reached the history: only a passed policy writes there.
    EXPECT_FALSE(dev.TryReadFile("/var/log/varnupdate.log").has_value());
    EXPECT_TRUE(std::any_of(dev.Syslog().begin(), dev.Syslog().end(), [](const sim::SyslogLine &l) {
        return l.text.find("orgKXOVersion=500") != std::string::npos;
    }));
}

// A directory at the message path makes the write fail. The refusal code still comes back, and the
// failure only shows in the syslog.
TEST_F(VersionPolicy, MessageThatCannotBeWrittenKeepsTheRefusal)
{
    sim::DeviceOptions opts;
    opts.MakeDir("/tmp/update.message");
    sim::Device dev(opts);
    const Outcome o = Check(dev, System(5, 2, 5000), Patch(6, 7321), 0, 0);
    EXPECT_EQ(o.err, UPDT_ERR_VERSION_POLICY);
    EXPECT_TRUE(std::any_of(dev.Syslog().begin(), dev.Syslog().end(), [](const sim::SyslogLine &l) {
        return l.text.find("Failed to VLIBCFileSetKeyValue[0x") != std::string::npos;
    }));
}

TEST_F(VersionPolicy, InstallerEnvironmentSkipsTheOldBuildAndPackageRules)
{
    sim::DeviceOptions opts;
    opts.Put("/var/packages/IDrive/enabled", "");
    sim::Device dev(opts);
    // Third argument set (network): version 5.0 would ask for 5.2-5565 in a normal run, and an
    // enabled IDrive would be named, yet the check passes without writing any message.
    const Outcome o = Check(dev, System(5, 0, 5000), Patch(6, 7321), 1, 0);
    EXPECT_EQ(o.ret, 0);
    EXPECT_FALSE(dev.TryReadFile("/tmp/update.message").has_value());
}

TEST_F(VersionPolicy, UnsupportedPackagesAreNamedInTableOrder)
{
    sim::DeviceOptions opts;
    // Asterisk comes last in the table, IDrive second.
    opts.Put("/var/packages/Asterisk/enabled", "");
    opts.Put("/var/packages/IDrive/enabled", "");
    // Only a regular file named "enabled" counts as a marker, so Zarafa, with a directory there
    // and another file beside it, is not listed.
    opts.MakeDir("/var/packages/Zarafa/enabled");  // a directory is no marker
    opts.Put("/var/packages/Zarafa/other", "");
    sim::Device dev(opts);
    const Outcome o = Check(dev, System(6, 0, 6000), Patch(6, 7321), 0, 0);
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.err, UPDT_ERR_VERSION_POLICY);
    // Names come out in table order, not in the order the markers were made, and as display names:
    // the "IDrive" directory shows as "iDrive".
    EXPECT_EQ(dev.ReadFile("/tmp/update.message"),
              std::string("extramsg=\"") + kHeader + "iDrive<br>Asterisk\"\n");

    // 7277 is still probed; 7278 is not.
    EXPECT_EQ(Check(dev, System(6, 2, 7277), Patch(6, 7321), 0, 0).err, UPDT_ERR_VERSION_POLICY);
    // From build 7278 on, the package rule no longer applies, so the same markers pass.
    EXPECT_EQ(Check(dev, System(6, 2, 7278), Patch(6, 7321), 0, 0).ret, 0);
}

TEST_F(VersionPolicy, EveryUnsupportedPackage)
{
    // Listed in the table's order; the expected text shows the display names differ for IDrive,
    // elephantdrive, XunleiYuanCheng and bittorrentsync.
    const char *dirs[] = {"Symform", "IDrive", "xCloud", "WonderBox", "elephantdrive", "XunleiYuanCheng",
                          "Zarafa", "bittorrentsync", "CloudFleet", "MinimServer", "LoadBalancer", "Asterisk"};
    sim::DeviceOptions opts;
    for (const char *d : dirs)
        opts.Put(std::string("/var/packages/") + d + "/enabled", "");
    sim::Device dev(opts);
    // Version 6.0 clears the old-build rules, so only the package markers refuse it.
    EXPECT_EQ(Check(dev, System(6, 0, 5565), Patch(6, 7321), 0, 0).err, UPDT_ERR_VERSION_POLICY);
    EXPECT_EQ(dev.ReadFile("/tmp/update.message"),
              std::string("extramsg=\"") + kHeader +
                  "Symform<br>iDrive<br>xCloud<br>WonderBox<br>ElephantDrive<br>Xunlei<br>Zarafa<br>"
                  "BitTorrentSync<br>CloudFleet<br>MinimServer<br>LoadBalancer<br>Asterisk\"\n");
}

TEST_F(VersionPolicy, BuildNumbersMustGrow)
{
    sim::Device dev;
    // A normal run refuses an equal build; the installer and the on-disk
    // comparison accept it.
    EXPECT_EQ(Check(dev, System(6, 2, 7321), Patch(6, 7321), 0, 0).err, UPDT_ERR_BUILD_NOT_NEWER);
    // Network flag alone lets an equal build through.
    EXPECT_EQ(Check(dev, System(6, 2, 7321), Patch(6, 7321), 1, 0).ret, 0);
    EXPECT_EQ(Check(dev, System(6, 2, 7321), Patch(6, 7321), 0, 1).ret, 0);
    // With both flags, an older package (7321 over 7322) is still refused.
    EXPECT_EQ(Check(dev, System(6, 2, 7322), Patch(6, 7321), 1, 1).err, UPDT_ERR_BUILD_NOT_NEWER);
    EXPECT_EQ(Check(dev, System(6, 2, 7320), Patch(6, 7321), 0, 0).ret, 0);
    // Build refusals leave no message file; only the syslog records both numbers.
    EXPECT_FALSE(dev.TryReadFile("/tmp/update.message").has_value());
    EXPECT_TRUE(
        std::any_of(dev.Syslog().begin(), dev.Syslog().end(), [](const sim::SyslogLine &l) {
            return l.text.find("orgBuildNumber = 7321, newBuildNumber=7321") != std::string::npos;
        }));
}

// A major version below 2, on either side, is refused with UPDT_ERR_MAJOR_VERSION in all four flag
// combinations, and no message is written.
TEST_F(VersionPolicy, MajorVersionBelowTwoInEveryMode)
{
    sim::Device dev;
    for (int network = 0; network <= 1; ++network) {
        for (int onDisk = 0; onDisk <= 1; ++onDisk) {
            EXPECT_EQ(Check(dev, System(6, 2, 7000), Patch(1, 7321), network, onDisk).err,
                      UPDT_ERR_MAJOR_VERSION);
            EXPECT_EQ(Check(dev, System(1, 2, 7000), Patch(6, 7321), network, onDisk).err,
                      UPDT_ERR_MAJOR_VERSION);
        }
    }
    EXPECT_FALSE(dev.TryReadFile("/tmp/update.message").has_value());
}

TEST_F(VersionPolicy, AcceptedPackageWritesTheVersionsToTheHistory)
{
    sim::Device dev;
    EXPECT_EQ(Check(dev, System(6, 2, 7000, "6.2"), Patch(6, 7321), 0, 0).ret, 0);
    // With an empty product version, the history shows a dotted form built from the numbers
    // instead: 6.1.0 followed by the build.
    EXPECT_EQ(Check(dev, System(6, 1, 7000, ""), Patch(6, 7321), 0, 0).ret, 0);
    const std::string history = dev.ReadFile("/var/log/varnupdate.log");
    EXPECT_NE(history.find("\tUpgrade from version 6.2.7000 to version 6.2.1.7321\n"), std::string::npos)
        << history;
    EXPECT_NE(history.find("\tUpgrade from version 6.1.0.7000 to version 6.2.1.7321\n"), std::string::npos)
        << history;
}

TEST_F(VersionPolicy, NullArguments)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        UPDT_SYSTEM_INFO sys{};
        UPDT_PATCH_VERSION patch{};
        // 77 shows that err is left untouched when an argument is null.
        int err = 77;
        EXPECT_EQ(UPDTCheckVersion(nullptr, &patch, 0, 0, &err), -1);
        EXPECT_EQ(UPDTCheckVersion(&sys, nullptr, 0, 0, &err), -1);
        EXPECT_EQ(UPDTCheckVersion(&sys, &patch, 0, 0, nullptr), -1);
        EXPECT_EQ(err, 77);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("bad parameters"));
}

class SmallUpdateUnique : public sim::test::DeviceTest {};

TEST_F(SmallUpdateUnique, ThePackageMustBeBuiltForThisModel)
{
    struct Row {
        const char *name;
        bool present;
        std::string version;  // the package's VERSION
        int expected;
        const char *log;      // a line the refusal logs
    };
    // The unique comparison ignores letter case. Every refusal returns 12 and logs its own reason,
    // a missing key, an empty file and a missing file among them, plus a common summary line.
    const std::vector<Row> rows = {
        {"same", true, "unique=\"varn_armada370_kx213j\"\n", 0, nullptr},
        {"other letter case", true, "unique=\"VARN_Armada370_KX213J\"\n", 0, nullptr},
        {"other model", true, "unique=\"varn_alpine4k_kx416play\"\n", 12,
         "Org Unique = [varn_armada370_kx213j], New Unique=[varn_alpine4k_kx416play]"},
        {"no unique", true, "majorversion=\"6\"\n", 12, "Fail to Read Patch Unique"},
        {"empty file", true, "", 12, "the file [/volume1/upd@te/VERSION] is not exist"},
        {"no file", false, "", 12, "the file [/volume1/upd@te/VERSION] is not exist"},
    };
    for (const Row &row : rows) {
        sim::DeviceOptions opts;
        opts.model = sim::Model::Flash;
        opts.MakeDir("/volume1/upd@te");
        if (row.present)
            opts.Put("/volume1/upd@te/VERSION", row.version);
        sim::Device dev(opts);
        // The check's return value becomes the exit status compared against expected.
        const sim::RunResult r = dev.RunFunction([] { return UPDTCheckSmallUpdateUnique("/volume1/upd@te"); });
        EXPECT_EQ(r.exit_status, row.expected) << row.name << sim::test::Dump(r);
        if (row.log) {
            EXPECT_TRUE(r.SyslogContains(row.log)) << row.name << sim::test::Dump(r);
            EXPECT_TRUE(r.SyslogContains("fail to analyze smallupdate Unique")) << row.name;
        } else {
            // A passing check writes nothing to the syslog.
            EXPECT_TRUE(r.syslog.empty()) << row.name << sim::test::Dump(r);
        }
    }
}

TEST_F(SmallUpdateUnique, AnUnreadableInstalledSystemFailsWithTheSameCode)
{
    sim::DeviceOptions opts;
    // Without buildnumber the installed record is invalid, as the records tests show. Even with a
    // matching package unique, this fails through UPDT_ERR_UNIQUE_MISMATCH.
    opts.Unset("/etc.defaults/VERSION", "buildnumber");
    opts.Put("/volume1/upd@te/VERSION", "unique=\"varn_armada370_kx213j\"\n");
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] { return UPDTCheckSmallUpdateUnique("/volume1/upd@te"); });
    EXPECT_EQ(r.exit_status, UPDT_ERR_UNIQUE_MISMATCH) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("fail to analyze smallupdate Unique"));
}

}  // namespace
