// The board controller: commands over the serial line /dev/ttyS1 (a
// pseudo-terminal whose other end the simulator reads), commands and the
// power-on schedule through the driver node /dev/varnbios (served by the
// device's kernel server), and the argument checks that come before either.
#include <gtest/gtest.h>

#include <termios.h>

#include <string>
#include <vector>

#include "support/board_probe.h"
#include "support/device_test.h"
#include "varnsdk.h"

namespace {

using sim::test::ProbeResult;
using sim::test::RunBoardProbe;

class BoardController : public sim::test::DeviceTest {};

sim::DeviceOptions SerialModel()
{
    sim::DeviceOptions opts;
    opts.Set("/etc.defaults/varninfo.conf", "supportuart2", "yes");
    sim::test::InstallBoardProbe(opts);
    return opts;
}

// ---- without a device ----------------------------------------------------

TEST(BoardControllerArgs, RefusedBeforeAnythingIsOpened)
{
    EXPECT_EQ(VARNUartLineSetup(-1), -1);
    // A payload length without a payload.
    EXPECT_EQ(VARNHWCommandSend(0x5400, 4, nullptr), -1);

    gErrCode = 0;
    EXPECT_EQ(VARNHWCommandSend(0x5400, -1, "x"), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorGetFile(), "external/external_hw_command_send");

    gErrCode = 0;
    EXPECT_EQ(VARNExternalAutoPowerOnHwSet(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorGetFile(), "external/external_auto_power_on_hw_set");
}

// ---- the serial way --------------------------------------------------------

TEST_F(BoardController, SerialCharactersOfEachKindOfCode)
{
    sim::Device dev(SerialModel());
    struct Row {
        int code;
        std::string bytes;
        long long pause_us;  // 0: none
    };
    const std::vector<Row> rows = {
        {0x4002, "4", 0},           {0x5100, "B", 0},         {0x5205, "LA1", 0},
        {0x5207, "LA3", 0},         {0x5301, "3", 1200000},   {0x5302, "2", 600000},
        {0x5700, "s", 0},           {0x5701, "r", 0},         {0x5801, "t", 0},
        {0x0800, "8", 0},           {0x1042, "8", 0},         {0x0901, ";", 0},
        {0x1100, ";", 0},           {0x0700, std::string(1, '\0'), 0},
        {0x5208, std::string(1, '\0'), 0},
    };
    size_t seen = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << row.code);
        // The payload never goes over the line.
        const ProbeResult p = RunBoardProbe(dev, {"hw-command", std::to_string(row.code), "5", "hello"});
        EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
        EXPECT_FALSE(p.ctty) << "the line became the controlling terminal";
        const std::string all = dev.SerialOutput();
        EXPECT_EQ(all.substr(seen), row.bytes);
        seen = all.size();
        std::vector<long long> pauses;
        for (const auto &s : p.shim.sleeps)
            pauses.push_back(s.requested_us);
        EXPECT_EQ(pauses, row.pause_us ? std::vector<long long>{row.pause_us} : std::vector<long long>{});
    }
}

TEST_F(BoardController, SerialLineIsSetTo9600EightBitsNoParityOneStopBitRaw)
{
    sim::Device dev(SerialModel());
    const termios before = dev.SerialSettings();
    ASSERT_NE(cfgetospeed(&before), static_cast<speed_t>(B9600));
    ASSERT_NE(before.c_lflag, 0u);

    const ProbeResult p = RunBoardProbe(dev, {"hw-command", "0x5400", "0"});
    EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
    EXPECT_EQ(dev.SerialOutput(), "1");

    // As asked: exactly one set-up, at once, on the line.
    ASSERT_EQ(p.shim.line_settings.size(), 1u);
    const sim::ShimLineSetting &asked = p.shim.line_settings[0];
    EXPECT_EQ(asked.path, "/dev/ttyS1");
    EXPECT_EQ(asked.actions, TCSANOW);
    EXPECT_EQ(asked.ispeed, static_cast<unsigned>(B9600));
    EXPECT_EQ(asked.ospeed, static_cast<unsigned>(B9600));
    EXPECT_EQ(asked.cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<unsigned>(CS8));
    EXPECT_EQ(asked.cflag & (CREAD | CLOCAL), static_cast<unsigned>(CREAD | CLOCAL));
    EXPECT_EQ(asked.lflag, 0u);
    // Input and output flags stay as the line had them.
    EXPECT_EQ(asked.iflag, before.c_iflag);
    EXPECT_EQ(asked.oflag, before.c_oflag);

    // As the line keeps them.
    const termios after = dev.SerialSettings();
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(after.c_cflag & (CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(after.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(after.c_lflag, 0u);
}

TEST_F(BoardController, SerialRefusalsSendNothing)
{
    sim::Device dev(SerialModel());
    const ProbeResult negative = RunBoardProbe(dev, {"hw-command", "0x5400", "-1", "x"});
    EXPECT_EQ(negative.result, -1) << sim::test::Dump(negative.run);
    EXPECT_EQ(negative.err, static_cast<unsigned>(VLIBC_ERR_BAD_PARAMETER));
    const ProbeResult no_payload = RunBoardProbe(dev, {"hw-command", "0x5400", "3", "null"});
    EXPECT_EQ(no_payload.result, -1) << sim::test::Dump(no_payload.run);
    EXPECT_EQ(no_payload.err, 0u);
    EXPECT_EQ(dev.SerialOutput(), "");
    EXPECT_TRUE(negative.shim.line_settings.empty());
    EXPECT_TRUE(no_payload.shim.line_settings.empty());
}

TEST_F(BoardController, SerialLineMissing)
{
    sim::DeviceOptions opts = SerialModel();
    opts.serial_line = false;
    sim::Device dev(opts);
    const ProbeResult p = RunBoardProbe(dev, {"hw-command", "0x5400", "0"});
    EXPECT_EQ(p.result, -1) << sim::test::Dump(p.run);
    EXPECT_TRUE(p.run.SyslogContains("open uart2 error, error=(2)No such file or directory")) << sim::test::Dump(p.run);
}

}  // namespace
