// Every syslog line of a run arrives, in order and whole, with its priority.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/device_test.h"

namespace {

class DeviceSyslog : public sim::test::DeviceTest {};

// Plain TEST: parsing a datagram needs no device.
TEST(SyslogDatagram, HeaderIsTakenApart)
{
    struct Case {
        const char *datagram;
        int priority;
        const char *ident;
        int pid;
        const char *text;
    };
    // The cases show the parser's rules: the priority comes from <N>, the ident is the tag before
    // [pid] and ':', and the pid is 0 when it is absent. A tag with a blank, or a missing
    // timestamp, leaves the whole text in text. Without <N> the priority is 0, trailing newlines
    // are dropped, and a bracket holding a non-number stays in the ident.
    const Case cases[] = {
        {"<11>Dec 12 13:45:01 updater[42]: updater.c:10 Start of the updater...\n", 11, "updater", 42,
         "updater.c:10 Start of the updater..."},
        {"<3>Jan  2 03:04:05 updater: no pid", 3, "updater", 0, "no pid"},
        {"<86>Jan  2 03:04:05 su[7]: ERROR: x: y", 86, "su", 7, "ERROR: x: y"},
        {"<15>Jan  2 03:04:05 a b: blank in tag is not a tag", 15, "", 0,
         "a b: blank in tag is not a tag"},
        {"<13>no timestamp", 13, "", 0, "no timestamp"},
        {"plain text\n\n", 0, "", 0, "plain text"},
        {"<11>Dec 12 13:45:01 updater[42]: ", 11, "updater", 42, ""},
        {"<11>Dec 12 13:45:01 updater[4x]: odd pid", 11, "updater[4x]", 0, "odd pid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.datagram);
        const sim::SyslogLine l = sim::ParseSyslogDatagram(c.datagram);
        EXPECT_EQ(l.priority, c.priority);
        EXPECT_EQ(l.ident, c.ident);
        EXPECT_EQ(l.pid, c.pid);
        EXPECT_EQ(l.text, c.text);
    }
    // 86 splits into facility 80 (LOG_AUTHPRIV) plus severity 6 (LOG_INFO).
    EXPECT_EQ(sim::ParseSyslogDatagram("<86>x").severity(), LOG_INFO);
    EXPECT_EQ(sim::ParseSyslogDatagram("<86>x").facility(), LOG_AUTHPRIV);
}

TEST_F(DeviceSyslog, ManyLinesArriveInOrderWithTheirPriority)
{
    sim::Device dev;
    // constexpr lets the capture-less lambda use kLines.
    constexpr int kLines = 3000;  // far more than the socket queues
    const sim::RunResult r = dev.RunFunction([] {
        openlog("probe", LOG_PID, LOG_USER);
        // The severities alternate, and the trailing '\n' of each message is expected to be
        // stripped (see the text check below).
        for (int i = 0; i < kLines; ++i)
            syslog(i % 2 ? LOG_ERR : LOG_DEBUG, "line %d\n", i);
        closelog();
        return 0;
    });
    ASSERT_TRUE(r.ok()) << sim::test::Dump(r);
    ASSERT_EQ(r.syslog.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) {
        const sim::SyslogLine &l = r.syslog[static_cast<size_t>(i)];
        ASSERT_EQ(l.text, "line " + std::to_string(i));
        ASSERT_EQ(l.severity(), i % 2 ? LOG_ERR : LOG_DEBUG);
        ASSERT_EQ(l.facility(), LOG_USER);
        ASSERT_EQ(l.ident, "probe");
        // Any pid above 1 proves LOG_PID added one, since 1 is the namespace's init.
        ASSERT_GT(l.pid, 1);
    }
}

TEST_F(DeviceSyslog, LongLinesArriveWhole)
{
    sim::Device dev;
    // The lengths sit around the 1 KiB and 8 KiB marks and go well past 64 KiB.
    const std::vector<size_t> lengths = {1, 1023, 1024, 4096, 8191, 65536, 150000};
    const sim::RunResult r = dev.RunFunction([&lengths] {
        for (size_t n : lengths) {
            std::string text(n, 'x');
            // Every 97th byte becomes a letter, so a line that is truncated, split or shifted no
            // longer matches.
            for (size_t i = 0; i < n; i += 97)
                text[i] = static_cast<char>('a' + (i / 97) % 26);
            // Passing the text through "%s" keeps syslog from reading it as a format.
            syslog(LOG_WARNING, "%s", text.c_str());
        }
    });
    ASSERT_TRUE(r.ok()) << sim::test::Dump(r);
    ASSERT_EQ(r.syslog.size(), lengths.size());
    for (size_t k = 0; k < lengths.size(); ++k) {
        std::string text(lengths[k], 'x');
        for (size_t i = 0; i < lengths[k]; i += 97)
            text[i] = static_cast<char>('a' + (i / 97) % 26);
        EXPECT_EQ(r.syslog[k].text, text) << "line of " << lengths[k] << " bytes";
        EXPECT_EQ(r.syslog[k].severity(), LOG_WARNING);
    }
}

TEST_F(DeviceSyslog, LinesOfForkedChildrenAndProgramsKeepTheirOrder)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        syslog(LOG_ERR, "parent before");
        const pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < 50; ++i)
                syslog(LOG_ERR, "child %d", i);
            _exit(0);
        }
        int st;
        // Waiting here makes all 50 child lines come before the logger line.
        waitpid(pid, &st, 0);
        // A program (util-linux logger) writes to /dev/log on its own.
        if (system("logger -p user.notice -t shell 'from the shell'") != 0)
            return 1;
        // The last line must follow both the child's lines and those of the separate logger
        // program.
        syslog(LOG_ERR, "parent after");
        return 0;
    });
    ASSERT_TRUE(r.ok()) << sim::test::Dump(r);
    std::vector<std::string> want{"parent before"};
    for (int i = 0; i < 50; ++i)
        want.push_back("child " + std::to_string(i));
    want.push_back("from the shell");
    want.push_back("parent after");
    EXPECT_EQ(r.SyslogTexts(), want);
    ASSERT_EQ(r.syslog.size(), want.size());
    // Index 51 is the logger line: one parent line and 50 child lines come first.
    EXPECT_EQ(r.syslog[51].ident, "shell");
    EXPECT_EQ(r.syslog[51].priority, LOG_USER | LOG_NOTICE);
}

TEST_F(DeviceSyslog, EachRunGetsItsOwnLinesAndTheDeviceKeepsAll)
{
    sim::Device dev;
    const sim::RunResult a = dev.Run({"logger", "first"});
    const sim::RunResult b = dev.Run({"logger", "second"});
    EXPECT_EQ(a.SyslogTexts(), std::vector<std::string>{"first"});
    EXPECT_EQ(b.SyslogTexts(), std::vector<std::string>{"second"});
    // SyslogContains matches substrings: "eco" is part of "second".
    EXPECT_TRUE(b.SyslogContains("eco"));
    EXPECT_FALSE(b.SyslogContains("first"));
    // The device keeps every line across runs, oldest first.
    ASSERT_EQ(dev.Syslog().size(), 2u);
    EXPECT_EQ(dev.Syslog()[0].text, "first");
}

TEST_F(DeviceSyslog, LinesOfABackgroundProcessAreCollectedLater)
{
    sim::Device dev;
    // The subshell logs only after the run has returned, so this run's syslog stays empty.
    const sim::RunResult r = dev.Run({"sh", "-c", "(sleep 0.2; logger late) >/dev/null 2>&1 &"});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.syslog.empty());
    // The next run (here: one that waits) collects what arrived meanwhile.
    dev.Run({"sleep", "0.5"});
    // The late line is looked for in the device's full log, not in a run's own lines.
    bool seen = false;
    for (const sim::SyslogLine &l : dev.Syslog())
        seen = seen || l.text == "late";
    EXPECT_TRUE(seen);
}

}  // namespace
