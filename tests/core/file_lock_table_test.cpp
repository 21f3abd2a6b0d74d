/*
 * Checks the per-thread table of lock-file entries: its fixed layout and end marker, that each
 * thread gets its own table stored under gLockTableKey, and that close-all, thread exit and fork
 * close the held streams and reset the entries. Tests that change a table do so in a fresh
 * std::thread, so the change dies with that thread and the main thread's table is left as it was.
 * Tests that fork use RunInChild, whose r.out holds the string the child lambda returned. Lock
 * files are simulated by OpenStream, and FdOpen tells afterwards whether their descriptors were
 * closed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "child_run.h"
#include "vlibc.h"

using childrun::RunInChild;

// Declared weak so the test links without LeakSanitizer; the address is then null, and the leak
// check tests it before calling.
extern "C" int __lsan_do_recoverable_leak_check(void) __attribute__((weak));

namespace {

// F_GETFD fails with -1 when the descriptor is not open, so this shows after a close whether a
// stream's descriptor was really released.
bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// An open stream, as a lock file would be held, on a descriptor numbered
// high enough that nothing in the test reuses it once it is closed.
FILE *OpenStream()
{
    // Each call asks for a descriptor at or above a number one higher than the last, starting at
    // 200. F_DUPFD returns the lowest free one from there, and the low /dev/null descriptor is
    // closed so only the high copy stays with the stream.
    static int next = 200;
    const int fd = open("/dev/null", O_RDONLY);
    const int high = fcntl(fd, F_DUPFD, next++);
    close(fd);
    return fdopen(high, "r");
}

}  // namespace

TEST(FileLockTable, LayoutOfTheTable)
{
    struct Expected {
        const char *name;
        uint32_t mask;
    };
    // Indexed like the table: entry i must carry the name and mask listed at position i.
    const Expected expected[VLIBC_LOCK_FILE_COUNT] = {
        {"lock_varninfo", 0x800},         {"lock_pw", 0x10},
        {"lock_gr", 0x20},                {"lock_rc", 0x80},
        {"lock_host", 0x100},             {"lock_smb", 0x40},
        {"lock_exports", 0x200},          {"lock_nw", 0x400},
        {"lock_apple", 0x1000},           {"lock_snmp", 0x2000},
        {"lock_win", 0x4000},             {"lock_tapebkp", 0x8000},
        {"lock_connect", 0x10000},        {"lock_usbidmap", 0x20000},
        {"lock_duseruid", 0x40000},       {"lock_dusergid", 0x80000},
        {"lock_fstab", 0x100000},         {"lock_hotswap", 0x200000},
        {"lock_space", 0x400000},         {"lock_ttys1", 0x800000},
        {"lock_srvmgr", 0x1000000},       {"lock_varnmount", 0x2000000},
        {"lock_lunbkptask", 0x4000000},   {"lock_lunbkp_env", 0x8000000},
        {"lock_pkg", 0x10000000},         {"lock_ftp_currlog", 0x20000000},
        {"lock_sshd_refernce", 0x40000000}, {"lock_sftp_currlog", 0x80000000},
    };
    VLIBC_LOCK_ENTRY *table = VLIBCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    // Union of the masks seen so far; a bit already in it would mean two entries share a mask bit.
    uint32_t seen = 0;
    for (int i = 0; i < VLIBC_LOCK_FILE_COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].fp, nullptr);
        EXPECT_EQ(std::string(table[i].szPath), std::string("/run/varnsdk/lock/") + expected[i].name);
        EXPECT_EQ(table[i].dwMask, expected[i].mask);
        EXPECT_EQ(table[i].nState, 0);
        EXPECT_EQ(table[i].nForkState, 0);
        EXPECT_EQ(seen & table[i].dwMask, 0u) << "bit used twice";
        seen |= table[i].dwMask;
    }
    // No entry may use any of the four lowest mask bits.
    EXPECT_EQ(seen & 0xFu, 0u);
    // The table holds one entry past the count; that extra entry, with an empty path and zero
    // mask, marks the end.
    const VLIBC_LOCK_ENTRY &end = table[VLIBC_LOCK_FILE_COUNT];
    EXPECT_EQ(end.fp, nullptr);
    EXPECT_STREQ(end.szPath, "");
    EXPECT_EQ(end.dwMask, 0u);
}

TEST(FileLockTable, OneTablePerThread)
{
    VLIBC_LOCK_ENTRY *mine = VLIBCFileLockTableGet();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(VLIBCFileLockTableGet(), mine);
    // The pointer Get returns is the value stored under gLockTableKey for the calling thread, so
    // repeated calls in one thread return the same table.
    EXPECT_EQ(pthread_getspecific(gLockTableKey), mine);

    VLIBC_LOCK_ENTRY *other = nullptr;
    // Starts non-null so the later null check proves the new thread read an empty key, not an
    // untouched variable.
    void *otherBefore = reinterpret_cast<void *>(1);
    std::thread([&] {
        otherBefore = pthread_getspecific(gLockTableKey);
        // Close-all in a thread that never had a table creates one.
        EXPECT_EQ(VLIBCFileLockTableCloseAll(), 0);
        other = VLIBCFileLockTableGet();
        EXPECT_EQ(VLIBCFileLockTableCloseAll(), 0);
        // Close-all empties the table but keeps it, so a later Get in that thread returns the same
        // pointer.
        EXPECT_EQ(VLIBCFileLockTableGet(), other);
    }).join();
    EXPECT_EQ(otherBefore, nullptr);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, mine);
}

TEST(FileLockTable, CloseAllGoesOnPastAFailedClose)
{
    std::thread([] {
        VLIBC_LOCK_ENTRY *table = VLIBCFileLockTableGet();
        ASSERT_NE(table, nullptr);
        // Buffered data for a full device: the close has to flush and fails.
        FILE *failing = std::fopen("/dev/full", "w");
        ASSERT_NE(failing, nullptr);
        std::fputs("pending", failing);
        FILE *first = OpenStream();
        FILE *last = OpenStream();
        const int firstFd = fileno(first), lastFd = fileno(last);
        // Streams go in the first, a middle and the last slot, with the failing one between, so
        // the checks show that entries after a failed close are still closed.
        table[0].fp = first;
        table[5].fp = failing;
        table[VLIBC_LOCK_FILE_COUNT - 1].fp = last;
        for (int i = 0; i < VLIBC_LOCK_FILE_COUNT; ++i) {
            // Every entry gets nonzero states so the checks after close-all show nState reset to 0
            // while nForkState stays at 7.
            table[i].nState = 3;
            table[i].nForkState = 7;
        }

        // One failed close makes the result -1, yet every fp is cleared and both working
        // descriptors are closed: the walk goes on past the failure.
        EXPECT_EQ(VLIBCFileLockTableCloseAll(), -1);
        for (int i = 0; i < VLIBC_LOCK_FILE_COUNT; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(table[i].fp, nullptr);
            EXPECT_EQ(table[i].nState, 0);
            EXPECT_EQ(table[i].nForkState, 7);
        }
        EXPECT_FALSE(FdOpen(firstFd));
        EXPECT_FALSE(FdOpen(lastFd));
        // With nothing left open, a second close-all returns 0.
        EXPECT_EQ(VLIBCFileLockTableCloseAll(), 0);
    }).join();
}

TEST(FileLockTable, WalkStopsAtTheTerminator)
{
    std::thread([] {
        VLIBC_LOCK_ENTRY *table = VLIBCFileLockTableGet();
        ASSERT_NE(table, nullptr);
        // The end entry past the count gets nonzero states to show whether close-all or the fork
        // handling touches it.
        VLIBC_LOCK_ENTRY &end = table[VLIBC_LOCK_FILE_COUNT];
        end.nState = 9;
        end.nForkState = 9;
        EXPECT_EQ(VLIBCFileLockTableCloseAll(), 0);
        EXPECT_EQ(end.nState, 9);

        // In a forked child the end entry still reads 9,9, so the clearing done at fork also stops
        // before it.
        const childrun::ChildResult r = RunInChild([&] {
            return std::to_string(end.nState) + "," + std::to_string(end.nForkState);
        });
        EXPECT_TRUE(r.Exited());
        EXPECT_EQ(r.out, "9,9");
    }).join();
}

TEST(FileLockTable, ThreadEndClosesItsLockFiles)
{
    // Filled by the thread so the main thread can check the descriptors after join, once the
    // thread and its table are gone.
    int fds[2] = {-1, -1};
    std::thread([&] {
        VLIBC_LOCK_ENTRY *table = VLIBCFileLockTableGet();
        ASSERT_NE(table, nullptr);
        FILE *a = OpenStream();
        FILE *b = OpenStream();
        fds[0] = fileno(a);
        fds[1] = fileno(b);
        table[2].fp = a;
        table[17].fp = b;
    }).join();
    // Thread exit alone, with no close-all, must have closed both streams.
    EXPECT_FALSE(FdOpen(fds[0]));
    EXPECT_FALSE(FdOpen(fds[1]));
}

TEST(FileLockTable, ForkedChildHasItsLockFilesClosed)
{
    std::thread([] {
        VLIBC_LOCK_ENTRY *table = VLIBCFileLockTableGet();
        ASSERT_NE(table, nullptr);
        FILE *held = OpenStream();
        const int fd = fileno(held);
        table[3].fp = held;
        for (int i = 0; i < VLIBC_LOCK_FILE_COUNT; ++i) {
            table[i].nState = 1;
            table[i].nForkState = 2;
        }

        // The child reports only entries left with a stream or a nonzero state, so the bare text
        // "fd closed;" means the descriptor is closed and every entry is zeroed.
        const childrun::ChildResult r = RunInChild([&] {
            std::string report = FdOpen(fd) ? "fd open;" : "fd closed;";
            for (int i = 0; i < VLIBC_LOCK_FILE_COUNT; ++i) {
                if (table[i].fp || table[i].nState || table[i].nForkState)
                    report += " entry " + std::to_string(i) + " not cleared;";
            }
            return report;
        });
        EXPECT_TRUE(r.Exited());
        EXPECT_EQ(r.out, "fd closed;");

        // The parent keeps its lock file.
        EXPECT_EQ(table[3].fp, held);
        EXPECT_TRUE(FdOpen(fd));
        // The parent's nForkState stays 2, so the clearing happens only in the child.
        EXPECT_EQ(table[3].nForkState, 2);
    }).join();
}

TEST(FileLockTable, ForkWithoutATableCreatesNone)
{
    std::thread([] {
        // A fresh thread has no table yet, and the fork must create one in neither process.
        ASSERT_EQ(pthread_getspecific(gLockTableKey), nullptr);
        const childrun::ChildResult r = RunInChild([] {
            return std::string(pthread_getspecific(gLockTableKey) ? "table" : "none");
        });
        EXPECT_TRUE(r.Exited());
        EXPECT_EQ(r.out, "none");
        EXPECT_EQ(pthread_getspecific(gLockTableKey), nullptr);
    }).join();
}

// The thread value cannot be stored (the key is gone): the table made for it
// must not be kept, and the failure is recorded as a child error.
TEST(FileLockTable, TableThatCannotBeStoredIsReleased)
{
    // Run in a child process because deleting the key would leave every later test in this process
    // without it.
    const childrun::ChildResult r = RunInChild([] {
        // The expected log text shows that storing the table fails with EINVAL once the key is
        // deleted.
        pthread_key_delete(gLockTableKey);
        std::string report;
        std::thread([&] {
            // Cleared first so the code and file read afterwards can only come from the Get call.
            VLIBCErrorSet(0, nullptr, 0);
            VLIBC_LOCK_ENTRY *table = VLIBCFileLockTableGet();
            report += table ? "table;" : "null;";
            report += VLIBCErrorGetCode() == VLIBC_ERR_CHILD ? "child;" : "other code;";
            report += VLIBCErrorGetFile() ? VLIBCErrorGetFile() : "(none)";
            // Close-all must return -1 here too, as no table can be stored for this thread.
            report += VLIBCFileLockTableCloseAll() == -1 ? ";close-all fails" : ";close-all ok";
        }).join();
        // Runs only when LeakSanitizer is linked; a table that was made but neither stored nor
        // freed would give a nonzero result.
        if (__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0)
            report += ";leak";
        return report;
    });
    EXPECT_TRUE(r.Exited());
    EXPECT_EQ(r.out, "null;child;file_lock_table_get;close-all fails");
    EXPECT_NE(r.log.find("file_lock_table_get:"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Failed to set thread specific data (Invalid argument)"), std::string::npos)
        << r.log;
}
