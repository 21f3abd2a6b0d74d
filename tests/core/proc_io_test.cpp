/*
 * Checks that VLIBCProcRead, VLIBCProcWrite and VLIBCProcFgets refuse bad arguments, make the call
 * again after an interrupted system call and leave errno as the caller had it, and also covers
 * VLIBCProcAlive and VLIBCFileGetPid. For the retry tests, InterruptingSignal installs a SIGUSR1
 * handler that only counts into gInterrupts. A helper thread from Interrupter polls the test
 * thread's /proc syscall entry until it is blocked in the given call, sends SIGUSR1 to that thread
 * alone, and waits for the count to rise. It repeats this the asked number of times and then
 * unblocks the call by writing to or draining a Pipe.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_run.h"
#include "vlibc.h"

namespace fs = std::filesystem;
using childrun::ChildResult;
using childrun::RunInChild;
using childrun::TempDir;

namespace {

// Written by the handler and read by the helper thread, so it is atomic; the helper compares it
// before and after each signal.
std::atomic<int> gInterrupts{0};

// SIGUSR1 interrupts a blocked system call (no SA_RESTART) while installed.
class InterruptingSignal {
public:
    InterruptingSignal()
    {
        gInterrupts = 0;
        // Zeroed, so sa_flags lacks SA_RESTART: the kernel makes the blocked read or write fail
        // with EINTR instead of restarting it.
        struct sigaction sa {};
        // A lambda without captures converts to a plain function pointer, which is what sa_handler
        // takes.
        sa.sa_handler = [](int) { ++gInterrupts; };
        sigaction(SIGUSR1, &sa, &old_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }

private:
    struct sigaction old_ {};
};

// The number of the system call a thread is blocked in, or -1.
long BlockedIn(pid_t tid)
{
    const std::string text =
        childrun::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    // An empty text means the file could not be read; a thread not inside a system call shows a
    // word there, not a number.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return -1;
    // stol stops at the first space, so only the leading system call number is kept.
    return std::stol(text);
}

bool WaitUntil(const std::function<bool()> &cond)
{
    // The ten-second bound makes the helper give up instead of hanging; the test then fails on the
    // interrupt count.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Interrupts the thread `times` times, each time once it is blocked in the
// system call, then runs `then` (which lets the call complete).
std::thread Interrupter(pid_t tid, long sysno, int times, std::function<void()> then)
{
    // Copies tid, sysno, times and then into the thread, since this function returns while the
    // thread is still running.
    return std::thread([=] {
        for (int i = 0; i < times; ++i) {
            // A signal sent before the thread is inside the call would be handled while it runs
            // and interrupt nothing.
            if (!WaitUntil([&] { return BlockedIn(tid) == sysno; }))
                return;
            const int before = gInterrupts;
            // tgkill aims at one thread; a process-wide kill could be taken by the helper itself.
            syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
            // Until the handler has run, the entry may still show the same blocked call, and a
            // second signal would be counted against the same block.
            if (!WaitUntil([&] { return gInterrupts > before; }))
                return;
        }
        if (then)
            then();
    });
}

struct Pipe {
    int rd = -1, wr = -1;
    Pipe()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            rd = fds[0];
            wr = fds[1];
        }
    }
    ~Pipe()
    {
        if (rd >= 0)
            close(rd);
        if (wr >= 0)
            close(wr);
    }
    // Fills the pipe so that the next write blocks.
    void Fill()
    {
        // Non-blocking, so the loop ends when write fails on a full pipe instead of blocking;
        // blocking is restored afterwards so the write under test does block.
        fcntl(wr, F_SETFL, O_NONBLOCK);
        char block[4096] = {};
        while (write(wr, block, sizeof(block)) > 0) {
        }
        fcntl(wr, F_SETFL, 0);
    }
    void Drain()
    {
        // Reads until the pipe is empty, so the blocked writer can finish.
        fcntl(rd, F_SETFL, O_NONBLOCK);
        char block[4096];
        while (read(rd, block, sizeof(block)) > 0) {
        }
        fcntl(rd, F_SETFL, 0);
    }
};

// Pipe I/O never sets this code, so finding it afterwards shows errno was left or put back.
constexpr int kErrnoMark = EXDEV;  // what the caller had in errno

}  // namespace

TEST(ProcRetry, BadArgumentsAreRefused)
{
    char buf[8];
    Pipe p;
    // A duplicate descriptor, so fclose closes only its own copy and the Pipe destructor still
    // closes p.rd.
    FILE *fp = fdopen(dup(p.rd), "r");
    ASSERT_NE(fp, nullptr);
    struct Case {
        const char *what;
        std::function<bool()> call;  // true when the call reported failure
        const char *file;
    };
    const Case cases[] = {
        {"read fd -1", [&] { return VLIBCProcRead(-1, buf, 1) == -1; }, "proc_read"},
        {"read NULL buffer", [&] { return VLIBCProcRead(p.rd, nullptr, 1) == -1; }, "proc_read"},
        {"read count 0", [&] { return VLIBCProcRead(p.rd, buf, 0) == -1; }, "proc_read"},
        {"write fd -1", [&] { return VLIBCProcWrite(-1, buf, 1) == -1; }, "proc_write"},
        {"write NULL buffer", [&] { return VLIBCProcWrite(p.wr, nullptr, 1) == -1; }, "proc_write"},
        {"write count 0", [&] { return VLIBCProcWrite(p.wr, buf, 0) == -1; }, "proc_write"},
        {"fgets NULL buffer", [&] { return VLIBCProcFgets(nullptr, 8, fp) == nullptr; }, "proc_fgets"},
        {"fgets size 0", [&] { return VLIBCProcFgets(buf, 0, fp) == nullptr; }, "proc_fgets"},
        {"fgets size -1", [&] { return VLIBCProcFgets(buf, -1, fp) == nullptr; }, "proc_fgets"},
        {"fgets NULL stream", [&] { return VLIBCProcFgets(buf, 8, nullptr) == nullptr; }, "proc_fgets"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VLIBCErrorSet(0, nullptr, 0);
        errno = kErrnoMark;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(errno, kErrnoMark);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
        // Each function records its own name as the error's file.
        EXPECT_STREQ(VLIBCErrorGetFile(), c.file);
    }
    // Nothing was read: the byte written now is the first one there.
    ASSERT_EQ(write(p.wr, "z", 1), 1);
    // Had a refused write put bytes in the pipe, or a refused read taken one, this would not read
    // back 'z'.
    ASSERT_EQ(read(p.rd, buf, 1), 1);
    EXPECT_EQ(buf[0], 'z');
    std::fclose(fp);
}

TEST(ProcRetry, OtherFailuresAndShortTransfers)
{
    Pipe p;
    char buf[16] = {};
    // Not interrupted: the failure comes back at once, errno as it was.
    errno = kErrnoMark;
    EXPECT_EQ(VLIBCProcRead(p.wr, buf, sizeof(buf)), -1);  // write end: EBADF
    EXPECT_EQ(errno, kErrnoMark);
    // The read end cannot be written; errno is restored after a failure too, not only after
    // success.
    EXPECT_EQ(VLIBCProcWrite(p.rd, "x", 1), -1);
    EXPECT_EQ(errno, kErrnoMark);

    // A short read is the result.
    ASSERT_EQ(VLIBCProcWrite(p.wr, "abc", 3), 3);
    // Three bytes are there and sixteen are asked for: the call returns what one read gave and
    // does not wait to fill the buffer.
    EXPECT_EQ(VLIBCProcRead(p.rd, buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(errno, kErrnoMark);
}

// Interrupted up to twice, the call is made again and completes; a third
// interruption is handed back as failure. errno stays the caller's.
TEST(ProcRetry, ReadRetriesAfterInterruption)
{
    InterruptingSignal sig;
    const pid_t tid = gettid();
    for (int times : {1, 2, 3}) {
        SCOPED_TRACE(times);
        // Reset for each round; the earlier rounds' signals would otherwise be counted.
        gInterrupts = 0;
        Pipe p;
        char buf[16] = {};
        // With times 1 the first read fails with EINTR and the retry gets "hello"; with times 3
        // nothing is written because the third EINTR already ends the call.
        std::thread helper = Interrupter(tid, SYS_read, times, [&] {
            if (times < 3)
                (void)!write(p.wr, "hello", 5);
        });
        errno = kErrnoMark;
        const ssize_t n = VLIBCProcRead(p.rd, buf, sizeof(buf));
        // Taken at once: join and the assertions may change errno.
        const int err = errno;
        helper.join();
        EXPECT_EQ(gInterrupts, times);
        EXPECT_EQ(err, kErrnoMark);
        if (times < 3) {
            EXPECT_EQ(n, 5);
            EXPECT_EQ(std::string(buf, 5), "hello");
        } else {
            EXPECT_EQ(n, -1);
        }
    }
}

TEST(ProcRetry, WriteRetriesAfterInterruption)
{
    InterruptingSignal sig;
    const pid_t tid = gettid();
    const std::string data(100, 'w');
    for (int times : {1, 3}) {
        SCOPED_TRACE(times);
        gInterrupts = 0;
        Pipe p;
        p.Fill();
        // Filling the pipe makes the 100-byte write block in SYS_write; draining lets the last
        // retry complete.
        std::thread helper = Interrupter(tid, SYS_write, times, [&] {
            if (times < 3)
                p.Drain();
        });
        errno = kErrnoMark;
        const ssize_t n = VLIBCProcWrite(p.wr, data.data(), data.size());
        const int err = errno;
        helper.join();
        EXPECT_EQ(gInterrupts, times);
        EXPECT_EQ(err, kErrnoMark);
        EXPECT_EQ(n, times < 3 ? static_cast<ssize_t>(data.size()) : -1);
    }
}

TEST(ProcRetry, FgetsRetriesAfterInterruption)
{
    InterruptingSignal sig;
    const pid_t tid = gettid();
    for (int times : {2, 3}) {
        SCOPED_TRACE(times);
        gInterrupts = 0;
        Pipe p;
        FILE *fp = fdopen(dup(p.rd), "r");
        ASSERT_NE(fp, nullptr);
        char buf[32] = {};
        // The stream reads through read, so that is the call watched; two interruptions still give
        // a line, three give none.
        std::thread helper = Interrupter(tid, SYS_read, times, [&] {
            if (times < 3)
                (void)!write(p.wr, "line one\nline two\n", 18);
        });
        errno = kErrnoMark;
        const char *line = VLIBCProcFgets(buf, sizeof(buf), fp);
        const int err = errno;
        helper.join();
        EXPECT_EQ(gInterrupts, times);
        EXPECT_EQ(err, kErrnoMark);
        if (times < 3) {
            EXPECT_EQ(line, buf);
            // fgets stops after the first newline; "line two" stays in the stream's buffer.
            EXPECT_STREQ(buf, "line one\n");
        } else {
            EXPECT_EQ(line, nullptr);
        }
        std::fclose(fp);
    }
}

TEST(ProcAlive, WhichProcessesCountAsAlive)
{
    EXPECT_EQ(VLIBCProcAlive(getpid()), 1);
    // 0 and negative numbers name process groups, never one process.
    EXPECT_EQ(VLIBCProcAlive(0), 0);
    EXPECT_EQ(VLIBCProcAlive(-1), 0);
    EXPECT_EQ(VLIBCProcAlive(-getpgrp()), 0);

    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    // Once reaped the pid names no process; before waitpid it would still exist as a zombie.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(VLIBCProcAlive(child), 0);  // gone and reaped

    if (geteuid() == 0) {
        // Another user's process exists even when it may not be signalled.
        const pid_t rootPid = getpid();
        const ChildResult r = RunInChild([rootPid] {
            // The group is changed first; after the user ids are dropped, setresgid would no
            // longer be permitted.
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                return std::string("cannot change user");
            // A signal from this user to the root parent would be refused, so the expected 1 shows
            // that a refused signal still counts as a live process.
            return std::to_string(VLIBCProcAlive(rootPid));
        });
        EXPECT_EQ(r.out, "1");
    }
}

TEST(FileGetPid, ReadsTheNumber)
{
    TempDir dir;
    struct Case {
        const char *text;
        int expected;
    };
    // Leading white space is skipped, digits are read up to the first non-digit, and text with no
    // number gives 0.
    const Case cases[] = {
        {"1234\n", 1234},
        {"1234", 1234},
        {"  \n 42 \n", 42},
        {"", 0},
        {"\n", 0},
        {"abc\n", 0},
        {"77abc\n", 77},
        {"2147483647\n", 2147483647},
        // Out of range for a pid: cut down to an int it would name another
        // process (2^32 + 1234 -> 1234), or look like the failure value.
        {"4294968530\n", 0},
        {"4294967295\n", 0},
        {"99999999999999999999999\n", 0},
        {"-5\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path file = dir / "pid";
        childrun::WriteFile(file, c.text);
        EXPECT_EQ(VLIBCFileGetPid(file.c_str()), c.expected);
    }
    // No path or no file gives -1, apart from the 0 for a file whose text holds no pid.
    EXPECT_EQ(VLIBCFileGetPid(nullptr), -1);
    EXPECT_EQ(VLIBCFileGetPid((dir / "missing").c_str()), -1);
}
