// The boot-loader update of USB boot-device models, inside a USB-boot device
// whose flash is /dev/mtd0 "RedBoot" and /dev/mtd1 "RedBoot Config". The
// flash image and the kernel server's journal show what was written.
//
// Without "skip_uboot_upd" on the kernel command line the step pauses three
// times for a second (there is no shim in test code to cut that short).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/flash_layout.h"
#include "kernel/journal.h"
#include "support/device_test.h"
#include "updater.h"

namespace {

using simkernel::FaultOp;
using Bytes = std::vector<uint8_t>;

constexpr char kDir[] = "/volume1/upd@te";
constexpr uint32_t kRedBootSize = 256 * 1024;

class UbootUpdate : public sim::test::DeviceTest {
protected:
    void SetUp() override
    {
        sim::test::DeviceTest::SetUp();
        opts_.model = sim::Model::Usb;
        opts_.MakeDir(kDir);
    }

    // A new boot-loader image in the package.
    void PutImage(const Bytes &image)
    {
        opts_.Put(std::string(kDir) + "/RedBoot.msys", std::string(image.begin(), image.end()));
    }

    Bytes RedBoot() { return simkernel::ReadImage(dev_->FlashImagePath(), 0, kRedBootSize); }

    sim::Device &Dev()
    {
        if (!dev_) {
            // The boot-file patch before the step made the backup directory.
            if (backup_dir_)
                opts_.MakeDir("/volume1/varnb@ckup");
            dev_ = std::make_unique<sim::Device>(opts_);
        }
        return *dev_;
    }

    // Runs the step inside the device as the flash stage does: tables of a
    // USB boot-device model, in the updater directory, backing up to the
    // default volume.
    sim::RunResult Step(bool group = false)
    {
        return Dev().RunFunction([group] {
            gblGroupUpdate = group;
            gblSupportEmmcBoot = 0;
            std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume1");
            UPDTInitPatchTables(1);
            std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", kDir);
            if (chdir(kDir) != 0)
                return 99;
            return UpdateUBootWithVarnbootPresent();
        });
    }

    std::vector<simkernel::JournalEntry> Journal(const char *event)
    {
        return simkernel::Select(Dev().KernelJournal(), event, "RedBoot");
    }

    sim::DeviceOptions opts_;
    bool backup_dir_ = true;
    std::unique_ptr<sim::Device> dev_;
};

Bytes NewImage(size_t n = 180000) { return simkernel::Pattern("new boot loader", n); }

Bytes Padded(const Bytes &image)
{
    Bytes b = image;
    b.resize(kRedBootSize, 0xFF);
    return b;
}

TEST_F(UbootUpdate, ChangedImageIsWrittenAndVerified)
{
    PutImage(NewImage());
    const sim::RunResult r = Step();
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    EXPECT_TRUE(RedBoot() == Padded(NewImage()));
    EXPECT_TRUE(r.SyslogContains("(UpdMTDWithSpecifiedPatchInfo) Try to Verify MTD Partition(/dev/mtd0), [0/3]..."))
        << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("UpdMTDWithSpecifiedPatchInfo: Finish updating [RedBoot]")) << sim::test::Dump(r);
    // The backup on the volume was made, and removed again.
    EXPECT_FALSE(r.SyslogContains("Backup Target MTD failed.")) << sim::test::Dump(r);
    EXPECT_FALSE(Dev().Exists("/volume1/varnb@ckup/RedBoot.msys"));
    // Only the boot loader was touched, erased whole.
    const auto erases = Journal("MEMERASE");
    ASSERT_EQ(erases.size(), 1u);
    EXPECT_EQ(erases[0].Num("length"), kRedBootSize);
    for (const auto &e : Dev().KernelJournal())
        EXPECT_NE(e.part(), "RedBoot Config") << e.line;
}

TEST_F(UbootUpdate, UnchangedImageIsSkipped)
{
    // The preset flash holds Pattern("RedBoot", 3/4 of the partition).
    const Bytes same = simkernel::Pattern("RedBoot", kRedBootSize / 4 * 3);
    PutImage(same);
    const sim::RunResult r = Step();
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("Skipping RedBoot.msys due to the checksum matches")) << sim::test::Dump(r);
    EXPECT_TRUE(Journal("MEMERASE").empty());
    EXPECT_TRUE(Journal("MEMUNLOCK").empty());
}

TEST_F(UbootUpdate, FlagOnTheKernelCommandLineSkipsTheUpdate)
{
    opts_.SetProc("cmdline", "console=ttyS0,115200 root=/dev/md0 skip_uboot_upd quiet\n");
    PutImage(NewImage());
    const sim::RunResult r = Step();
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("skip_uboot_upd Flag found, skipping uboot update")) << sim::test::Dump(r);
    EXPECT_TRUE(Journal("MEMERASE").empty());
    EXPECT_TRUE(RedBoot() == Padded(simkernel::Pattern("RedBoot", kRedBootSize / 4 * 3)));
}

TEST_F(UbootUpdate, MissingImageIsSkipped)
{
    const sim::RunResult r = Step();
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("UpdateUBootWithVarnbootPresent(")) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("): file [RedBoot.msys] not included in the patch package, skipping uboot update"))
        << sim::test::Dump(r);
}

TEST_F(UbootUpdate, FailedWriteIsRestoredExactly)
{
    // 180000 bytes are 11 writes of 16 KiB. The first two attempts fail at
    // their first write; the third fails after three writes went through,
    // so the partition holds part of the new image when the backup goes
    // back: over NOR that needs an erase first.
    PutImage(NewImage());
    opts_.Kernel().faults.push_back({FaultOp::Write, "RedBoot", 1, 2, EIO});
    opts_.Kernel().faults.push_back({FaultOp::Write, "RedBoot", 6, 1, EIO});
    const Bytes before = Padded(simkernel::Pattern("RedBoot", kRedBootSize / 4 * 3));
    const sim::RunResult r = Step();
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    EXPECT_TRUE(RedBoot() == before) << "the old boot loader is not back";
    EXPECT_TRUE(r.SyslogContains("(UpdMTDWithSpecifiedPatchInfo) Try to Update [/dev/mtd0] 3 counts failed ..."))
        << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("): fail to patch new binaries, rolling back!!")) << sim::test::Dump(r);
    EXPECT_FALSE(r.SyslogContains("fail to roll back uboot")) << sim::test::Dump(r);
    EXPECT_FALSE(Dev().Exists("/volume1/varnb@ckup/RedBoot.msys"));
    // Three attempts and the copy back each erased the partition.
    EXPECT_EQ(Journal("MEMERASE").size(), 4u);
}

TEST_F(UbootUpdate, CopyBackThatFailsRecords21)
{
    struct Case {
        const char *what;
        std::function<void(sim::DeviceOptions &)> fault;
    };
    const Case cases[] = {
        {"erase before the copy back fails",
         [](sim::DeviceOptions &o) { o.Kernel().faults.push_back({FaultOp::Erase, "RedBoot", 4, 1, EIO}); }},
        // Every read of one byte comes back flipped: the backup holds it
        // flipped, the copy back programs it so and reads it back as it was.
        // Only reading the copy back shows that it is not the backup.
        {"copy back reads back different bytes",
         [](sim::DeviceOptions &o) { o.Kernel().corruptions.push_back({"RedBoot", 1000, 0x01, 0}); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dev_.reset();
        opts_ = {};
        SetUp();
        PutImage(NewImage());
        opts_.Kernel().faults.push_back({FaultOp::Write, "RedBoot", 1, 3, EIO});
        c.fault(opts_);
        const sim::RunResult r = Step();
        EXPECT_EQ(r.exit_status, UPDT_ERR_BOOT_DEVICE) << sim::test::Dump(r);
        EXPECT_TRUE(r.SyslogContains("): fail to roll back uboot")) << sim::test::Dump(r);
        EXPECT_TRUE(r.SyslogContains("failed to Update Uboot in MTD")) << sim::test::Dump(r);
        EXPECT_FALSE(Dev().Exists("/volume1/varnb@ckup/RedBoot.msys"));
    }
}

TEST_F(UbootUpdate, FailedBackupWritesNothing)
{
    PutImage(NewImage());
    backup_dir_ = false;
    const sim::RunResult r = Step();
    EXPECT_EQ(r.exit_status, UPDT_ERR_BOOT_DEVICE) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("): Backup Target MTD failed.")) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("failed to Update Uboot in MTD")) << sim::test::Dump(r);
    EXPECT_TRUE(Journal("MEMERASE").empty());
}

TEST_F(UbootUpdate, GroupUpdateMakesNoBackupAndReportsAFailedWrite)
{
    PutImage(NewImage());
    opts_.MakeDir("/volume1/varnb@ckup/RedBoot.msys");  // a backup would fail
    sim::RunResult r = Step(true);
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    EXPECT_TRUE(RedBoot() == Padded(NewImage()));

    // All attempts failing leave the boot loader half written: 21.
    dev_.reset();
    opts_.Kernel().faults.push_back({FaultOp::Write, "RedBoot", 2, 0, EIO});
    r = Step(true);
    EXPECT_EQ(r.exit_status, UPDT_ERR_BOOT_DEVICE) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("failed to Update Uboot in MTD")) << sim::test::Dump(r);
    EXPECT_EQ(Journal("MEMERASE").size(), 3u) << "no copy back without a backup";
}

TEST_F(UbootUpdate, BootLoaderFoundInProcMtd)
{
    struct Case {
        const char *what;
        const char *text;
        int result;
        uint32_t start, size;
    };
    const Case cases[] = {
        {"third line, after a name with blanks",
         "dev:    size   erasesize  name\n"
         "mtd0: 00020000 00010000 \"RedBoot Config\"\n"
         "mtd1: 00100000 00010000 \"zImage\"\n"
         "mtd2: 00040000 00010000 \"RedBoot\"\n",
         0, 0x120000, 0x40000},
        {"first line", "dev:    size   erasesize  name\nmtd0: 00040000 00010000 \"RedBoot\"\n", 0, 0, 0x40000},
        {"a longer name does not match", "dev:    size   erasesize  name\nmtd0: 00040000 00010000 \"RedBoot2\"\n", -1, 0,
         0},
        {"header only", "dev:    size   erasesize  name\n", -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::DeviceOptions opts;
        opts.model = sim::Model::Usb;
        opts.SetProc("mtd", c.text);
        sim::Device dev(opts);
        const sim::RunResult r = dev.RunFunction([&c] {
            UPDT_PATCH_INFO e = UPDT_UBOOT_PATCH_TEMPLATE;
            EXPECT_EQ(FillupPatchInfoWithSpecifiedMTD(&e), c.result);
            EXPECT_EQ(e.start, c.start);
            EXPECT_EQ(e.size, c.size);
            EXPECT_EQ(e.fneedupdate, c.result == 0 ? 1 : 0);
        });
        EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
        EXPECT_EQ(r.SyslogContains("FillupPatchInfoWithSpecifiedMTD(") &&
                      r.SyslogContains("): RedBoot not found in system MTD devices."),
                  c.result != 0)
            << sim::test::Dump(r);
    }
}

}  // namespace
