#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "vlibc.h"
#include "support/host_files.h"

namespace fs = std::filesystem;

namespace {

using varn::test::ReadAll;

class ErrorLogSetTest : public ::testing::Test {
protected:
    varn::test::TempDir tmp_{"vlibc-errlog"};
    fs::path dir_ = tmp_.path();
};

// The record is never reset, so any test before can have written it: its
// start state is taken once per process, when the global environment is
// set up, before the first test of the run.
struct RecordAtStart {
    int code;
    const char *file;
    int line;
};
std::optional<RecordAtStart> gRecordAtStart;

class RecordStartState : public ::testing::Environment {
    void SetUp() override
    {
        if (!gRecordAtStart)
            gRecordAtStart = RecordAtStart{VLIBCErrorGetCode(), VLIBCErrorGetFile(), VLIBCErrorGetLine()};
    }
};
::testing::Environment *const kRecordStartState = ::testing::AddGlobalTestEnvironment(new RecordStartState);

}  // namespace

TEST(ErrorRecord, StartsEmptyAndKeepsLastFailure)
{
    ASSERT_TRUE(gRecordAtStart);
    EXPECT_EQ(gRecordAtStart->code, 0);
    EXPECT_EQ(gRecordAtStart->file, nullptr);
    EXPECT_EQ(gRecordAtStart->line, 0);

    EXPECT_EQ(VLIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorGetFile(), "error_log_set");
    const int line = VLIBCErrorGetLine();
    EXPECT_GT(line, 0);

    // A successful call leaves the record as the failure left it.
    EXPECT_EQ(VLIBCErrorLogSet("/dev/null", "ok"), 0);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCErrorGetLine(), line);

    VLIBCErrorSet(VLIBC_ERR_PCLOSE, "somewhere", 42);
    EXPECT_EQ(gErrCode, VLIBC_ERR_PCLOSE);
    EXPECT_STREQ(gszErrFile, "somewhere");
    EXPECT_EQ(gErrLine, 42);
}

TEST_F(ErrorLogSetTest, AppendsLinesVerbatim)
{
    const fs::path log = dir_ / "history.log";
    ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), "first"), 0);       // creates the file
    ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), ""), 0);            // a line of "\n" alone
    ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), "100% %s %n"), 0);  // never a format
    ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), "ends\n"), 0);      // gets a second newline
    EXPECT_EQ(ReadAll(log), "first\n\n100% %s %n\nends\n\n");
}

TEST_F(ErrorLogSetTest, NewFileFollowsUmask)
{
    const fs::path log = dir_ / "masked.log";
    const mode_t old = umask(027);
    ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), "x"), 0);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ErrorLogSetTest, FailuresAreRecorded)
{
    struct Case {
        const char *what;
        std::string path;
        const char *text;
        int code;
    };
    const Case cases[] = {
        {"null text", (dir_ / "a").string(), nullptr, VLIBC_ERR_BAD_PARAMETER},
        {"directory", dir_.string(), "x", VLIBC_ERR_OPEN},
        {"missing parent", (dir_ / "no" / "such").string(), "x", VLIBC_ERR_OPEN},
        // The full device accepts the open and fails when the data are flushed:
        // that must not read as success.
        {"flush fails", "/dev/full", "x", VLIBC_ERR_WRITE},
        // A link planted at the log's name is not followed, whether its
        // target exists or not.
        {"link to a file", (dir_ / "link").string(), "x", VLIBC_ERR_OPEN},
        {"dangling link", (dir_ / "dangling").string(), "x", VLIBC_ERR_OPEN},
    };
    varn::test::WriteAll(dir_ / "victim", "kept\n");
    fs::create_symlink(dir_ / "victim", dir_ / "link");
    fs::create_symlink(dir_ / "created", dir_ / "dangling");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCErrorLogSet(c.path.c_str(), c.text), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), c.code);
        EXPECT_STREQ(VLIBCErrorGetFile(), "error_log_set");
    }
    EXPECT_EQ(ReadAll(dir_ / "victim"), "kept\n");
    EXPECT_FALSE(fs::exists(dir_ / "created"));
}
