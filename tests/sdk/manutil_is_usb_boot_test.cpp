// The USB boot query reads the kernel setting at its fixed path, so it runs
// inside the simulated device.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <syslog.h>

#include "support/device_test.h"
#include "varnsdk.h"

namespace {

class UsbBootQuery : public sim::test::DeviceTest {};

// The setting's path relative to /proc; SetProc takes it in this form, and the removal test adds
// the "/proc/" prefix itself.
constexpr char kSetting[] = "sys/kernel/varn_dyn_module";

// Runs the query inside the device and returns the exit status, which carries the function's
// return value; when run is given, it also receives the whole result for the log checks and dumps.
int AskInside(sim::Device &dev, sim::RunResult *run = nullptr)
{
    const sim::RunResult r = dev.RunFunction([] { return VARNManutilIsUsbBoot(); });
    if (run)
        *run = r;
    return r.exit_status;
}

TEST_F(UsbBootQuery, AnswersFromTheSetting)
{
    struct Case {
        const char *content;
        int answer;
        const char *log;  // nullptr: no line
    };
    // Any nonzero number answers 1, while "0" and non-numeric text answer 0 without a log line;
    // only an empty setting answers 0 with one error line.
    const Case cases[] = {
        {"1\n", 1, nullptr},
        {"2\n", 1, nullptr},
        {"-1\n", 1, nullptr},
        {"0\n", 0, nullptr},
        {"x\n", 0, nullptr},
        {"", 0, "manutil/manutil_is_usb_boot:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("setting \"") + c.content + "\"");
        sim::DeviceOptions opts;
        opts.SetProc(kSetting, c.content);
        // Each case builds its own device, so one case's setting cannot reach the next.
        sim::Device dev(opts);
        sim::RunResult r;
        EXPECT_EQ(AskInside(dev, &r), c.answer) << sim::test::Dump(r);
        if (c.log) {
            ASSERT_EQ(r.syslog.size(), 1u) << sim::test::Dump(r);
            EXPECT_EQ(r.syslog[0].severity(), LOG_ERR);
            EXPECT_NE(r.syslog[0].text.find(c.log), std::string::npos);
            EXPECT_NE(r.syslog[0].text.find(" fgets failed for SZF_SYS_HAS_DYN_MODULE"),
                      std::string::npos)
                << r.syslog[0].text;
        } else {
            EXPECT_TRUE(r.syslog.empty()) << sim::test::Dump(r);
        }
    }
}

TEST_F(UsbBootQuery, MissingSettingIsNoAndLogged)
{
    sim::Device dev;
    // With the setting gone, the open fails; the answer is still 0, and exactly one line reports
    // the failed open.
    dev.Remove(std::string("/proc/") + kSetting);
    sim::RunResult r;
    EXPECT_EQ(AskInside(dev, &r), 0);
    ASSERT_EQ(r.syslog.size(), 1u) << sim::test::Dump(r);
    EXPECT_NE(r.syslog[0].text.find("manutil/manutil_is_usb_boot("), std::string::npos);
    EXPECT_NE(r.syslog[0].text.find("): failed to open /proc/sys/kernel/varn_dyn_module"),
              std::string::npos)
        << r.syslog[0].text;
}

TEST_F(UsbBootQuery, EveryCallReadsTheSettingAgain)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        FILE *f = std::fopen("/proc/sys/kernel/varn_dyn_module", "w");
        if (!f)
            return 10;
        std::fputs("1\n", f);
        std::fclose(f);
        const int first = VARNManutilIsUsbBoot();
        f = std::fopen("/proc/sys/kernel/varn_dyn_module", "w");
        if (!f)
            return 11;
        std::fputs("0\n", f);
        std::fclose(f);
        const int second = VARNManutilIsUsbBoot();
        // Two answers packed into one status: 2 means the first call answered 1 and the second 0;
        // 10 and 11 mark a failed open and cannot be confused with it.
        return first * 2 + second;
    });
    EXPECT_EQ(r.exit_status, 2) << sim::test::Dump(r);
}

TEST_F(UsbBootQuery, ModelPresets)
{
    for (auto model : {sim::Model::Flash, sim::Model::Emmc, sim::Model::Usb}) {
        SCOPED_TRACE(sim::ModelName(model));
        sim::DeviceOptions opts;
        opts.model = model;
        sim::Device dev(opts);
        // Only the Usb model preset answers 1.
        EXPECT_EQ(AskInside(dev), model == sim::Model::Usb ? 1 : 0);
    }
}

}  // namespace
