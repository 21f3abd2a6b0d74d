// The board controller: commands over the serial line /dev/ttyS1 (a
// pseudo-terminal whose other end the simulator reads), commands and the
// power-on schedule through the driver node /dev/varnbios (served by the
// device's kernel server). The argument checks that come before either need
// no device: board_controller_test.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/board_probe.h"
#include "support/device_test.h"
#include "support/syscall_fault.h"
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

// A write that the line does not take is a failure. The code runs in the
// device itself, where the writes to the line's descriptor alone fail.
TEST_F(BoardController, SerialWriteFailure)
{
    sim::Device dev(SerialModel());
    const sim::RunResult r = dev.RunFunction([] {
        ASSERT_EQ(VLIBCConfSupportUart2(), 1);
        // The line is opened on the lowest free descriptor.
        const int line = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(line, 0);
        close(line);
        ASSERT_TRUE(sim::test::FailSyscallWithArg(SYS_write, 0, static_cast<std::uint32_t>(line), EIO));
        EXPECT_EQ(VARNHWCommandSend(0x5400, 0, nullptr), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    // The errno it shows is the caller's: the write keeps errno as it was.
    EXPECT_TRUE(r.SyslogContains("write to uart2 error, error=(")) << sim::test::Dump(r);
    EXPECT_EQ(dev.SerialOutput(), "");
}

}  // namespace

// ---- the driver way --------------------------------------------------------

namespace {

std::string Hex(const void *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

template <class T>
std::string Hex(const T &record)
{
    return Hex(&record, sizeof record);
}

VARN_HW_COMMAND Command(int code, int length, const std::string &data)
{
    VARN_HW_COMMAND c;
    std::memset(&c, 0, sizeof c);
    c.nHWCode = code;
    c.cbData = length;
    std::memcpy(c.szData, data.data(), std::min(data.size(), sizeof c.szData));
    return c;
}

VARN_AUTO_POWER_ON Schedule(int enabled, int count, std::vector<VARN_POWER_ON_TIME> times)
{
    VARN_AUTO_POWER_ON s;
    std::memset(&s, 0, sizeof s);
    s.blEnabled = enabled;
    s.nCount = count;
    for (size_t i = 0; i < times.size(); ++i)
        s.rgTime[i] = times[i];
    return s;
}

std::vector<std::string> ScheduleArgs(const VARN_AUTO_POWER_ON &s, size_t entries)
{
    std::vector<std::string> args{"power-on", std::to_string(s.blEnabled), std::to_string(s.nCount)};
    for (size_t i = 0; i < entries; ++i)
        args.push_back(std::to_string(s.rgTime[i].ucMinute) + ":" + std::to_string(s.rgTime[i].ucHour) + ":" +
                       std::to_string(s.rgTime[i].ucWeekdays));
    return args;
}

// The board controller's requests of the last run, in order: "EVENT RECORD".
std::vector<std::string> BiosRequests(const sim::Device &dev, size_t since = 0)
{
    std::vector<std::string> out;
    const auto journal = dev.KernelJournal();
    for (size_t i = since; i < journal.size(); ++i) {
        const auto &e = journal[i];
        if (e.event.rfind("BIOS_", 0) == 0)
            out.push_back(e.event + " " + e.Str("record") + (e.ok() ? "" : " " + e.result()));
        else if (e.dev() == "varnbios")
            out.push_back(e.event);
    }
    return out;
}

sim::DeviceOptions DriverModel()
{
    sim::DeviceOptions opts;
    sim::test::InstallBoardProbe(opts);
    return opts;
}

constexpr int64_t kWinter = 1704103200;  // 2024-01-01 10:00:00 UTC, a Monday
constexpr int64_t kSummer = 1719828000;  // 2024-07-01 10:00:00 UTC, a Monday

}  // namespace

TEST_F(BoardController, DriverRecordOfACommand)
{
    sim::Device dev(DriverModel());
    struct Row {
        std::vector<std::string> args;
        VARN_HW_COMMAND record;
    };
    const std::string long_payload(200, 'a');
    const std::vector<Row> rows = {
        {{"0x5205", "5", "hello"}, Command(0x5205, 5, "hello")},
        // Copied as far as the length says, up to a NUL.
        {{"0x5400", "3", "hello"}, Command(0x5400, 3, "hel")},
        {{"0x5400", "5", "hex:6162006364"}, Command(0x5400, 5, "ab")},
        // Cut to 127 bytes; the last data byte stays 0.
        {{"0x4002", "200", long_payload}, Command(0x4002, 200, std::string(127, 'a'))},
        {{"0x5701", "0", "null"}, Command(0x5701, 0, "")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.args[1]);
        const size_t before = dev.KernelJournal().size();
        std::vector<std::string> args{"hw-command"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ProbeResult p = RunBoardProbe(dev, args);
        EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
        EXPECT_EQ(BiosRequests(dev, before), (std::vector<std::string>{"open", "BIOS_HW_COMMAND " + Hex(row.record)}));
    }
    // Nothing is sent over the line on this model.
    EXPECT_EQ(dev.SerialOutput(), "");
}

TEST_F(BoardController, DriverRefusalsAndFailures)
{
    {
        sim::DeviceOptions opts = DriverModel();
        opts.Kernel().faults.push_back({simkernel::FaultOp::BiosCommand, "", 1, 1, EIO});
        sim::Device dev(opts);
        // A negative length is refused before the driver is opened.
        const ProbeResult negative = RunBoardProbe(dev, {"hw-command", "0x5400", "-5", "x"});
        EXPECT_EQ(negative.result, -1);
        EXPECT_EQ(negative.err, static_cast<unsigned>(VLIBC_ERR_BAD_PARAMETER));
        EXPECT_TRUE(BiosRequests(dev).empty());
        // The driver's failure is the result.
        const ProbeResult failed = RunBoardProbe(dev, {"hw-command", "0x5400", "0"});
        EXPECT_EQ(failed.result, -1) << sim::test::Dump(failed.run);
        EXPECT_TRUE(dev.UnfiredFaults().empty());
    }
    {
        sim::DeviceOptions opts = DriverModel();
        opts.Kernel().bios = false;  // no board controller driver
        sim::Device dev(opts);
        EXPECT_FALSE(dev.Exists("/dev/varnbios"));
        EXPECT_EQ(RunBoardProbe(dev, {"hw-command", "0x5400", "0"}).result, -1);
        EXPECT_EQ(RunBoardProbe(dev, {"power-on", "1", "1", "0:0:127"}).result, -1);
    }
}

TEST_F(BoardController, ScheduleInUtcThroughTheTimeZoneTable)
{
    struct Row {
        const char *zone;
        int64_t clock;
        std::vector<VARN_POWER_ON_TIME> local, utc;
    };
    const std::vector<Row> rows = {
        // Two hours east: 00:30 on weekday 0 is 22:30 of weekday 6.
        {"<+02>-2", kWinter, {{30, 0, 1}, {30, 0, 127}, {0, 12, 0x55}}, {{30, 22, 64}, {30, 22, 127}, {0, 10, 0x55}}},
        // Five hours west: 21:15 on weekday 6 is 02:15 of weekday 0.
        {"<-05>5", kWinter, {{15, 21, 64}, {59, 18, 3}}, {{15, 2, 1}, {59, 23, 3}}},
        // Five and a half hours east: 05:10 is 23:40 of the day before.
        {"<+0530>-5:30", kWinter, {{10, 5, 2}, {40, 5, 2}}, {{40, 23, 1}, {10, 0, 2}}},
        // Daylight saving in force: two hours east in summer, one in winter.
        {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, {{0, 1, 4}}, {{0, 23, 2}}},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kWinter, {{0, 1, 4}}, {{0, 0, 4}}},
        // Daylight saving all year: three hours east, always.
        {"<+02>-2<+03>,0/0,J365/25", kWinter, {{0, 2, 8}}, {{0, 23, 4}}},
        {"UTC0", kWinter, {{59, 23, 127}, {0, 0, 1}}, {{59, 23, 127}, {0, 0, 1}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.zone) + (row.clock == kSummer ? " in summer" : ""));
        sim::DeviceOptions opts = DriverModel();
        opts.time_zone = row.zone;
        opts.clock = row.clock;
        sim::Device dev(opts);
        const int count = static_cast<int>(row.local.size());
        const ProbeResult p = RunBoardProbe(dev, ScheduleArgs(Schedule(1, count, row.local), row.local.size()));
        EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
        EXPECT_EQ(BiosRequests(dev),
                  (std::vector<std::string>{"open", "BIOS_AUTO_POWER_ON " + Hex(Schedule(1, count, row.utc)), "open",
                                            "BIOS_HW_COMMAND " + Hex(Command(0x5700, 0, ""))}));
    }
}

TEST_F(BoardController, ScheduleOffGoesAsGivenThenItsCommand)
{
    const VARN_AUTO_POWER_ON off = Schedule(0, 2, {{30, 0, 1}, {61, 25, 200}});
    // Driver way: the command 0x5701.
    {
        sim::DeviceOptions opts = DriverModel();
        opts.time_zone = "<+02>-2";
        sim::Device dev(opts);
        const ProbeResult p = RunBoardProbe(dev, ScheduleArgs(off, 2));
        EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
        EXPECT_EQ(BiosRequests(dev), (std::vector<std::string>{"open", "BIOS_AUTO_POWER_ON " + Hex(off), "open",
                                                               "BIOS_HW_COMMAND " + Hex(Command(0x5701, 0, ""))}));
    }
    // Serial way: the schedule still through the driver, then "r" on the line.
    {
        sim::DeviceOptions opts = SerialModel();
        sim::Device dev(opts);
        const ProbeResult p = RunBoardProbe(dev, ScheduleArgs(off, 2));
        EXPECT_EQ(p.result, 0) << sim::test::Dump(p.run);
        EXPECT_EQ(BiosRequests(dev), (std::vector<std::string>{"open", "BIOS_AUTO_POWER_ON " + Hex(off)}));
        EXPECT_EQ(dev.SerialOutput(), "r");
    }
}

TEST_F(BoardController, SchedulesOutsideTheRecordOrTheDayAreRefusedUnopened)
{
    sim::Device dev(DriverModel());
    const std::vector<std::vector<std::string>> refused = {
        {"power-on", "1", "101", "0:0:127"},
        {"power-on", "0", "101"},
        {"power-on", "1", "-1"},
        {"power-on", "1", "2", "0:0:127", "60:0:127"},
        {"power-on", "1", "1", "0:24:127"},
        {"power-on-null"},
    };
    for (const auto &args : refused) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ProbeResult p = RunBoardProbe(dev, args);
        EXPECT_EQ(p.result, -1) << sim::test::Dump(p.run);
        EXPECT_EQ(p.err, static_cast<unsigned>(VLIBC_ERR_BAD_PARAMETER));
    }
    EXPECT_TRUE(BiosRequests(dev).empty());
    // The limits themselves are fine: 100 entries, 23:59.
    std::vector<std::string> full{"power-on", "1", "100"};
    for (int i = 0; i < 100; ++i)
        full.push_back("59:23:127");
    EXPECT_EQ(RunBoardProbe(dev, full).result, 0);
}

TEST_F(BoardController, ScheduleTakenEvenWhenItsCommandFails)
{
    {
        sim::DeviceOptions opts = DriverModel();
        opts.Kernel().faults.push_back({simkernel::FaultOp::BiosCommand, "", 1, 1, EIO});
        sim::Device dev(opts);
        EXPECT_EQ(RunBoardProbe(dev, {"power-on", "1", "1", "0:0:127"}).result, 0);
    }
    {
        sim::DeviceOptions opts = DriverModel();
        opts.Kernel().faults.push_back({simkernel::FaultOp::BiosSchedule, "", 1, 1, EIO});
        sim::Device dev(opts);
        EXPECT_EQ(RunBoardProbe(dev, {"power-on", "1", "1", "0:0:127"}).result, -1);
        // No command follows a schedule that was not taken.
        for (const std::string &r : BiosRequests(dev))
            EXPECT_EQ(r.find("BIOS_HW_COMMAND"), std::string::npos) << r;
    }
}
