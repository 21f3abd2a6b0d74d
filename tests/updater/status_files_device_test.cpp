// The progress, message and history files live at fixed paths under /tmp
// and /var/log, so their writers are tested inside the simulated device.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/device_test.h"
#include "support/host_files.h"
#include "support/lock_holder.h"
#include "updater.h"

namespace {

class StatusFiles : public sim::test::DeviceTest {};

using varn::test::LockHolder;
using varn::test::ReadAll;

TEST_F(StatusFiles, ProgressLineFormats)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        struct Case {
            char stage;
            int value;
            const char *line;
        };
        const Case cases[] = {
            {UPDT_STAGE_PATCH, 150, "P:100:      "},  // capped at 100
            {UPDT_STAGE_PATCH, 100, "P:100:      "},
            {UPDT_STAGE_PATCH, 99, "P:99:      "},
            {UPDT_STAGE_ANALYZE, -21, "A:-21:      "},
            {UPDT_STAGE_COPY, 0, "C:0:      "},
            {UPDT_STAGE_END_R, 0, "R:0:      "},
            {UPDT_STAGE_END_S, -42, "S:-42:      "},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.line);
            unlink(UPDT_PROGRESS_FILE);
            // The first write creates the file.
            EXPECT_EQ(UPDTSetProgress(c.stage, c.value), 0);
            EXPECT_EQ(ReadAll(UPDT_PROGRESS_FILE), c.line);
        }
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(StatusFiles, ShorterLineLeavesTheOlderTailBehind)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        EXPECT_EQ(UPDTSetProgress(UPDT_STAGE_PATCH, 100), 0);
        EXPECT_EQ(UPDTSetProgress(UPDT_STAGE_COPY, 0), 0);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    // Written in place, never truncated: "C:0:" and six blanks over
    // "P:100:" and six blanks leaves two more blanks.
    EXPECT_EQ(dev.ReadFile(UPDT_PROGRESS_FILE), "C:0:        ");
}

TEST_F(StatusFiles, FileLockedByAnotherProcessIsLeftAlone)
{
    sim::DeviceOptions opts;
    opts.Put(UPDT_PROGRESS_FILE, "P:40:      ");
    opts.Put(UPDT_MESSAGE_FILE, "extramsg=\"old\"\n");
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        LockHolder progress(UPDT_PROGRESS_FILE);
        LockHolder message(UPDT_MESSAGE_FILE);
        ASSERT_TRUE(progress.locked());
        ASSERT_TRUE(message.locked());
        // Both wait through their retries, then give up.
        EXPECT_EQ(UPDTSetProgress(UPDT_STAGE_PATCH, 50), -2);
        EXPECT_EQ(UPDTSetMessage("extramsg", "new"), -2);
        EXPECT_EQ(ReadAll(UPDT_PROGRESS_FILE), "P:40:      ");
        EXPECT_EQ(ReadAll(UPDT_MESSAGE_FILE), "extramsg=\"old\"\n");

        // Once the other process lets go, the writes go through.
        progress.Release();
        EXPECT_EQ(UPDTSetProgress(UPDT_STAGE_PATCH, 50), 0);
        EXPECT_EQ(ReadAll(UPDT_PROGRESS_FILE), "P:50:      ");
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(StatusFiles, MessageIsWrittenInPlaceWithoutNewline)
{
    const std::string old = "extramsg=\"Please upgrade to KXO 5.2-5565 first.\"\nother=\"1\"\n";
    sim::DeviceOptions opts;
    opts.Put(UPDT_MESSAGE_FILE, old);
    sim::Device dev(opts);
    ASSERT_TRUE(dev.RunFunction([] { EXPECT_EQ(UPDTSetMessage("extramsg", "Retry"), 0); }).ok());
    const std::string written = "extramsg=\"Retry\"";
    EXPECT_EQ(dev.ReadFile(UPDT_MESSAGE_FILE), written + old.substr(written.size()));

    // A missing file is created with the text alone; a long text is cut to
    // 1023 characters.
    const sim::RunResult r = dev.RunFunction([] {
        unlink(UPDT_MESSAGE_FILE);
        EXPECT_EQ(UPDTSetMessage("extramsg", "Please reboot the system and upgrade immediately."), 0);
        EXPECT_EQ(ReadAll(UPDT_MESSAGE_FILE), "extramsg=\"Please reboot the system and upgrade immediately.\"");
        unlink(UPDT_MESSAGE_FILE);
        EXPECT_EQ(UPDTSetMessage("k", std::string(2000, 'x').c_str()), 0);
        EXPECT_EQ(ReadAll(UPDT_MESSAGE_FILE), "k=\"" + std::string(1023 - 3, 'x'));
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(StatusFiles, HistoryLinesAreDatedAndAppended)
{
    sim::DeviceOptions opts;
    opts.Put(UPDT_HISTORY_FILE, "earlier line\n");
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        UPDTWriteUpdateLog("Start of the update...");
        UPDTWriteUpdateLog(nullptr);  // writes nothing
        UPDTWriteUpdateLog("Failed to accomplish the update! (errno = 21) 100%");
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";
    const std::regex expected("earlier line\n" + stamp + "\tStart of the update\\.\\.\\.\n" + stamp +
                              "\tFailed to accomplish the update! \\(errno = 21\\) 100%\n");
    const std::string history = dev.ReadFile(UPDT_HISTORY_FILE);
    EXPECT_TRUE(std::regex_match(history, expected)) << history;
}

// /tmp is shared with every user of the device: a link planted at one of
// the fixed names must not carry a status text into another file.
TEST_F(StatusFiles, PlantedLinksAreNotFollowed)
{
    sim::DeviceOptions opts;
    opts.Put("/etc/victim", "kept\n");
    for (const char *path : {UPDT_PROGRESS_FILE, UPDT_MESSAGE_FILE, UPDT_HISTORY_FILE})
        opts.Symlink(path, "/etc/victim");
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        UPDTSetProgress(UPDT_STAGE_PATCH, 50);
        UPDTSetMessage("extramsg", "in place");
        UPDTWriteUpdateLog("Start of the update...");
        // The key=value writer replaces the link by a file of its own.
        EXPECT_EQ(VLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MSG_KEY_EXTRA, "rewritten", UPDT_MSG_LINE_FORMAT), 1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_EQ(dev.ReadFile("/etc/victim"), "kept\n");

    // Links that point nowhere: nothing is created at their targets.
    sim::DeviceOptions dangling;
    dangling.Symlink(UPDT_PROGRESS_FILE, "/etc/created/progress");
    dangling.Symlink(UPDT_MESSAGE_FILE, "/etc/created/message");
    dangling.Symlink(UPDT_HISTORY_FILE, "/etc/created/history");
    dangling.MakeDir("/etc/created");
    sim::Device dev2(dangling);
    const sim::RunResult r2 = dev2.RunFunction([] {
        UPDTSetProgress(UPDT_STAGE_PATCH, 50);
        UPDTSetMessage("extramsg", "in place");
        UPDTWriteUpdateLog("Start of the update...");
    });
    EXPECT_TRUE(r2.ok()) << sim::test::Dump(r2);
    EXPECT_TRUE(dev2.ListDir("/etc/created").empty()) << testing::PrintToString(dev2.ListDir("/etc/created"));
}

TEST_F(StatusFiles, NullHistoryTextCreatesNothing)
{
    sim::Device dev;
    ASSERT_TRUE(dev.RunFunction([] { UPDTWriteUpdateLog(nullptr); }).ok());
    EXPECT_FALSE(dev.Exists(UPDT_HISTORY_FILE));
}

}  // namespace
