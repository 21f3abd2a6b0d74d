// The device's storage: disks with real partition tables read through the
// device's sfdisk, block devices of a chosen size, file systems written on
// them, and volumes with exact free space.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "support/device_test.h"

namespace {

// The fixture's SetUp skips every test of this suite when devices cannot be built here.
class DeviceStorage : public sim::test::DeviceTest {};

// A file that cannot be opened gives an empty string rather than an error, so a missing file shows
// up as a size or content mismatch.
std::string Slurp(const char *path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The size in bytes that the kernel reports for a block device; a failed open or ioctl gives 0, so
// a missing device never matches an expected size.
std::uint64_t BlockDeviceBytes(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
        bytes = 0;
    close(fd);
    return bytes;
}

// The cast makes the product 64-bit before the division, so a large volume does not overflow; for
// example f_bsize 4096 and f_bavail 150000 give 600000 KiB.
std::uint64_t AvailKib(const char *path)
{
    struct statfs st {};
    if (statfs(path, &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.f_bsize) * st.f_bavail / 1024;
}

TEST_F(DeviceStorage, SfdiskPrintsTheRealPartitionTableInSectors)
{
    sim::DeviceOptions opts;
    // Each partition is {start sector, sector count, type byte}; the all-zero second slot is
    // empty. The listed end is start + count - 1, so sda1 ends at 63 + 530082 - 1 = 530144, and
    // sda3 ends at 1333332 + 200000 - 1 = 1533331.
    opts.AddDisk({"sda", {{63, 530082, 0x83}, {0, 0, 0}, {1333332, 200000, 0xfd}}});
    sim::Device dev(opts);

    const sim::RunResult one = dev.Run({"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"});
    EXPECT_EQ(one.exit_status, 0) << sim::test::Dump(one);
    EXPECT_EQ(one.stdout_text, "/dev/sda1         63    530144     530082  83  Linux\n");

    const sim::RunResult three = dev.Run({"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sda"});
    EXPECT_EQ(three.stdout_text,
              "/dev/sda3    1333332   1533331     200000  fd  Linux raid autodetect\n");

    // An empty slot, as the tool shows one.
    const sim::RunResult two = dev.Run({"/sbin/sfdisk", "-l", "-uS", "-N2", "/dev/sda"});
    EXPECT_EQ(two.stdout_text, "/dev/sda2          0         -          0   0  Empty\n");

    // A disk that is not there.
    const sim::RunResult none = dev.Run({"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sdb"});
    EXPECT_NE(none.exit_status, 0);
    EXPECT_EQ(none.stdout_text, "");

    // Each sfdisk call is journalled as one line of tab-separated arguments, in call order; the
    // failed call on /dev/sdb is recorded too.
    EXPECT_EQ(dev.ReadFile(sim::kSfdiskCallsPath),
              "-l\t-uS\t-N1\t/dev/sda\n-l\t-uS\t-N3\t/dev/sda\n-l\t-uS\t-N2\t/dev/sda\n"
              "-l\t-uS\t-N1\t/dev/sdb\n");
}

TEST_F(DeviceStorage, PartitionsAreBlockDevicesOfTheirSize)
{
    sim::DeviceOptions opts;
    opts.AddDisk({"sda", {{2048, 1000000, 0x83}, {1002048, 4096, 0x82}}, 4000000});
    sim::Device dev(opts);
    // The lambda runs inside the device, so the /dev paths are the device's own; an ASSERT failure
    // there ends only the lambda and is reported in this test.
    const sim::RunResult r = dev.RunFunction([] {
        struct stat st {};
        ASSERT_EQ(stat("/dev/sda1", &st), 0);
        EXPECT_TRUE(S_ISBLK(st.st_mode));
        EXPECT_EQ(BlockDeviceBytes("/dev/sda"), 4000000ull * 512);
        EXPECT_EQ(BlockDeviceBytes("/dev/sda1"), 1000000ull * 512);
        EXPECT_EQ(BlockDeviceBytes("/dev/sda2"), 4096ull * 512);
        EXPECT_NE(access("/dev/sda3", F_OK), 0);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

// The Flash model gets a 4980480-sector /dev/md0. The Usb model instead gets that same count as
// sda1, starting at 2048 and ending at 2048 + 4980480 - 1 = 4982527. With default_system_disk off,
// neither exists.
TEST_F(DeviceStorage, ModelsHaveTheirSystemDisk)
{
    {
        // RAID models: /dev/md0, no /dev/sda.
        sim::DeviceOptions opts;
        opts.model = sim::Model::Flash;
        sim::Device dev(opts);
        const sim::RunResult r = dev.RunFunction([] {
            EXPECT_EQ(BlockDeviceBytes("/dev/md0"), 4980480ull * 512);
            EXPECT_NE(access("/dev/sda", F_OK), 0);
        });
        EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    }
    {
        // Without RAID: /dev/sda with its system partition first.
        sim::DeviceOptions opts;
        opts.model = sim::Model::Usb;
        sim::Device dev(opts);
        const sim::RunResult r = dev.Run({"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"});
        EXPECT_EQ(r.stdout_text, "/dev/sda1       2048   4982527    4980480  fd  Linux raid autodetect\n");
        EXPECT_FALSE(dev.Exists("/dev/md0"));
    }
    {
        sim::DeviceOptions opts;
        opts.default_system_disk = false;
        sim::Device dev(opts);
        EXPECT_FALSE(dev.Exists("/dev/md0"));
        EXPECT_FALSE(dev.Exists("/dev/sda"));
    }
}

TEST_F(DeviceStorage, BlockDeviceOfAChosenSize)
{
    sim::DeviceOptions opts;
    // The size is given in bytes, not sectors: 370000 KiB is 378880000 bytes.
    opts.AddBlockDevice("/dev/md0", 370000ull * 1024);
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] { EXPECT_EQ(BlockDeviceBytes("/dev/md0"), 370000ull * 1024); });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(DeviceStorage, FileSystemOnAPartitionCarriesItsFilesAndMounts)
{
    sim::DeviceOptions opts;
    opts.model = sim::Model::Usb;
    opts.installer = true;
    // The image is written onto the Usb model's system partition; the preset VERSION is copied in
    // and only its buildnumber is overridden, which grep then prints in quoted form.
    sim::FileSystemImage sys{"/dev/sda1"};
    sys.Put("/etc.defaults/VERSION", sim::PresetFile(opts.model, "/etc.defaults/VERSION"))
        .Set("/etc.defaults/VERSION", "buildnumber", "7100");
    opts.PutFileSystem(sys);
    sim::Device dev(opts);
    const sim::RunResult r = dev.Run(
        {"/bin/sh", "-c", "mkdir -p /mnt/sys && mount /dev/sda1 /mnt/sys && "
                          "grep buildnumber /mnt/sys/etc.defaults/VERSION && umount /mnt/sys"});
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    EXPECT_EQ(r.stdout_text, "buildnumber=\"7100\"\n");
}

TEST_F(DeviceStorage, InstallerFindsAnEmptyFileSystemOnTheDefaultSystemDevice)
{
    sim::DeviceOptions opts;
    opts.model = sim::Model::Flash;
    opts.installer = true;
    sim::Device dev(opts);
    // ls -A leaves out . and .., so a freshly made file system lists only lost+found.
    const sim::RunResult r =
        dev.Run({"/bin/sh", "-c", "mkdir -p /mnt/sys && mount /dev/md0 /mnt/sys && ls -A /mnt/sys"});
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    EXPECT_EQ(r.stdout_text, "lost+found\n");
}

TEST_F(DeviceStorage, VolumesWithExactFreeSpaceAndReadOnlyOnes)
{
    sim::DeviceOptions opts;
    sim::Volume tmpfs{"/volume1"};
    tmpfs.size_kib = 700000;
    tmpfs.avail_kib = 600000;
    opts.AddVolume(tmpfs);
    opts.Put("/volume1/upd@te/file", std::string(100000, 'x'));  // counted as used
    sim::Volume ext4{"/volume2", 64};
    ext4.fs = sim::VolumeFs::Ext4;
    ext4.avail_kib = 20000;
    opts.AddVolume(ext4);
    sim::Volume ext2{"/volumeUSB1", 16};
    ext2.fs = sim::VolumeFs::Ext2;
    ext2.read_only = true;
    opts.AddVolume(ext2);
    sim::Volume ro{"/volume3", 8};
    ro.read_only = true;
    opts.AddVolume(ro);
    sim::Device dev(opts);

    const sim::RunResult r = dev.RunFunction([] {
        EXPECT_EQ(AvailKib("/volume1"), 600000u);
        EXPECT_EQ(AvailKib("/volume2"), 20000u);
        EXPECT_EQ(Slurp("/volume1/upd@te/file").size(), 100000u);
        const std::string mounts = Slurp("/proc/mounts");
        EXPECT_NE(mounts.find(" /volume2 ext4 rw"), std::string::npos) << mounts;
        EXPECT_NE(mounts.find(" /volumeUSB1 ext2 ro"), std::string::npos) << mounts;
        EXPECT_NE(mounts.find("tmpfs /volume3 tmpfs ro"), std::string::npos) << mounts;
        // creat returns -1 on the read-only tmpfs volume.
        EXPECT_LT(creat("/volume3/x", 0644), 0);  // read-only
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

}  // namespace
