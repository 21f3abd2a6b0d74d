// The boot partitions of the USB-boot and eMMC models (loop devices over
// partitioned images, holding the installed boot files and their checksum
// list), the ways they can fail (no room, files that cannot be replaced,
// mounts the kernel refuses) and the device's record of those mounts.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "package/checksum_list.h"
#include "support/device_test.h"
#include "support/host_files.h"

namespace {

class BootPartition : public sim::test::DeviceTest {};

// stat follows symbolic links, so a link to a block device counts too.
bool IsBlockDevice(const char *path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

TEST_F(BootPartition, EachModelHasItsOwn)
{
    struct Case {
        sim::Model model;
        std::vector<const char *> devices;  // block devices that exist
        const char *absent;                 // one that must not
    };
    // The flash model has no boot partition: ModelBootPartition gives nothing, and only the absent
    // device is checked.
    const Case cases[] = {
        {sim::Model::Usb, {"/dev/varnboot", "/dev/varnboot1", "/dev/varnboot2"}, "/dev/sda4"},
        {sim::Model::Emmc, {"/dev/sda", "/dev/sda4"}, "/dev/varnboot2"},
        {sim::Model::Flash, {}, "/dev/varnboot2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(sim::ModelName(c.model));
        sim::DeviceOptions opts;
        opts.model = c.model;
        sim::Device dev(opts);
        const auto part = sim::ModelBootPartition(c.model);
        const auto files = sim::InstalledBootFiles(c.model);
        const auto devices = c.devices;
        const char *absent = c.absent;
        const sim::RunResult r = dev.RunFunction([&] {
            for (const char *d : devices)
                EXPECT_TRUE(IsBlockDevice(d)) << d;
            EXPECT_EQ(access(absent, F_OK), -1) << absent;
            if (!part)
                return;
            // Mounted as the system mounts it: by its own type, read back
            // whole.
            mkdir("/tmp/look", 0755);
            // MS_SILENT is a flag of the kernel mount call that asks it to keep quiet about
            // failures.
            ASSERT_EQ(mount(part->device.c_str(), "/tmp/look", part->type.c_str(), MS_SILENT, nullptr), 0)
                << part->device << ": " << std::strerror(errno);
            for (const auto &[name, content] : files)
                EXPECT_EQ(varn::test::ReadAll("/tmp/look/" + name), content) << name;
            umount("/tmp/look");
        });
        EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
        if (!part)
            continue;
        // Every model here with a boot partition installs four files.
        EXPECT_EQ(files.size(), 4u);
        // The EFI partition of the USB device holds nothing this kernel mounts.
        if (c.model == sim::Model::Usb) {
            // /bin/mount, given no type, must fail on the EFI partition, so a nonzero exit is
            // expected.
            const sim::RunResult efi = dev.Run({"/bin/mount", "/dev/varnboot1", "/tmp"});
            EXPECT_NE(efi.exit_status, 0) << sim::test::Dump(efi);
        }
    }
}

TEST_F(BootPartition, InstalledChecksumListMatchesTheFilesAsTheDevicesCksumSeesThem)
{
    const auto files = sim::InstalledBootFiles(sim::Model::Usb);
    std::istringstream list(files.at("checksum.varn"));
    sim::DeviceOptions opts;
    opts.model = sim::Model::Usb;
    sim::Device dev(opts);
    int lines = 0;
    for (std::string line; std::getline(list, line); ++lines) {
        std::istringstream f(line);
        std::string crc, size, name;
        long long plus = 0, sample = 0;
        // Each line holds five fields: checksum, size, name, the window's end offset and the
        // sample sum.
        ASSERT_TRUE(f >> crc >> size >> name >> plus >> sample) << line;
        const std::string &bytes = files.at(name);
        dev.WriteFile("/tmp/" + name, bytes);
        // The device's own cksum with -o 3 must print the listed checksum and size followed by the
        // path.
        const sim::RunResult r = dev.Run({"/usr/bin/cksum", "-o", "3", "/tmp/" + name});
        EXPECT_EQ(r.stdout_text, crc + " " + size + " /tmp/" + name + "\n");
        // The window lies inside the file and the sample is its bytes' sum.
        const long long at = plus - static_cast<long long>(bytes.size());
        ASSERT_GE(at, 0);
        ASSERT_LE(at + 4, static_cast<long long>(bytes.size()));
        int sum = 0;
        for (long long i = at; i < at + 4; ++i)
            sum += static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
        EXPECT_EQ(sum, sample) << line;
    }
    // The list has exactly three entries.
    EXPECT_EQ(lines, 3);
}

TEST_F(BootPartition, AnEmmcDiskOfTheTestGetsTheBootPartitionBehindItsOwn)
{
    sim::DeviceOptions opts;
    opts.model = sim::Model::Emmc;
    // One partition at sector 2048, 4096 sectors long; the boot partition follows it as sda4 at
    // 2048 + 4096 = 6144.
    opts.AddDisk({"sda", {{2048, 4096, 0x83}}});
    sim::Device dev(opts);
    const sim::RunResult r = dev.Run({"/sbin/sfdisk", "-l", "-uS", "/dev/sda"});
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    EXPECT_NE(r.stdout_text.find("/dev/sda1       2048"), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("/dev/sda4       6144"), std::string::npos) << r.stdout_text;
    const sim::RunResult m = dev.Run({"/bin/sh", "-c", "mkdir /tmp/m && mount /dev/sda4 /tmp/m && ls /tmp/m"});
    EXPECT_NE(m.stdout_text.find("checksum.varn"), std::string::npos) << sim::test::Dump(m);
}

TEST_F(BootPartition, FullAndImmutableRefuseTheWritesTheyShould)
{
    sim::DeviceOptions opts;
    opts.model = sim::Model::Usb;
    // The partition is full, and indexdb.txz cannot be replaced or removed.
    opts.boot.full = true;
    opts.boot.immutable = {"indexdb.txz"};
    opts.Put("/tmp/big", std::string(8192, 'x'));
    sim::Device dev(opts);
    const sim::RunResult r = dev.Run(
        {"/bin/sh", "-c",
         "mkdir /tmp/m && mount -t ext2 /dev/varnboot2 /tmp/m || exit 9\n"
         "cp /tmp/big /tmp/m/hda1.tgz 2>/dev/null; echo copy-bigger=$?\n"
         "cp /tmp/m/checksum.varn /tmp/x && cp -f /tmp/x /tmp/m/checksum.varn; echo copy-same=$?\n"
         "cp -f /tmp/x /tmp/m/indexdb.txz 2>/dev/null; echo replace-immutable=$?\n"
         "rm -f /tmp/m/indexdb.txz 2>/dev/null; echo remove-immutable=$?\n"
         "umount /tmp/m"});
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    // A larger copy fails, rewriting checksum.varn with its own bytes succeeds, and both changes
    // to the immutable file fail.
    EXPECT_EQ(r.stdout_text, "copy-bigger=1\ncopy-same=0\nreplace-immutable=1\nremove-immutable=1\n")
        << sim::test::Dump(r);
}

TEST_F(BootPartition, MountFaultsFailTheChosenCallsOfTheirDeviceInEveryProcess)
{
    sim::DeviceOptions opts;
    opts.model = sim::Model::Emmc;
    opts.mount_faults.push_back({"/dev/sda4", 2, 1, EIO});
    opts.mount_faults.push_back({"/dev/varnboot2", 1, 0, EIO});  // no such device here
    sim::Device dev(opts);
    std::vector<int> status;
    for (int i = 0; i < 3; ++i) {
        // /bin/mount is a process of the command's own: the watch follows it.
        const sim::RunResult r =
            dev.Run({"/bin/sh", "-c", "mkdir -p /tmp/m && mount /dev/sda4 /tmp/m && umount /tmp/m"});
        status.push_back(r.exit_status);
    }
    // Only the second of the three runs fails to mount; 32 is the status the mount command exits
    // with then.
    EXPECT_EQ(status, (std::vector<int>{0, 32, 0}));
    // A mount of anything else is not counted.
    EXPECT_EQ(dev.Run({"/bin/sh", "-c", "mkdir /tmp/t && mount -t tmpfs none /tmp/t"}).exit_status, 0);
    const auto &calls = dev.MountCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[0].fault);
    EXPECT_TRUE(calls[1].fault);
    EXPECT_EQ(calls[1].err, EIO);
    EXPECT_EQ(calls[1].target, "/tmp/m");
    // The call is recorded as ext4 even though the command gave no -t.
    EXPECT_EQ(calls[1].type, "ext4");
    EXPECT_FALSE(calls[2].fault);
    // The fault for /dev/varnboot2 never fires on this eMMC model, so it is reported as unfired.
    const auto unfired = dev.UnfiredMountFaults();
    ASSERT_EQ(unfired.size(), 1u);
    EXPECT_EQ(unfired[0].source, "/dev/varnboot2");
    // The simulator's own look at a partition is not watched.
    sim::RunOptions quiet;
    // With mount_faults off this run is not watched, so its mount of sda4 is neither failed nor
    // counted.
    quiet.mount_faults = false;
    const sim::RunResult look =
        dev.RunFunction([] { return mount("/dev/sda4", "/tmp/t", "ext4", MS_RDONLY, nullptr); }, quiet);
    EXPECT_TRUE(look.ok()) << sim::test::Dump(look);
    EXPECT_EQ(dev.MountCalls().size(), 3u);
}

}  // namespace
