// The locked in-place writer behind the progress and message files, on
// files of the test's own (it takes the path as an argument).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>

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

// What the watched file held at the moment its writer released the lock:
// the writer's flock(LOCK_UN) is turned into a SIGSYS whose handler reads
// the file, as a reader waiting for the lock would right then. The lock
// itself goes with the writer's close.
const char *gWatched = nullptr;
char gAtUnlock[64];
ssize_t gAtUnlockLen = -1;

void ReadAtUnlock(int, siginfo_t *, void *)
{
    const int fd = open(gWatched, O_RDONLY | O_CLOEXEC);
    gAtUnlockLen = fd < 0 ? -1 : read(fd, gAtUnlock, sizeof gAtUnlock);
    if (fd >= 0)
        close(fd);
}

bool TrapUnlocks()
{
    // The low half of the second argument, wherever this byte order keeps it.
    constexpr unsigned kOpLow = offsetof(seccomp_data, args[1]) + (BYTE_ORDER == BIG_ENDIAN ? 4 : 0);
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kOpLow),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, LOCK_UN, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    struct sigaction sa {};
    sa.sa_sigaction = ReadAtUnlock;
    sa.sa_flags = SA_SIGINFO;
    return sigaction(SIGSYS, &sa, nullptr) == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

// A reader that takes the lock the moment the writer lets go must find the
// whole new line: nothing of it may still be on its way.
TEST_F(WriteFileLockedTest, TextIsInTheFileWhenTheLockIsReleased)
{
    const fs::path p = dir_ / "progress";
    WriteAll(p, "P:40:      ");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        gWatched = p.c_str();
        if (!TrapUnlocks())
            _exit(77);
        // Make sure the trap works here (not under every emulator).
        const int probe = open(p.c_str(), O_RDONLY);
        flock(probe, LOCK_UN);
        close(probe);
        if (gAtUnlockLen < 0)
            _exit(77);
        gAtUnlockLen = -1;
        if (UPDTWriteFileLocked(p.c_str(), "C:100:      ", 1) != 0)
            _exit(1);
        if (gAtUnlockLen < 0)
            _exit(2);
        _exit(write(out[1], gAtUnlock, static_cast<size_t>(gAtUnlockLen)) == gAtUnlockLen ? 0 : 3);
    }
    close(out[1]);
    std::string seen;
    char buf[64];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        seen.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no seccomp filter here to stop the writer at its unlock";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the write failed; 2: the lock was never released";
    EXPECT_EQ(seen, "C:100:      ");
    EXPECT_EQ(ReadAll(p), "C:100:      ");
}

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
    // A link planted at the name is not followed: its target is neither
    // written nor created.
    WriteAll(dir_ / "victim", "kept");
    fs::create_symlink(dir_ / "victim", dir_ / "link");
    fs::create_symlink(dir_ / "created", dir_ / "dangling");
    EXPECT_EQ(UPDTWriteFileLocked((dir_ / "link").c_str(), "x", 1), -1);
    EXPECT_EQ(UPDTWriteFileLocked((dir_ / "dangling").c_str(), "x", 1), -1);
    EXPECT_EQ(ReadAll(dir_ / "victim"), "kept");
    EXPECT_FALSE(fs::exists(dir_ / "created"));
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
