// The capability queries read /etc.defaults/varninfo.conf and keep the
// dual-head answer in /tmp markers: fixed paths, so they run inside the
// simulated device. Every RunFunction is a new process, so the remembered
// answers start afresh in each.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <syslog.h>
#include <unistd.h>

#include "support/device_test.h"
#include "vlibc.h"

namespace {

// Adds nothing to DeviceTest; each test builds its own sim::Device, and every RunFunction body
// runs in a fresh process, so the remembered answers never leak from one case into the next.
class ConfQuery : public sim::test::DeviceTest {};

constexpr char kConf[] = "/etc.defaults/varninfo.conf";
// Both markers are checked by the query inside the device and by dev.Exists from outside it; a
// marker placed before the run decides the dual-head answer without the file being read.
constexpr char kDualHead[] = "/tmp/.dualhead";
constexpr char kNotDualHead[] = "/tmp/.not.dualhead";

// Writes the device's file directly with stdio, so it is only called inside RunFunction bodies;
// mode "w" truncates, so earlier keys are gone. A failed ASSERT_NE returns from this helper only,
// not from the calling lambda.
void WriteConf(const std::string &text)
{
    std::FILE *f = std::fopen(kConf, "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// The in-process counterpart of dev.Exists, for RunFunction bodies, which capture no Device.
bool Exists(const char *path) { return access(path, F_OK) == 0; }

// The first syslog line whose text matches `pattern` (whole text).
const sim::SyslogLine *FindLine(const sim::RunResult &r, const std::string &pattern)
{
    // regex_match needs the whole text to match, so the patterns spell out complete lines. The
    // pointer returned points into r.syslog and is valid only while r lives.
    const std::regex re(pattern);
    for (const sim::SyslogLine &l : r.syslog)
        if (std::regex_match(l.text, re))
            return &l;
    return nullptr;
}

TEST_F(ConfQuery, YesInAnySpellingOfTheFormat)
{
    struct Case {
        const char *value;  // the text after "usbbox=" (and "supportraid=")
        int yes;
    };
    // Quotes are optional, case is ignored and blanks around the value are dropped. For example, "
    // \"YeS\" \t\r" loses its outer blanks, tab and carriage return, then its quotes, leaving YeS,
    // which counts as yes.
    const Case cases[] = {
        {"yes", 1},
        {"\"yes\"", 1},
        {"YES", 1},
        {" \"YeS\" \t\r", 1},
        {"no", 0},
        {"", 0},
        {"yess", 0},          // five characters do not fit: "no", however it begins
        {"\"yes \"", 0},      // blanks inside the quotes stay
        {"yes, really", 0},
    };
    sim::Device dev;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("value [") + c.value + "]");
        // The os_name line comes first, so the keys are never on the file's first line. The same
        // value is written to both keys, so the specific queries and the general one are compared
        // on identical input.
        dev.WriteFile(kConf, std::string("os_name=\"KXO\"\nusbbox=") + c.value + "\nsupportraid=" + c.value +
                                 "\n");
        const sim::RunResult r = dev.RunFunction([&c] {
            EXPECT_EQ(VLIBCConfIsUsbBox(), c.yes);
            EXPECT_EQ(VLIBCConfSupportRaid(), c.yes);
            EXPECT_EQ(VLIBCConfVarninfoKeyIsYes("usbbox"), c.yes);
            EXPECT_EQ(VLIBCConfVarninfoKeyIsYes("supportraid"), c.yes);
        });
        EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    }
}

TEST_F(ConfQuery, SecondSerialPortNeedsLowerCaseYes)
{
    struct Case {
        std::string line;
        int yes;
    };
    // This query is stricter than the ones above: only lowercase yes counts, and a blank inside
    // the quotes defeats it. Blanks around '=' are allowed, and a 600-character value gives 0.
    const Case cases[] = {
        {"supportuart2=yes", 1},
        {"supportuart2=\" yes\"", 0},
        {"supportuart2 = \"yes\"", 1},
        {"supportuart2=YES", 0},
        {"supportuart2=Yes", 0},
        {"supportuart2=no", 0},
        {"supportuart2=" + std::string(600, 'y'), 0},
        {"other=yes", 0},
    };
    sim::Device dev;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        dev.WriteFile(kConf, c.line + "\n");
        const sim::RunResult r = dev.RunFunction([] { return VLIBCConfSupportUart2(); });
        EXPECT_EQ(r.exit_status, c.yes) << sim::test::Dump(r);
    }
}

TEST_F(ConfQuery, MissingFileIsNoEverywhere)
{
    sim::Device dev;
    dev.Remove(kConf);
    const sim::RunResult r = dev.RunFunction([] {
        EXPECT_EQ(VLIBCConfVarninfoKeyIsYes("usbbox"), 0);
        EXPECT_EQ(VLIBCConfVarninfoKeyIsYes(nullptr), 0);
        EXPECT_EQ(VLIBCConfIsUsbBox(), 0);
        EXPECT_EQ(VLIBCConfSupportRaid(), 0);
        EXPECT_EQ(VLIBCConfSupportUart2(), 0);
        EXPECT_EQ(VLIBCConfSupportDualHead(), 0);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(dev.Exists(kNotDualHead));
    EXPECT_FALSE(dev.Exists(kDualHead));
}

TEST_F(ConfQuery, FirstAnswerIsKeptForTheProcess)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        // All four specific answers are taken while the file says yes.
        WriteConf("usbbox=yes\nsupportraid=yes\nsupportuart2=yes\nsupport_dual_head=yes\n");
        EXPECT_EQ(VLIBCConfIsUsbBox(), 1);
        EXPECT_EQ(VLIBCConfSupportRaid(), 1);
        EXPECT_EQ(VLIBCConfSupportUart2(), 1);
        EXPECT_EQ(VLIBCConfSupportDualHead(), 1);

        WriteConf("usbbox=no\nsupportraid=no\nsupportuart2=no\nsupport_dual_head=no\n");
        // The marker is removed so that a second computation of the dual-head answer would show up
        // as a newly made file.
        unlink(kDualHead);
        EXPECT_EQ(VLIBCConfIsUsbBox(), 1);
        EXPECT_EQ(VLIBCConfSupportRaid(), 1);
        EXPECT_EQ(VLIBCConfSupportUart2(), 1);
        EXPECT_EQ(VLIBCConfSupportDualHead(), 1);
        EXPECT_FALSE(Exists(kDualHead));  // not made again
        EXPECT_FALSE(Exists(kNotDualHead));
        // The general query is not remembered.
        EXPECT_EQ(VLIBCConfVarninfoKeyIsYes("usbbox"), 0);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);

    // A failed first read is remembered as "no" as well.
    const sim::RunResult missing = dev.RunFunction([] {
        unlink(kConf);
        EXPECT_EQ(VLIBCConfIsUsbBox(), 0);
        EXPECT_EQ(VLIBCConfSupportUart2(), 0);
        WriteConf("usbbox=yes\nsupportuart2=yes\n");
        EXPECT_EQ(VLIBCConfIsUsbBox(), 0);
        EXPECT_EQ(VLIBCConfSupportUart2(), 0);
        EXPECT_EQ(VLIBCConfVarninfoKeyIsYes("usbbox"), 1);
    });
    EXPECT_TRUE(missing.ok()) << sim::test::Dump(missing);
}

TEST_F(ConfQuery, DualHeadFromMarkersOrFromTheFile)
{
    struct Case {
        const char *what;
        std::string conf;  // empty: no configuration file
        bool dualMarker, notDualMarker;
        int answer;
        bool dualAfter, notDualAfter;
    };
    const Case cases[] = {
        {"file says yes", "support_dual_head=\"YES\"\n", false, false, 1, true, false},
        {"file says no", "support_dual_head=\"no\"\n", false, false, 0, false, true},
        {"key absent", "usbbox=yes\n", false, false, 0, false, true},
        {"key without value", "support_dual_head=\n", false, false, 0, false, true},
        {"value too long", "support_dual_head=" + std::string(512, 'y') + "\n", false, false, 0, false, true},
        // A marker decides without the file.
        {"dual-head marker, no file", "", true, false, 1, true, false},
        {"dual-head marker, file says no", "support_dual_head=no\n", true, false, 1, true, false},
        {"other marker, file says yes", "support_dual_head=yes\n", false, true, 0, false, true},
        {"both markers", "support_dual_head=no\n", true, true, 1, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::DeviceOptions opts;
        if (!c.conf.empty())
            opts.Put(kConf, c.conf);
        if (c.dualMarker)
            opts.Put(kDualHead, "");
        if (c.notDualMarker)
            opts.Put(kNotDualHead, "");
        sim::Device dev(opts);
        // The device may start with its own configuration file, so it is removed here to give the
        // "no file" cases.
        if (c.conf.empty())
            dev.Remove(kConf);
        const sim::RunResult r = dev.RunFunction([] { return VLIBCConfSupportDualHead(); });
        EXPECT_EQ(r.exit_status, c.answer) << sim::test::Dump(r);
        EXPECT_EQ(dev.Exists(kDualHead), c.dualAfter);
        EXPECT_EQ(dev.Exists(kNotDualHead), c.notDualAfter);
        // Markers made by the query are empty files. The content is only checked when the case did
        // not place the marker itself.
        if (c.dualAfter && !c.dualMarker) {
            EXPECT_EQ(dev.ReadFile(kDualHead), "");
        }
        if (c.notDualAfter && !c.notDualMarker) {
            EXPECT_EQ(dev.ReadFile(kNotDualHead), "");
        }

        // The next process takes the marker's word, whatever the file says now.
        dev.WriteFile(kConf, c.answer ? "support_dual_head=no\n" : "support_dual_head=yes\n");
        EXPECT_EQ(dev.RunFunction([] { return VLIBCConfSupportDualHead(); }).exit_status, c.answer);
    }
}

TEST_F(ConfQuery, DualHeadLogsAFailedReadAtDebugLevel)
{
    sim::DeviceOptions opts;
    // The 600-character value makes the key read fail; the answer is 0 and nothing beyond debug
    // level is logged.
    opts.Put(kConf, "support_dual_head=" + std::string(600, 'y') + "\n");
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] { return VLIBCConfSupportDualHead(); });
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    const sim::SyslogLine *l = FindLine(
        r, R"(file_check_key_value:\d+ VLIBCFileGetKeyValue\(support_dual_head\) failed \[0x0100 file_get_key_value:\d+\])");
    ASSERT_NE(l, nullptr) << sim::test::Dump(r);
    EXPECT_EQ(l->severity(), LOG_DEBUG);
    // Exactly one line: the failed read produces no other log output.
    EXPECT_EQ(r.syslog.size(), 1u) << sim::test::Dump(r);
}

// A marker that cannot be made is logged; the answer stands.
TEST_F(ConfQuery, DualHeadMarkerThatCannotBeMade)
{
    sim::DeviceOptions opts;
    opts.Set(kConf, "support_dual_head", "yes");
    // access follows the link and finds nothing, so the marker counts as absent. Creating it
    // through the link then fails because the target directory is missing.
    opts.Symlink(kDualHead, "/no/such/dir/marker");  // points nowhere: does not exist
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] { return VLIBCConfSupportDualHead(); });
    EXPECT_EQ(r.exit_status, 1) << sim::test::Dump(r);
    const sim::SyslogLine *touch =
        FindLine(r, R"(file_touch:\d+ file exist: /tmp/\.dualhead, errno=No such file or directory)");
    const sim::SyslogLine *query = FindLine(r, R"(conf_support_dual_head:\d+ Failed to touch '/tmp/\.dualhead')");
    ASSERT_NE(touch, nullptr) << sim::test::Dump(r);
    ASSERT_NE(query, nullptr) << sim::test::Dump(r);
    EXPECT_EQ(touch->severity(), LOG_ERR);
    EXPECT_EQ(query->severity(), LOG_ERR);
    // No fallback to the other marker: the answer 1 is kept even though no marker could be made.
    EXPECT_FALSE(dev.Exists(kNotDualHead));
}

}  // namespace
