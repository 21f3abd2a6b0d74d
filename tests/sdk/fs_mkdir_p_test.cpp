// Directory trees made component by component, on real directories.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/host_files.h"
#include "varnsdk.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory and a umask fixed at 022, so the -1 mode case has a
// known result; TearDown puts back the mask the process had before.
class MkdirPTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VLIBCErrorSet(0, nullptr, 0);
        // umask returns the previous mask, which is kept here for TearDown.
        oldMask_ = umask(022);
    }
    void TearDown() override { umask(oldMask_); }

    // Runs the call on a path under the temporary directory; *fail gets the
    // fail position as an offset into that path (-1 when none was stored).
    int Mkdir(const std::string &rel, int replace, uid_t uid, gid_t gid, int mode, long *fail = nullptr)
    {
        path_ = (dir_ / rel).string();
        // An empty or slash-ending relative part is joined by plain concatenation, so the path
        // holds exactly the bytes the test names, including the trailing '/' whose position one
        // test checks.
        if (rel.empty() || rel.back() == '/')
            path_ = dir_.string() + "/" + rel;
        char *pos = nullptr;
        const int rc = VARNFSMkdirP(path_.c_str(), &pos, replace, uid, gid, mode);
        if (fail)
            *fail = pos ? pos - path_.c_str() : -1;
        return rc;
    }
    static struct stat Stat(const fs::path &p)
    {
        // lstat examines a symbolic link itself rather than its target.
        struct stat st {};
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st;
    }
    static mode_t CurrentUmask()
    {
        // The mask can only be read by setting it, so the second call restores the value just
        // read.
        const mode_t m = umask(0);
        umask(m);
        return m;
    }

    // tmp_ is declared before dir_ so it is constructed first, because dir_'s initializer reads
    // tmp_.path().
    varn::test::TempDir tmp_{"varn-mkdirp"};
    fs::path dir_ = tmp_.path();
    std::string path_;
    mode_t oldMask_ = 0;
};

}  // namespace

TEST_F(MkdirPTest, CreatesEveryMissingComponentWithTheExactMode)
{
    long fail = -1;
    ASSERT_EQ(Mkdir("a/b/c", 0, -1, -1, 0700, &fail), 0);
    EXPECT_EQ(fail, static_cast<long>(path_.size()));
    for (const char *p : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(Stat(dir_ / p).st_mode & 07777, 0700u) << p;
    // The call has to leave the umask as it found it, even though it gave every new directory
    // exactly 0700.
    EXPECT_EQ(CurrentUmask(), 022u);

    // -1: 0777 under the process's umask.
    ASSERT_EQ(Mkdir("u/v", 0, -1, -1, -1), 0);
    // 0777 with the 022 mask cleared gives 0755.
    EXPECT_EQ(Stat(dir_ / "u/v").st_mode & 07777, 0755u);
}

TEST_F(MkdirPTest, ExistingTreeIsLeftAsItIs)
{
    fs::create_directories(dir_ / "x/y");
    ASSERT_EQ(chown((dir_ / "x/y").c_str(), 1234, 1234), 0);
    ASSERT_EQ(chmod((dir_ / "x/y").c_str(), 0711), 0);
    long fail = -1;
    // The owner 0 and mode 0755 passed here are not applied to directories that already exist, so
    // x/y keeps 1234 and 0711.
    EXPECT_EQ(Mkdir("x/y", 0, 0, 0, 0755, &fail), 0);
    EXPECT_EQ(fail, static_cast<long>(path_.size()));
    EXPECT_EQ(Stat(dir_ / "x/y").st_uid, 1234u);
    EXPECT_EQ(Stat(dir_ / "x/y").st_mode & 07777, 0711u);

    char *pos = nullptr;
    const char root[] = "/";
    EXPECT_EQ(VARNFSMkdirP(root, &pos, 0, -1, -1, -1), 0);
    // For "/" nothing is made, and the stored position is one past the slash, at the NUL.
    EXPECT_EQ(pos, root + 1);
}

TEST_F(MkdirPTest, TrailingAndDoubledSlashes)
{
    long fail = -1;
    ASSERT_EQ(Mkdir("t1/t2/", 0, -1, -1, -1, &fail), 0);
    EXPECT_TRUE(fs::is_directory(dir_ / "t1/t2"));
    // With a trailing slash the position stops at that slash (offset size-1), not at the NUL.
    EXPECT_EQ(fail, static_cast<long>(path_.size()) - 1);  // at the trailing '/'
    EXPECT_EQ(path_[static_cast<size_t>(fail)], '/');

    // Runs of slashes count as one separator, and the walk still ends at the NUL.
    ASSERT_EQ(Mkdir("d1//d2///d3", 0, -1, -1, -1, &fail), 0);
    EXPECT_TRUE(fs::is_directory(dir_ / "d1/d2/d3"));
    EXPECT_EQ(fail, static_cast<long>(path_.size()));

    // A relative path starts at the working directory.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    char *pos = nullptr;
    const char rel[] = "r1/r2";
    EXPECT_EQ(VARNFSMkdirP(rel, &pos, 0, -1, -1, -1), 0);
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_directory(dir_ / "r1/r2"));
    // "r1/r2" is five characters, so rel + 5 is its NUL.
    EXPECT_EQ(pos, rel + 5);
}

TEST_F(MkdirPTest, OwnerOfTheDirectoriesItMakes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    // A set-group-id parent hands its group down: a directory left without
    // an owner keeps it, one given the effective group loses it.
    fs::create_directory(dir_ / "sg");
    ASSERT_EQ(chown((dir_ / "sg").c_str(), 0, 4321), 0);
    // 02755 sets the set-group-id bit on sg, whose group is 4321.
    ASSERT_EQ(chmod((dir_ / "sg").c_str(), 02755), 0);

    ASSERT_EQ(Mkdir("sg/none/n2", 0, -1, -1, -1), 0);
    EXPECT_EQ(Stat(dir_ / "sg/none").st_gid, 4321u);
    EXPECT_EQ(Stat(dir_ / "sg/none/n2").st_gid, 4321u);

    ASSERT_EQ(Mkdir("sg/owned/o2", 0, 1234, -1, -1), 0);
    for (const char *p : {"sg/owned", "sg/owned/o2"}) {
        EXPECT_EQ(Stat(dir_ / p).st_uid, 1234u) << p;
        // With only the uid given, the group is the effective group id instead of the inherited
        // 4321, on both levels.
        EXPECT_EQ(Stat(dir_ / p).st_gid, getegid()) << p;
    }
    ASSERT_EQ(Mkdir("sg/group", 0, -1, 77, -1), 0);
    EXPECT_EQ(Stat(dir_ / "sg/group").st_uid, geteuid());
    // With only the gid given, the owner is the effective uid.
    EXPECT_EQ(Stat(dir_ / "sg/group").st_gid, 77u);
}

TEST_F(MkdirPTest, NonDirectoryInTheWay)
{
    fs::create_directory(dir_ / "p");
    varn::test::WriteAll(dir_ / "p/file", "x");

    // In the middle, without replacing: ENOTDIR, stopped after "file".
    long fail = -1;
    errno = 0;
    // The walk makes "new", goes back to p through "..", then meets the regular file "file"; "sub"
    // is never reached.
    EXPECT_EQ(Mkdir("p/new/../file/sub", 0, -1, -1, 0750, &fail), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_NOT_DIR_MIDDLE);
    EXPECT_STREQ(VLIBCErrorGetFile(), "fs_mkdir_p");
    // The fail position is just past "file", at the slash before "sub".
    EXPECT_EQ(path_.substr(0, static_cast<size_t>(fail)), (dir_ / "p/new/../file").string());
    EXPECT_TRUE(fs::is_directory(dir_ / "p/new"));  // what was made stays
    EXPECT_EQ(CurrentUmask(), 022u);

    // As the last component: EEXIST.
    errno = 0;
    EXPECT_EQ(Mkdir("p/file", 0, -1, -1, -1, &fail), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_NOT_DIR);
    // When the file is the last component, the position is at the end of the path.
    EXPECT_EQ(fail, static_cast<long>(path_.size()));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "p/file"));

    // Replacing: the file goes, the directory takes its place.
    ASSERT_EQ(Mkdir("p/file/sub", 1, -1, -1, 0700), 0);
    EXPECT_TRUE(fs::is_directory(dir_ / "p/file/sub"));
    EXPECT_EQ(Stat(dir_ / "p/file").st_mode & 07777, 0700u);
}

TEST_F(MkdirPTest, SymbolicLinks)
{
    fs::create_directory(dir_ / "real");
    fs::create_directory_symlink("real", dir_ / "link");
    // A link to a directory counts as a directory, so the new component is made inside the link's
    // target.
    ASSERT_EQ(Mkdir("link/in", 0, -1, -1, -1), 0);
    EXPECT_TRUE(fs::is_directory(dir_ / "real/in"));

    // A dangling link is no directory, also on the second look.
    fs::create_symlink("nowhere", dir_ / "dangling");
    errno = 0;
    // Making a directory at the dangling name fails, and the error is recorded as the mkdir code
    // with errno ENOENT.
    EXPECT_EQ(Mkdir("dangling", 0, -1, -1, 0700), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_MKDIR);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(CurrentUmask(), 022u);
}

TEST_F(MkdirPTest, FailedMkdirStopsTheWalk)
{
    // 300 bytes exceeds the usual 255-byte name limit of Linux filesystems, so mkdir fails with
    // ENAMETOOLONG.
    const std::string tooLong(300, 'n');
    long fail = -1;
    errno = 0;
    EXPECT_EQ(Mkdir("made/" + tooLong + "/never", 0, -1, -1, 0700, &fail), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_MKDIR);
    // The fail position ends right after the too-long component, and "made", created before it,
    // stays.
    EXPECT_EQ(path_.substr(0, static_cast<size_t>(fail)), (dir_ / "made" / tooLong).string());
    EXPECT_TRUE(fs::is_directory(dir_ / "made"));
    EXPECT_EQ(CurrentUmask(), 022u);
}
