// The boot lock and the boot partition's mount, on a simulated USB-boot
// device: the semaphore lives in the device's IPC namespace, the install
// flag in its kernel server, /dev/varnboot2 is an ext2 partition of a loop
// device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/journal.h"
#include "support/device_test.h"
#include "support/syscall_fault.h"
#include "varnsdk.h"

namespace {

class BootLock : public sim::test::DeviceTest {
protected:
    sim::DeviceOptions UsbDevice()
    {
        sim::DeviceOptions opts;
        opts.model = sim::Model::Usb;
        return opts;
    }
    // The install flag's events of the run: the texts written, in order.
    static std::vector<std::string> FlagWrites(const sim::Device &dev)
    {
        std::vector<std::string> out;
        for (const auto &e : simkernel::Select(dev.KernelJournal(), "install_flag"))
            out.push_back(e.Str("value") + (e.ok() ? "" : " " + e.result()));
        return out;
    }
};

// Inside the device.
int SemValue()
{
    const int id = semget(VARN_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

int SemWaiters()
{
    const int id = semget(VARN_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

int InstallCount()
{
    FILE *f = std::fopen(SZF_SYS_INSTALL_FLAG, "r");
    int n = -1;
    if (f) {
        if (std::fscanf(f, "%d", &n) != 1)
            n = -1;
        std::fclose(f);
    }
    return n;
}

bool Mounted()
{
    struct stat mnt {}, parent {};
    return stat(VARN_BOOT_MOUNT_DIR, &mnt) == 0 && stat("/tmp", &parent) == 0 && mnt.st_dev != parent.st_dev;
}

// A child that takes the boot partition and keeps it until told (a byte on
// `release`) or killed; its pid, once it holds it.
struct Holder {
    pid_t pid = -1;
    int release = -1;
};

Holder StartHolder()
{
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(release[1]);
        const char ok = VARNBootPartitionMount() == 0 ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(release[0], &c, 1);
        _exit(VARNBootPartitionUmount() == 0 ? 0 : 1);
    }
    close(ready[1]);
    close(release[0]);
    char ok = '0';
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    if (ok != '1')
        return {};
    return {pid, release[1]};
}

int Finish(const Holder &h)
{
    (void)!write(h.release, "x", 1);
    close(h.release);
    int st = 0;
    waitpid(h.pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Waits (without a time limit: the condition is certain) until a process
// waits on the semaphore.
void AwaitWaiter()
{
    while (SemWaiters() < 1)
        usleep(1000);
}

TEST_F(BootLock, MountHoldsTheLockAndTheFlagUntilTheUnmount)
{
    sim::Device dev(UsbDevice());
    const sim::RunResult r = dev.RunFunction([] {
        ASSERT_EQ(VARNBootPartitionMount(), 0);
        EXPECT_TRUE(Mounted());
        EXPECT_EQ(access("/tmp/bootmnt/checksum.varn", F_OK), 0);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(InstallCount(), 1);
        EXPECT_EQ(VARNBootPartitionUmount(), 0);
        EXPECT_FALSE(Mounted());
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(InstallCount(), 0);
        // The mount point stays.
        EXPECT_EQ(access("/tmp/bootmnt", F_OK), 0);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.syslog.empty()) << sim::test::Dump(r);
    EXPECT_EQ(FlagWrites(dev), (std::vector<std::string>{"1", "0"}));
}

TEST_F(BootLock, NotBootedFromTheUsbDeviceLeavesTheFlagAlone)
{
    sim::DeviceOptions opts = UsbDevice();
    opts.Kernel().dyn_module = 0;
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        ASSERT_EQ(VARNBootPartitionMount(), 0);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(VARNBootPartitionUmount(), 0);
        EXPECT_EQ(SemValue(), 1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(FlagWrites(dev).empty());
}

TEST_F(BootLock, SecondMountWaitsForTheHolder)
{
    sim::Device dev(UsbDevice());
    const sim::RunResult r = dev.RunFunction([] {
        const Holder first = StartHolder();
        ASSERT_GT(first.pid, 0);
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        const pid_t second = fork();
        if (second == 0) {
            close(done[0]);
            const int rc = VARNBootPartitionMount();
            (void)!write(done[1], "m", 1);
            _exit(rc == 0 && VARNBootPartitionUmount() == 0 ? 0 : 1);
        }
        close(done[1]);
        AwaitWaiter();
        // The second process is still waiting: nothing has come from it.
        fcntl(done[0], F_SETFL, O_NONBLOCK);
        char c;
        EXPECT_EQ(read(done[0], &c, 1), -1);
        EXPECT_EQ(InstallCount(), 1);
        EXPECT_EQ(Finish(first), 0);
        int st = 0;
        ASSERT_EQ(waitpid(second, &st, 0), second);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(InstallCount(), 0);
        close(done[0]);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_EQ(FlagWrites(dev), (std::vector<std::string>{"1", "0", "1", "0"}));
}

TEST_F(BootLock, AKilledHolderLeavesTheSemaphoreFree)
{
    sim::Device dev(UsbDevice());
    const sim::RunResult r = dev.RunFunction([] {
        const Holder h = StartHolder();
        ASSERT_GT(h.pid, 0);
        EXPECT_EQ(SemValue(), 0);
        kill(h.pid, SIGKILL);
        waitpid(h.pid, nullptr, 0);
        close(h.release);
        EXPECT_EQ(SemValue(), 1);
        // Its mount stays behind (nobody unmounted it); the lock is free.
        umount(VARN_BOOT_MOUNT_DIR);
        ASSERT_EQ(VARNBootPartitionMount(), 0);
        EXPECT_EQ(VARNBootPartitionUmount(), 0);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(BootLock, UnmountWithoutTheLockReleasesNothing)
{
    sim::Device dev(UsbDevice());
    const sim::RunResult r = dev.RunFunction([] {
        // Another process holds the partition: an unmount here neither
        // raises its semaphore nor lowers its count nor unmounts it.
        const Holder h = StartHolder();
        ASSERT_GT(h.pid, 0);
        EXPECT_EQ(VARNBootPartitionUmount(), 0);
        EXPECT_EQ(VARNBootLockRelease(), 1);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(InstallCount(), 1);
        EXPECT_TRUE(Mounted());
        EXPECT_EQ(Finish(h), 0);
        // A second unmount of our own gives back nothing twice.
        ASSERT_EQ(VARNBootPartitionMount(), 0);
        EXPECT_EQ(VARNBootPartitionUmount(), 0);
        EXPECT_EQ(VARNBootPartitionUmount(), 0);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(InstallCount(), 0);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_EQ(FlagWrites(dev), (std::vector<std::string>{"1", "0", "1", "0"}));
}

TEST_F(BootLock, LaterProcessesOpenTheSetWithoutResettingIt)
{
    sim::Device dev(UsbDevice());
    const sim::RunResult r = dev.RunFunction([] {
        EXPECT_EQ(SemValue(), -1);  // no set before the first use
        const Holder h = StartHolder();
        ASSERT_GT(h.pid, 0);
        int id = -1;
        EXPECT_EQ(VARNBootSemGet(&id), 1);
        EXPECT_GE(id, 0);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(VARNBootSemGet(nullptr), 0);
        EXPECT_EQ(Finish(h), 0);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(BootLock, AFailedSetvalRemovesTheNewSet)
{
    sim::Device dev(UsbDevice());
    sim::RunResult r = dev.RunFunction([] {
        // The kernel refuses SETVAL on semaphore sets from here on, as a
        // kernel limit would.
        ASSERT_TRUE(sim::test::FailSyscallWithArg(SYS_semctl, 2, SETVAL, ERANGE));
        int id = -1;
        EXPECT_EQ(VARNBootSemGet(&id), 0);
        EXPECT_EQ(VARNBootPartitionMount(), -1);
        // No set at 0 is left to block everybody after us.
        EXPECT_EQ(SemValue(), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("VARNBootSemGet fail")) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("Wait fail")) << sim::test::Dump(r);
    // The next process makes a new set, free.
    r = dev.RunFunction([] {
        int id = -1;
        EXPECT_EQ(VARNBootSemGet(&id), 1);
        EXPECT_EQ(SemValue(), 1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

// Failed mounts give the lock and the flag back; the table's rows differ in
// what fails.
TEST_F(BootLock, FailedMountsReleaseTheLock)
{
    struct Case {
        const char *name;
        void (*setup)(sim::DeviceOptions &);
        void (*inside)();  // before the mount, in the device
        std::vector<std::string> flag;  // the install flag's writes
        const char *log;                // a syslog line's text, or nullptr: none
    };
    const Case cases[] = {
        {"partition already mounted there (EBUSY)", nullptr,
         [] { ASSERT_EQ(mount(VARN_BOOT_DEVICE, VARN_BOOT_MOUNT_DIR, "ext2", 0, nullptr), 0); },
         {"1", "0"}, nullptr},
        {"ext2 and vfat both refused",
         [](sim::DeviceOptions &o) { o.mount_faults.push_back({VARN_BOOT_DEVICE, 1, 1, EIO}); }, nullptr,
         {"1", "0"}, "failed to mount boot device /dev/varnboot2 /tmp/bootmnt (errno:19)"},
        {"mount point cannot be made", nullptr,
         [] {
             rmdir(VARN_BOOT_MOUNT_DIR);
             FILE *f = std::fopen(VARN_BOOT_MOUNT_DIR, "w");
             ASSERT_NE(f, nullptr);
             std::fclose(f);
         },
         {"1", "0"}, "failed to mkdir."},
        {"install flag refuses the raise",
         [](sim::DeviceOptions &o) { o.Kernel().faults.push_back({simkernel::FaultOp::InstallFlag, "", 1, 1, EIO}); },
         nullptr, {"1 EIO"}, "failed to inc refcnt on /proc/sys/kernel/varn_install_flag"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::DeviceOptions opts = UsbDevice();
        opts.MakeDir(VARN_BOOT_MOUNT_DIR);
        if (c.setup)
            c.setup(opts);
        sim::Device dev(opts);
        auto inside = c.inside;
        const sim::RunResult r = dev.RunFunction([inside] {
            if (inside)
                inside();
            EXPECT_EQ(VARNBootPartitionMount(), -1);
            EXPECT_EQ(SemValue(), 1);
            EXPECT_EQ(InstallCount(), 0);
        });
        EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
        EXPECT_EQ(FlagWrites(dev), c.flag);
        if (c.log) {
            ASSERT_EQ(r.syslog.size(), 1u) << sim::test::Dump(r);
            EXPECT_EQ(r.syslog[0].severity(), LOG_ERR);
            EXPECT_EQ(r.syslog[0].text.rfind("boot/boot_lock(", 0), 0u) << r.syslog[0].text;
            EXPECT_NE(r.syslog[0].text.find(c.log), std::string::npos) << r.syslog[0].text;
        } else {
            EXPECT_TRUE(r.syslog.empty()) << sim::test::Dump(r);
        }
    }
}

TEST_F(BootLock, AFailedReleaseOfTheFlagIsReportedAndTheSemaphoreFreed)
{
    sim::DeviceOptions opts = UsbDevice();
    opts.Kernel().faults.push_back({simkernel::FaultOp::InstallFlag, "", 2, 1, EIO});
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        ASSERT_EQ(VARNBootLockAcquire(), 1);
        EXPECT_EQ(VARNBootLockRelease(), 0);
        EXPECT_EQ(SemValue(), 1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("failed to dec refcnt on /proc/sys/kernel/varn_install_flag"))
        << sim::test::Dump(r);
}

}  // namespace

namespace {

// The EFI partition of the USB boot device holds FAT, which this kernel
// cannot mount: both attempts fail (the second as vfat, ENODEV) and the lock
// is given back.
TEST_F(BootLock, EfiPartitionUsesTheSameLockAndReportsTheVfatAttempt)
{
    sim::Device dev(UsbDevice());
    const sim::RunResult r = dev.RunFunction([] {
        EXPECT_EQ(VARNBootEfiMountSet(1), -1);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(InstallCount(), 0);
        EXPECT_EQ(access(VARN_BOOT_EFI_MOUNT_DIR, F_OK), 0);
        EXPECT_EQ(VARNBootEfiMountSet(0), 0);
        EXPECT_EQ(SemValue(), 1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    ASSERT_EQ(r.syslog.size(), 1u) << sim::test::Dump(r);
    EXPECT_NE(r.syslog[0].text.find("failed to mount boot device /dev/varnboot1 /boot/efi (errno:19)"),
              std::string::npos)
        << r.syslog[0].text;
}

}  // namespace
