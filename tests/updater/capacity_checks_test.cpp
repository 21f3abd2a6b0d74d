// The system-partition tests against real disks of the simulated device
// (partition tables read through the device's sfdisk, the RAID device's
// size through BLKGETSIZE64), and mounting the system partition at /tmpRoot.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/device_test.h"
#include "updater.h"

namespace {

class SysPartition : public sim::test::DeviceTest {};

// One case for RunSizeRows. The partitions read as start sector, sector count and type: the 0xfd
// entry's 1000000 sectors appear below as 500000 KiB. expected is the exit status of
// UPDTIsSysPartitionSufficient: 1 when there is room, 0 when there is none.
struct SizeRow {
    const char *name;
    std::vector<sim::DiskPartition> partitions;  // of /dev/sda
    std::int64_t extract;                        // KiB
    int expected;
    const char *log;  // logged when not null
};

// Each row gets a fresh USB-model device, so no partition table carries over between rows. The
// extract size is captured by value because the lambda runs in the device's forked copy. The
// function's return value comes back as r.exit_status.
void RunSizeRows(const std::vector<SizeRow> &rows)
{
    for (const SizeRow &row : rows) {
        sim::DeviceOptions opts;
        opts.model = sim::Model::Usb;  // no RAID: partition 1 of /dev/sda counts
        opts.AddDisk({"sda", row.partitions});
        sim::Device dev(opts);
        const std::int64_t extract = row.extract;
        const sim::RunResult r = dev.RunFunction([extract] { return UPDTIsSysPartitionSufficient(extract); });
        EXPECT_EQ(r.exit_status, row.expected) << row.name << sim::test::Dump(r);
        // A null log skips the syslog check, so rows that fit need no message.
        if (row.log) {
            EXPECT_TRUE(r.SyslogContains(row.log)) << row.name << sim::test::Dump(r);
        }
    }
}

// The 1000000 sectors of 512 bytes give 500000 KiB. Rows 489760 and 489761 log a need of 500000
// and 500001, so the need is the extract size plus 10240 KiB. INT64_MAX still expects no room
// rather than a wrapped sum that fits.
TEST_F(SysPartition, FirstPartitionOfTheDisk)
{
    const std::vector<sim::DiskPartition> plain = {{2048, 1000000, 0xfd}};
    RunSizeRows({
        {"fits", plain, 489760, 1, nullptr},
        {"one KiB short", plain, 489761, 0, "System Partition is not sufficient. (500000 < 500001)"},
        // Partition 3 is asked first; an empty slot starts at sector 0.
        {"no partition 3", plain, 0, 1, "System Partition is not resizeable. (0)"},
        {"negative size", plain, -20000, 1, nullptr},
        {"size beyond any disk", plain, INT64_MAX, 0, "System Partition is not sufficient."},
    });
}

// All four layouts use the need of extract + 10240 KiB from the first test. The resized 361431 KiB
// (351191 + 10240) is expected only in these rows: partition 1 has 530082 or 273042 sectors, and
// partition 3 starts at 1333332 or 2000000. One sector earlier (1333331) or one more sector
// (530083) falls back to partition 1's own size, 530082 / 2 = 265041 KiB. That is why 254801 still
// fits.
TEST_F(SysPartition, ResizableLayoutCountsItsResizedSize)
{
    const std::vector<sim::DiskPartition> resizable = {{63, 530082, 0x83}, {530145, 100000, 0x82},
                                                       {1333332, 200000, 0xfd}};
    const std::vector<sim::DiskPartition> small = {{63, 273042, 0x83}, {0, 0, 0}, {2000000, 1000, 0xfd}};
    const std::vector<sim::DiskPartition> start_too_low = {{63, 530082, 0x83}, {530145, 100000, 0x82},
                                                           {1333331, 200000, 0xfd}};
    // 530083 sectors is 265041.5 KiB, and the log expects the truncated 265041.
    const std::vector<sim::DiskPartition> other_count = {{63, 530083, 0x83}, {0, 0, 0}, {1333332, 2000, 0xfd}};
    RunSizeRows({
        // 361431 KiB, not the 265041 of partition 1 itself.
        {"resizable fits", resizable, 351191, 1, nullptr},
        {"resizable short", resizable, 351192, 0, "System Partition is not sufficient. (361431 < 361432)"},
        {"273042 sectors", small, 351191, 1, nullptr},
        {"partition 3 at 1333331", start_too_low, 254801, 1, "System Partition is not resizeable. (1333331)"},
        {"partition 3 at 1333331, short", start_too_low, 254802, 0,
         "System Partition is not sufficient. (265041 < 265042)"},
        {"other count", other_count, 254801, 1, nullptr},
        {"other count, short", other_count, 254802, 0, "(265041 < 265042)"},
    });
}

// Without the default system disk the table of /dev/sda1 cannot be read. Even an extract size of 0
// then expects no room.
TEST_F(SysPartition, NoDiskIsNoRoom)
{
    sim::DeviceOptions opts;
    opts.model = sim::Model::Usb;
    opts.default_system_disk = false;
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] { return UPDTIsSysPartitionSufficient(0); });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.SyslogContains("RCPartitionConfigs(/dev/sda1) failed")) << sim::test::Dump(r);
}

// On the Flash model the size comes from /dev/md0's 500000 KiB, which gives the same 489760/489761
// edge as the USB disk. A disk is still added, so that reading it would leave a file at
// kSfdiskCallsPath.
TEST_F(SysPartition, RaidDeviceSizeCountsAndTheDiskIsNotAsked)
{
    for (const auto &[extract, expected] : std::vector<std::pair<std::int64_t, int>>{{489760, 1}, {489761, 0}}) {
        sim::DeviceOptions opts;
        opts.model = sim::Model::Flash;
        opts.AddBlockDevice("/dev/md0", 500000ull * 1024);
        opts.AddDisk({"sda", {{63, 530082, 0x83}, {0, 0, 0}, {1333332, 2000, 0xfd}}});
        sim::Device dev(opts);
        const sim::RunResult r = dev.RunFunction([extract] { return UPDTIsSysPartitionSufficient(extract); });
        EXPECT_EQ(r.exit_status, expected) << extract << sim::test::Dump(r);
        EXPECT_FALSE(dev.TryReadFile(sim::kSfdiskCallsPath).has_value());
        if (!expected) {
            EXPECT_TRUE(r.SyslogContains("System Partition is not sufficient. (500000 < 500001)"));
        }
    }
}

// Two ways /dev/md0 cannot be measured: it is missing, so the open fails, or it is a regular file,
// so BLKGETSIZE64 fails. Both expect 0 (no room).
TEST_F(SysPartition, RaidDeviceThatCannotBeMeasured)
{
    {
        sim::DeviceOptions opts;
        opts.model = sim::Model::Flash;
        opts.default_system_disk = false;
        sim::Device dev(opts);
        const sim::RunResult r = dev.RunFunction([] { return UPDTIsSysPartitionSufficient(0); });
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(r.SyslogContains("Failed to open [/dev/md0]")) << sim::test::Dump(r);
    }
    {
        sim::DeviceOptions opts;
        opts.model = sim::Model::Flash;
        opts.default_system_disk = false;
        opts.Put("/dev/md0", "not a block device");
        sim::Device dev(opts);
        const sim::RunResult r = dev.RunFunction([] { return UPDTIsSysPartitionSufficient(0); });
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(r.SyslogContains("Failed to ioctl get size [BLKGETSIZE64]")) << sim::test::Dump(r);
    }
}

// One 0xfd partition on /dev/sda. When formatted, it holds /marker, so a mount that worked shows
// as /tmpRoot/marker.
class RootPartition : public sim::test::DeviceTest {
protected:
    static sim::DeviceOptions WithSystemPartition(bool formatted)
    {
        sim::DeviceOptions opts;
        opts.model = sim::Model::Usb;
        opts.AddDisk({"sda", {{2048, 1000000, 0xfd}}});
        if (formatted) {
            sim::FileSystemImage fs{"/dev/sda1"};
            fs.Put("/marker", "system partition\n");
            opts.PutFileSystem(fs);
        }
        return opts;
    }

    // The spaces around dir match only the mount-point field of /proc/mounts, so /tmpRoot does not
    // count /tmpRoot/sub.
    static int MountLines(sim::Device &dev, const std::string &dir)
    {
        const sim::RunResult r = dev.Run({"/bin/sh", "-c", "grep -c ' " + dir + " ' /proc/mounts"});
        // grep -c prints 0 itself when nothing matches. Empty output is read as 0 so std::stoi
        // does not throw.
        return std::stoi(r.stdout_text.empty() ? "0" : r.stdout_text);
    }
};

// The second call finds /dev/sda1 already at /tmpRoot and returns 0 without stacking a second
// mount.
TEST_F(RootPartition, MountsOnceAndKnowsWhenItAlreadyIs)
{
    sim::Device dev(WithSystemPartition(true));
    sim::RunResult r = dev.RunFunction([] { return UPDTMountRootPartition("/dev/sda1"); });
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    EXPECT_EQ(dev.ReadFile("/tmpRoot/marker"), "system partition\n");
    EXPECT_EQ(MountLines(dev, "/tmpRoot"), 1);

    r = dev.RunFunction([] { return UPDTMountRootPartition("/dev/sda1"); });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.SyslogContains("already mounted. dev=/dev/sda1, path=/tmpRoot")) << sim::test::Dump(r);
    EXPECT_EQ(MountLines(dev, "/tmpRoot"), 1);  // no second mount over it

    // A running system unmounts recursively.
    r = dev.RunFunction([] { gblNetworkInstall = 0; return UPDTUmountPath("/tmpRoot"); });
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    EXPECT_EQ(MountLines(dev, "/tmpRoot"), 0);
}

// A different filesystem on /tmpRoot does not count as the partition being mounted. The partition
// goes on top, giving two lines and the marker from the top mount.
TEST_F(RootPartition, AnotherDeviceThereIsMountedOver)
{
    sim::Device dev(WithSystemPartition(true));
    ASSERT_TRUE(dev.Run({"/bin/sh", "-c", "mkdir /tmpRoot && mount -t tmpfs other /tmpRoot"}).ok());
    const sim::RunResult r = dev.RunFunction([] { return UPDTMountRootPartition("/dev/sda1"); });
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    EXPECT_EQ(dev.ReadFile("/tmpRoot/marker"), "system partition\n");
    EXPECT_EQ(MountLines(dev, "/tmpRoot"), 2);
}

// Each failure returns the status of the step that failed. The step is mount(8) here, and making
// the directory below, where a regular file already holds the name.
TEST_F(RootPartition, FailuresReturnTheCommandsStatus)
{
    {
        // Nothing mountable on the partition: mount(8) says 32.
        sim::Device dev(WithSystemPartition(false));
        const sim::RunResult r = dev.RunFunction([] { return UPDTMountRootPartition("/dev/sda1"); });
        EXPECT_EQ(r.exit_status, 32) << sim::test::Dump(r);
        EXPECT_TRUE(r.SyslogContains("mount root partition failed. devPath=/dev/sda1, path=/tmpRoot"));
    }
    {
        sim::DeviceOptions opts = WithSystemPartition(true);
        opts.Put("/tmpRoot", "a file where the directory should be");
        sim::Device dev(opts);
        const sim::RunResult r = dev.RunFunction([] { return UPDTMountRootPartition("/dev/sda1"); });
        EXPECT_EQ(r.exit_status, 1) << sim::test::Dump(r);
        EXPECT_TRUE(r.SyslogContains("fail to make directory :/tmpRoot"));
    }
}

// gblNetworkInstall = 1 selects the installer's unmount. /tmpRoot fails while /tmpRoot/sub is
// mounted and succeeds once the inner mount is gone.
TEST_F(RootPartition, InstallerUnmountsForcedNotRecursively)
{
    sim::Device dev(WithSystemPartition(true));
    ASSERT_TRUE(dev.Run({"/bin/sh", "-c",
                         "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && mkdir -p /tmpRoot/sub && "
                         "mount -t tmpfs inner /tmpRoot/sub"})
                    .ok());
    // umount -f leaves a mount with a mount below it alone (busy).
    sim::RunResult r = dev.RunFunction([] { gblNetworkInstall = 1; return UPDTUmountPath("/tmpRoot"); });
    EXPECT_NE(r.exit_status, 0);
    EXPECT_EQ(MountLines(dev, "/tmpRoot"), 1);
    r = dev.RunFunction([] { gblNetworkInstall = 1; return UPDTUmountPath("/tmpRoot/sub"); });
    EXPECT_EQ(r.exit_status, 0);
    r = dev.RunFunction([] { gblNetworkInstall = 1; return UPDTUmountPath("/tmpRoot"); });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(MountLines(dev, "/tmpRoot"), 0);
    // Nothing mounted: umount's own failure status.
    r = dev.RunFunction([] { gblNetworkInstall = 0; return UPDTUmountPath("/tmpRoot"); });
    EXPECT_NE(r.exit_status, 0);
}

// Shell characters in a path must not run as commands: neither touch file may exist afterwards.
// Null paths return a non-zero status instead of running anything.
TEST_F(RootPartition, PathsNeverBecomeCommands)
{
    sim::Device dev(WithSystemPartition(true));
    const sim::RunResult r = dev.RunFunction([] {
        EXPECT_NE(UPDTUmountPath("/tmpRoot; touch /tmp/umount-ran #"), 0);
        EXPECT_NE(UPDTMountRootPartition("/dev/sda1 /tmp; touch /tmp/mount-ran; '"), 0);
        EXPECT_NE(UPDTUmountPath(nullptr), 0);
        EXPECT_NE(UPDTMountRootPartition(nullptr), 0);
        // A path too long for the command line is refused, not cut.
        EXPECT_EQ(UPDTUmountPath(("/tmpRoot/" + std::string(1100, 'a')).c_str()), 255);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_FALSE(dev.Exists("/tmp/umount-ran"));
    EXPECT_FALSE(dev.Exists("/tmp/mount-ran"));
}

}  // namespace
