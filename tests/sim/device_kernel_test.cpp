// The kernel server inside the simulated device: /dev/mtdN, /proc/mtd and
// the kernel settings as programs on the device see them, with the flash
// image and the journal on the host.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "kernel/flash_layout.h"
#include "kernel/journal.h"
#include "support/device_test.h"

namespace {

class DeviceKernel : public sim::test::DeviceTest {};

// Runs the script under sh on the device and returns its stdout in any case; if the run fails, it
// adds a non-fatal failure showing the script and the dump.
std::string Sh(sim::Device &dev, const std::string &script)
{
    sim::RunResult r = dev.Run({"/bin/sh", "-c", script});
    EXPECT_TRUE(r.ok()) << script << "\n" << sim::test::Dump(r);
    return r.stdout_text;
}

TEST_F(DeviceKernel, FlashModelServesItsPartitionsAndSettings)
{
    sim::Device dev;
    // The default model has six partitions, mtd0 to mtd5, so mtd6 must not exist.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(dev.Exists("/dev/mtd" + std::to_string(i))) << i;
    EXPECT_FALSE(dev.Exists("/dev/mtd6"));
    const std::string proc_mtd = Sh(dev, "cat /proc/mtd");
    // The first line of /proc/mtd is the column header.
    EXPECT_EQ(proc_mtd.substr(0, proc_mtd.find('\n')), "dev:    size   erasesize  name");
    // Size and erase size are hexadecimal: the FIS Directory is 0x10000 = 65536 bytes, exactly one
    // erase block.
    EXPECT_NE(proc_mtd.find("mtd5: 00010000 00010000 \"FIS Directory\"\n"), std::string::npos) << proc_mtd;
    // The host's ReadFile and cat on the device must return the same text.
    EXPECT_EQ(dev.ReadFile("/proc/mtd"), proc_mtd);
    EXPECT_EQ(Sh(dev, "cat /proc/sys/kernel/varn_dyn_module"), "0\n");
    // A write from the device must both read back and leave one install_flag entry, with count 1,
    // in the journal.
    Sh(dev, "echo 1 > /proc/sys/kernel/varn_install_flag");
    EXPECT_EQ(Sh(dev, "cat /proc/sys/kernel/varn_install_flag"), "1\n");

    // A backup of a partition with dd on the device holds the flash's bytes.
    Sh(dev, "/bin/dd if=/dev/mtd5 of=/tmp/fis bs=16384 2>/dev/null");
    const auto &layout = dev.options().kernel->layout;
    const simkernel::Partition &fis = *layout.Find("FIS Directory");
    // ReadPartition reads the partition's byte range straight from the flash image on the host,
    // and this is compared byte for byte with dd's copy.
    const std::vector<uint8_t> flash = simkernel::ReadPartition(dev.FlashImagePath(), fis);
    EXPECT_EQ(dev.ReadFile("/tmp/fis"), std::string(flash.begin(), flash.end()));
    simkernel::FisDirectory dir = simkernel::ReadFisDirectory(dev.FlashImagePath(), layout);
    EXPECT_EQ(dir.records.size(), 6u);

    auto journal = dev.KernelJournal();
    ASSERT_EQ(simkernel::Select(journal, "install_flag").size(), 1u);
    EXPECT_EQ(simkernel::Select(journal, "install_flag")[0].Num("count"), 1u);
}

TEST_F(DeviceKernel, UsbBootModelHasTwoPartitions)
{
    sim::DeviceOptions opts;
    opts.model = sim::Model::Usb;
    sim::Device dev(opts);
    EXPECT_TRUE(dev.Exists("/dev/mtd1"));
    EXPECT_FALSE(dev.Exists("/dev/mtd2"));
    // The USB model reads 1 here, while the default model reads 0.
    EXPECT_EQ(dev.ReadFile("/proc/sys/kernel/varn_dyn_module"), "1\n");
    EXPECT_EQ(dev.ReadFile("/proc/mtd"),
              "dev:    size   erasesize  name\n"
              "mtd0: 00040000 00010000 \"RedBoot\"\n"
              "mtd1: 00010000 00010000 \"RedBoot Config\"\n");
}

TEST_F(DeviceKernel, FaultsAndContentsComeFromTheOptions)
{
    sim::DeviceOptions opts;
    // A Write fault with EIO on the partition named "vendor"; the single dd write below is
    // expected to hit it.
    opts.Kernel().faults.push_back({simkernel::FaultOp::Write, "vendor", 1, 1, EIO});
    // The contents are written into the flash image before the device starts, and /dev/mtd3 shows
    // them.
    opts.flash.contents["vendor"] = "old vendor data";
    sim::Device dev(opts);
    EXPECT_EQ(dev.ReadFile("/dev/mtd3").substr(0, 15), "old vendor data");
    // The run's result is ignored; only the journal entry is checked.
    dev.Run({"/bin/sh", "-c", "printf x | /bin/dd of=/dev/mtd3 conv=notrunc 2>/dev/null"});
    auto writes = simkernel::Select(dev.KernelJournal(), "write", "vendor");
    ASSERT_EQ(writes.size(), 1u);
    // The journal marks the injected fault and names its result EIO.
    EXPECT_TRUE(writes[0].fault);
    EXPECT_EQ(writes[0].result(), "EIO");
}

TEST_F(DeviceKernel, FilesOutliveTheRunAndGoWithTheDevice)
{
    struct stat before {};
    std::string image;
    {
        sim::Device dev;
        image = dev.FlashImagePath();
        ASSERT_FALSE(image.empty());
        ASSERT_EQ(stat(image.c_str(), &before), 0);
        EXPECT_EQ(before.st_nlink, 0u);  // no name: nothing to leave behind
        // dd zeroes the first 4096 bytes of mtd4, the RedBoot Config partition checked below.
        Sh(dev, "/bin/dd if=/dev/zero of=/dev/mtd4 bs=4096 count=1 2>/dev/null");
        // After Shutdown the test can still read the image and the journal from the host.
        dev.Shutdown();  // the server is gone; its files are not
        const auto &config = *dev.options().kernel->layout.Find("RedBoot Config");
        EXPECT_EQ(simkernel::ReadImage(image, config.start, 4096), std::vector<uint8_t>(4096, 0));
        EXPECT_EQ(simkernel::Select(dev.KernelJournal(), "write").size(), 1u);
    }
    struct stat after {};
    // Once the device is destroyed, the path either no longer exists or names a different file
    // (another inode), so the image did not survive.
    EXPECT_TRUE(stat(image.c_str(), &after) != 0 || after.st_ino != before.st_ino);
}

TEST_F(DeviceKernel, ATestsOwnImageIsUsedAndKept)
{
    // mkdtemp creates the directory and overwrites the XXXXXX in place.
    char tmpl[] = "/tmp/varn-kernel-own-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    sim::DeviceOptions opts;
    simkernel::KernelConfig &k = opts.Kernel();
    k.image = dir + "/flash.img";
    k.journal = dir + "/journal.jsonl";
    simkernel::FlashImageOptions contents;
    contents.contents["zImage"] = "my kernel";
    // BuildFlashImage returns an empty string on success and error text otherwise.
    ASSERT_EQ(simkernel::BuildFlashImage(k.image, k.layout, contents), "");
    {
        sim::Device dev(opts);
        // The device uses the test's image instead of making its own, so /dev/mtd1 shows the
        // seeded "my kernel".
        EXPECT_EQ(dev.FlashImagePath(), k.image);
        EXPECT_EQ(dev.ReadFile("/dev/mtd1").substr(0, 9), "my kernel");
    }
    // Files the test supplied remain after the device is destroyed; the test removes them itself.
    EXPECT_TRUE(std::filesystem::exists(k.image));
    EXPECT_TRUE(std::filesystem::exists(k.journal));
    std::filesystem::remove_all(dir);
}

TEST_F(DeviceKernel, TheServerCanBeLeftOut)
{
    sim::DeviceOptions opts;
    // Without the server there are no mtd nodes and no /proc/mtd, the image path is empty and the
    // journal is empty, but the setting still reads 0.
    opts.kernel_server = false;
    sim::Device dev(opts);
    EXPECT_FALSE(dev.Exists("/dev/mtd0"));
    EXPECT_FALSE(dev.Exists("/proc/mtd"));
    EXPECT_EQ(dev.ReadFile("/proc/sys/kernel/varn_dyn_module"), "0\n");
    EXPECT_EQ(dev.FlashImagePath(), "");
    EXPECT_TRUE(dev.KernelJournal().empty());
}

TEST_F(DeviceKernel, KeptRootHoldsTheFlashAndJournal)
{
    sim::Device dev;
    char tmpl[] = "/tmp/varn-kernel-keep-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // KeepTo returns the path of the kept root, which then holds a full-size flash image and the
    // journal under .varnsim.
    const std::string kept = dev.KeepTo(std::string(tmpl) + "/root");
    EXPECT_EQ(std::filesystem::file_size(kept + "/.varnsim/flash.img"), simkernel::kDefaultFlashSize);
    EXPECT_TRUE(std::filesystem::exists(kept + "/.varnsim/kernel-journal.jsonl"));
    std::filesystem::remove_all(tmpl);
}

}  // namespace
