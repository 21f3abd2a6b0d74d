// The locked in-place writer behind the progress and message files, on
// files of the test's own (it takes the path as an argument).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updater.h"
#include "support/host_files.h"
#include "support/lock_holder.h"

namespace fs = std::filesystem;

namespace {

using varn::test::ReadAll;
using varn::test::WriteAll;

using varn::test::LockHolder;

class WriteFileLockedTest : public ::testing::Test {
protected:
    varn::test::TempDir tmp_{"updt-locked"};
    fs::path dir_ = tmp_.path();
};

}  // namespace

TEST_F(WriteFileLockedTest, WritesOverTheStartWithoutTruncating)
{
    const fs::path p = dir_ / "status";
    WriteAll(p, "P:100:      ");
    EXPECT_EQ(UPDTWriteFileLocked(p.c_str(), "C:0:", 1), 0);
    EXPECT_EQ(ReadAll(p), "C:0:0:      ");

    const fs::path created = dir_ / "new";
    EXPECT_EQ(UPDTWriteFileLocked(created.c_str(), "A:10:", 0), 0);
    EXPECT_EQ(ReadAll(created), "A:10:");
}

TEST_F(WriteFileLockedTest, FileLockedElsewhereIsLeftAlone)
{
    const fs::path p = dir_ / "status";
    WriteAll(p, "P:40:      ");
    LockHolder holder(p.c_str());
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(UPDTWriteFileLocked(p.c_str(), "P:50:      ", 0), -2);
    EXPECT_EQ(UPDTWriteFileLocked(p.c_str(), "P:50:      ", 1), -2);  // after its retries
    EXPECT_EQ(ReadAll(p), "P:40:      ");
}

TEST_F(WriteFileLockedTest, Failures)
{
    EXPECT_EQ(UPDTWriteFileLocked(nullptr, "x", 0), -1);
    EXPECT_EQ(UPDTWriteFileLocked((dir_ / "f").c_str(), nullptr, 0), -1);
    EXPECT_FALSE(fs::exists(dir_ / "f"));
    EXPECT_EQ(UPDTWriteFileLocked(dir_.c_str(), "x", 0), -1);
    EXPECT_EQ(UPDTWriteFileLocked((dir_ / "no" / "such").c_str(), "x", 0), -1);
    // The full device takes the open and refuses the data at the flush.
    EXPECT_EQ(UPDTWriteFileLocked("/dev/full", "x", 0), -3);
}

// A file that exists but cannot be read is still written in place: the
// fallback open must not truncate it (the message file holds other lines).
TEST_F(WriteFileLockedTest, WriteOnlyFileIsNotTruncated)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the writer as another user";
    const passwd *pw = getpwnam("nobody");
    const uid_t uid = pw ? pw->pw_uid : 65534;
    const gid_t gid = pw ? pw->pw_gid : 65534;
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    const fs::path p = dir_ / "message";
    WriteAll(p, "extramsg=\"old\"\nother=\"kept\"\n");
    ASSERT_EQ(chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(p.c_str(), 0200), 0);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(100);
        if (access(p.c_str(), R_OK) == 0)
            _exit(101);
        _exit(UPDTWriteFileLocked(p.c_str(), "extramsg=\"new\"", 1) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadAll(p), "extramsg=\"new\"\nother=\"kept\"\n");
}
