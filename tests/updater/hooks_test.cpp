// The update hooks: the built-in tables, and test tables walked for a given
// build. Each action runs in a forked child, so the actions here report
// that they ran through a pipe the children inherit.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "updater.h"

namespace {

int gReportFd = -1;

void Report(char c)
{
    (void)!write(gReportFd, &c, 1);
}

int RunA() { Report('a'); return 0; }
int RunB() { Report('b'); return 0; }
int FailSoft() { Report('s'); return 3; }
int FailHard() { Report('h'); return 7; }
int Returns300() { return 300; }
int Returns256() { return 256; }
int ReturnsMinusOne() { return -1; }
int Terminated() { Report('t'); raise(SIGTERM); return 0; }
int Killed() { raise(SIGKILL); return 0; }
int ExitsAtOnce() { _exit(9); }

// Reports the process the action runs in and that process's parent, and
// changes memory that the caller would see if the action ran in its process.
int gTouched = 0;
int ReportProcess()
{
    gTouched = 1;
    const pid_t ids[2] = {getpid(), getppid()};
    (void)!write(gReportFd, ids, sizeof ids);
    return 0;
}

class Hooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        rd_ = fds[0];
        gReportFd = fds[1];
    }
    void TearDown() override
    {
        close(rd_);
        if (gReportFd >= 0)
            close(gReportFd);
        gReportFd = -1;
    }
    // What the actions reported, in order.
    std::string Ran()
    {
        close(gReportFd);
        gReportFd = -1;
        std::string out;
        char c;
        while (read(rd_, &c, 1) == 1)
            out += c;
        return out;
    }
    int rd_ = -1;
};

TEST_F(Hooks, BuiltInTables)
{
    // One hard pre-update hook for every build, whose action does nothing;
    // no post-update hook.
    EXPECT_EQ(UPDT_PRE_HOOK_TABLE[0].version, 0u);
    EXPECT_EQ(UPDT_PRE_HOOK_TABLE[0].action, &UPDTHookNop);
    EXPECT_EQ(UPDT_PRE_HOOK_TABLE[0].type, UPDT_HOOK_TYPE_HARD);
    EXPECT_EQ(UPDT_PRE_HOOK_TABLE[1].action, nullptr);
    EXPECT_EQ(UPDT_POST_HOOK_TABLE[0].action, nullptr);

    EXPECT_EQ(UPDTHookNop(), 0);
    EXPECT_EQ(UPDTRunHookTable(UPDT_PRE_HOOK_TABLE, 1, 7000), 0);
    EXPECT_EQ(UPDTRunHookTable(UPDT_POST_HOOK_TABLE, 0, 7000), 0);
}

TEST_F(Hooks, VersionIsTheNewestBuildAHookRunsOn)
{
    const struct {
        uint32_t version;
        unsigned build;
        bool runs;
    } rows[] = {
        {7000, 7000, true}, {7000, 6999, true}, {7000, 7001, false},
        {7000, 0, true},    {0, 0, true},       {0, 0xFFFFFFFFu, true},
    };
    std::string expected;
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.version) + " on build " + std::to_string(row.build));
        const UPDT_HOOK hook{row.version, RunA, UPDT_HOOK_TYPE_HARD};
        EXPECT_EQ(UPDTHookExecute(&hook, row.build), 0);
        if (row.runs)
            expected += 'a';
    }
    EXPECT_EQ(Ran(), expected);
    EXPECT_EQ(UPDTHookExecute(nullptr, 0), -1);
}

TEST_F(Hooks, PreUpdateWalkStopsAtTheFirstFailingHardHook)
{
    const UPDT_HOOK table[] = {
        {0, FailSoft, 1},                      // soft: passed over
        {0, RunA, UPDT_HOOK_TYPE_HARD},
        {7000, FailHard, UPDT_HOOK_TYPE_HARD},  // skipped on 7001
        {0, FailHard, UPDT_HOOK_TYPE_HARD},     // stops the walk
        {0, RunB, UPDT_HOOK_TYPE_HARD},
        {0, nullptr, 0},
    };
    EXPECT_EQ(UPDTRunHookTable(table, 1, 7001), 7);
    EXPECT_EQ(Ran(), "sah");
}

TEST_F(Hooks, PostUpdateFailuresAreOnlyLogged)
{
    const UPDT_HOOK table[] = {
        {0, FailHard, UPDT_HOOK_TYPE_HARD},  // the type counts only before an update
        {0, FailSoft, 0},
        {0, RunB, 0},
        {0, nullptr, 0},
    };
    EXPECT_EQ(UPDTRunHookTable(table, 0, 7000), 0);
    EXPECT_EQ(Ran(), "hsb");
}

TEST_F(Hooks, EachActionRunsInItsOwnChildOfTheCaller)
{
    const UPDT_HOOK table[] = {
        {0, ReportProcess, UPDT_HOOK_TYPE_HARD},
        {0, ExitsAtOnce, 1},  // a soft failure; the caller goes on
        {0, Killed, 1},
        {0, ReportProcess, UPDT_HOOK_TYPE_HARD},
        {0, nullptr, 0},
    };
    gTouched = 0;
    EXPECT_EQ(UPDTRunHookTable(table, 1, 7000), 0);
    const std::string ran = Ran();
    pid_t ids[4] = {};
    ASSERT_EQ(ran.size(), sizeof ids);
    std::memcpy(ids, ran.data(), sizeof ids);
    EXPECT_NE(ids[0], getpid());
    EXPECT_EQ(ids[1], getpid());
    EXPECT_NE(ids[2], getpid());
    EXPECT_EQ(ids[3], getpid());
    EXPECT_NE(ids[0], ids[2]) << "one child per action";
    EXPECT_EQ(gTouched, 0) << "the action's memory stays in the child";
}

TEST_F(Hooks, ChildStatusIsTheResult)
{
    const struct {
        UPDT_HOOK_ACTION action;
        int result;
    } rows[] = {
        {RunA, 0},
        {FailHard, 7},
        {Returns300, 300 & 0xFF},  // the exit status byte
        {Returns256, 255},         // a failure whose low byte is 0 stays a failure
        {ReturnsMinusOne, 255},
        // An action ended by a signal failed: 128 + the signal, as a shell has it.
        {Terminated, 128 + SIGTERM},
        {Killed, 128 + SIGKILL},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.result);
        EXPECT_EQ(UPDTHookFork(&row.action), row.result);
    }
    // With SIGCHLD ignored the kernel reaps the child itself: no status, so
    // no success either.
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    const UPDT_HOOK_ACTION fails = FailHard;
    const int unwaited = UPDTHookFork(&fails);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(unwaited, -1);
    const UPDT_HOOK_ACTION none = nullptr;
    EXPECT_EQ(UPDTHookFork(&none), -1);
    EXPECT_EQ(UPDTHookFork(nullptr), -1);
}

TEST_F(Hooks, HardHookEndedBySignalStopsThePreUpdateRun)
{
    const UPDT_HOOK table[] = {
        {0, Terminated, UPDT_HOOK_TYPE_HARD},
        {0, RunB, UPDT_HOOK_TYPE_HARD},
        {0, nullptr, 0},
    };
    EXPECT_EQ(UPDTRunHookTable(table, 1, 7000), 128 + SIGTERM);
    EXPECT_EQ(Ran(), "t");
}

}  // namespace
