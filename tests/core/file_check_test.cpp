// The key check and the small file routines behind the capability queries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc.h"
#include "support/host_files.h"

namespace fs = std::filesystem;

namespace {

using varn::test::ReadAll;
using varn::test::WriteAll;

// Checks the key-value check of a config file, the regular-file test and the touch routine, on
// files made in a temporary directory. VLIBCFileCheckKeyValue compares a key's value with an
// expected one, ignoring case and surrounding blanks and quotes. It returns the caller's default
// when the key has no value and 0 when the file or a value cannot be read. Some failures set the
// shared error record and others record nothing. The fixture clears that record before each test,
// so an expected code of 0 means the call under test set none.
class FileCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VLIBCErrorSet(0, nullptr, 0);
    }
    varn::test::TempDir tmp_{"vlibc-check"};
    fs::path dir_ = tmp_.path();
};

}  // namespace

TEST_F(FileCheckTest, CheckKeyValueComparesIgnoringCase)
{
    const fs::path conf = dir_ / "varninfo.conf";
    // 511 characters and the terminating NUL fill a 512-byte buffer exactly; tooLong is one
    // character more.
    const std::string fits(511, 'y');
    const std::string tooLong(512, 'y');
    // "quoted" has blanks and quotes around Yes, "empty" has an '=' with nothing after it, and
    // "bare" has no '=' at all.
    WriteAll(conf, "upper=YES\nquoted= \"Yes\" \nno=no\nempty=\nbare\nfits=" + fits + "\nlong=" + tooLong +
                       "\n");
    struct Case {
        const char *key;
        std::string expected;
        int def;
        int result;
    };
    const Case cases[] = {
        {"upper", "yes", 0, 1},
        {"quoted", "yes", 0, 1},
        {"no", "yes", 1, 0},
        {"absent", "yes", 7, 7},   // the caller's default
        {"absent", "yes", -3, -3},
        {"empty", "yes", 5, 5},    // no value counts as absent
        {"bare", "yes", 5, 5},
        {"fits", fits, 0, 1},      // 511 characters fit the 512-byte buffer
        {"long", tooLong, 1, 0},   // 512 do not: a failed read, not the default
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // Only a value that reads in full and equals the expected one ignoring case gives 1; a
        // mismatch gives 0 and a missing value gives def.
        EXPECT_EQ(VLIBCFileCheckKeyValue(conf.c_str(), c.key, c.expected.c_str(), c.def), c.result);
    }
    // A file that cannot be read is a "no", whatever the default.
    EXPECT_EQ(VLIBCFileCheckKeyValue((dir_ / "missing").c_str(), "upper", "yes", 1), 0);
    // A file that cannot be opened records VLIBC_ERR_OPEN, besides returning 0 instead of the
    // default.
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN);
}

TEST_F(FileCheckTest, CheckKeyValueRefusesNullArguments)
{
    const fs::path conf = dir_ / "c.conf";
    WriteAll(conf, "k=yes\n");
    const char *p = conf.c_str();
    // Each argument is null in turn; the record is cleared each time so the code seen belongs to
    // that call.
    for (auto [path, key, expected] : {std::tuple<const char *, const char *, const char *>{nullptr, "k", "yes"},
                                       {p, nullptr, "yes"},
                                       {p, "k", nullptr}}) {
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCFileCheckKeyValue(path, key, expected, 1), 0);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_STREQ(VLIBCErrorGetFile(), "file_check_key_value");
    }
}

TEST_F(FileCheckTest, IsRegularFollowsLinks)
{
    WriteAll(dir_ / "file", "x");
    ASSERT_EQ(symlink((dir_ / "file").c_str(), (dir_ / "link").c_str()), 0);
    ASSERT_EQ(symlink((dir_ / "gone").c_str(), (dir_ / "dangling").c_str()), 0);
    // A link to the test directory itself, which must not count as a regular file once followed.
    ASSERT_EQ(symlink(dir_.c_str(), (dir_ / "dirlink").c_str()), 0);
    struct Case {
        const char *what;
        std::string path;
        int result;
    };
    const Case cases[] = {
        {"regular file", (dir_ / "file").string(), 1},
        {"link to a regular file", (dir_ / "link").string(), 1},
        {"directory", dir_.string(), 0},
        {"link to a directory", (dir_ / "dirlink").string(), 0},
        {"dangling link", (dir_ / "dangling").string(), 0},
        {"missing", (dir_ / "missing").string(), 0},
        {"device", "/dev/null", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VLIBCFileIsRegular(c.path.c_str()), c.result);
    }
    EXPECT_EQ(VLIBCFileIsRegular(nullptr), 0);
    // A null path only reads as "not regular"; unlike CheckKeyValue, no bad-parameter code is
    // recorded.
    EXPECT_EQ(VLIBCErrorGetCode(), 0);  // records nothing
}

TEST_F(FileCheckTest, TouchCreatesAMissingFile)
{
    const fs::path p = dir_ / "marker";
    // With umask 022 the new file must come out 0644, empty and regular.
    const mode_t old = umask(022);
    EXPECT_EQ(VLIBCFileTouch(p.c_str()), 0);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FileCheckTest, TouchLeavesARegularFileAlone)
{
    const fs::path p = dir_ / "kept";
    WriteAll(p, "content");
    ASSERT_EQ(symlink(p.c_str(), (dir_ / "link").c_str()), 0);
    // Both times are set to a fixed second in the past, so any update by touch would show as a
    // newer time.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);

    EXPECT_EQ(VLIBCFileTouch(p.c_str()), 0);
    // Through the link the same file is reached, and it too must be left alone.
    EXPECT_EQ(VLIBCFileTouch((dir_ / "link").c_str()), 0);

    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // Unlike touch(1), an existing regular file keeps its access and modification times.
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(ReadAll(p), "content");
}

TEST_F(FileCheckTest, TouchFailures)
{
    EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorGetFile(), "file_touch");

    VLIBCErrorSet(0, nullptr, 0);
    // A directory and a path under a missing directory both fail without a recorded code.
    EXPECT_EQ(VLIBCFileTouch(dir_.c_str()), -1);
    EXPECT_EQ(VLIBCFileTouch((dir_ / "no" / "such").c_str()), -1);
    // A named pipe without a reader fails at once instead of hanging.
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(VLIBCFileTouch((dir_ / "fifo").c_str()), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), 0);  // these record no code
}
