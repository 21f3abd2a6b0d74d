// The simulated device's kernel server: MTD devices with NOR semantics, the
// device's own requests, /proc/mtd, the kernel settings, fault plans and the
// journal, exercised with real system calls on the mounted file system.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "flash_faults.h"
#include "flash_layout.h"
#include "kernel_config.h"
#include "kernel_server.h"
#include "sim/kernel_fixture.h"

using simkernel::FaultOp;
using simkernel::FlashModel;

namespace {

// Erase block of every partition here; /proc/mtd reports it as 00010000, so RedBoot's 0x40000
// bytes are four blocks and RedBoot Config's 0x10000 bytes are one.
constexpr uint32_t kEb = simkernel::kDefaultEraseSize;

// Start and size of a partition in bytes, passed by pointer to kIocModifyPartSize; the resize test
// shows both must be block aligned, non-empty and inside the flash.
struct PartSize {
    uint32_t start;
    uint32_t size;
};

// A directory record as kIocModifyFisEntry takes it: a 16-byte name, which must hold a NUL and
// must equal a record's whole name, then the record's new start, size and data length.
struct FisEntry {
    char name[16];
    uint32_t start;
    uint32_t size;
    uint32_t datalen;
};
// 16 name bytes plus three 4-byte fields, with no padding between them, so the server reads the
// fields at the offsets filled in here.
static_assert(sizeof(FisEntry) == 28);

// One open device, closed at the end of the scope.
class DevFile {
public:
    // If open fails, fd_ is negative: the destructor closes nothing and every request on it fails
    // with EBADF, so tests that need the open check fd() first.
    explicit DevFile(const std::string &path, int flags = O_RDWR) : fd_(open(path.c_str(), flags | O_CLOEXEC)) {}
    ~DevFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int fd() const { return fd_; }
    // errno of the request, 0 on success.
    int Ioctl(unsigned long request, void *arg) const { return ioctl(fd_, request, arg) < 0 ? errno : 0; }
    // Erases length bytes from start, both relative to this device's window; the result is
    // MEMERASE's errno, or 0.
    int Erase(uint32_t start, uint32_t length) const
    {
        erase_info_user e{start, length};
        return Ioctl(MEMERASE, &e);
    }
    // Bytes written, or -errno.
    ssize_t WriteAt(const std::string &data, off_t off) const
    {
        // A short count is returned as it is, so a caller sees the server cutting a write at the
        // window's end or a short-write fault.
        ssize_t n = pwrite(fd_, data.data(), data.size(), off);
        return n < 0 ? -errno : n;
    }
    // At most len bytes from off; a failed read and a read at or past the window's end both come
    // back empty, so tests that need the errno call pread themselves.
    std::string ReadAt(size_t len, off_t off) const
    {
        std::string out(len, '\0');
        ssize_t n = pread(fd_, out.data(), len, off);
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return out;
    }

private:
    int fd_;
};

// Turns the bytes from simkernel::ReadImage into a string that compares directly with what a
// device read returns.
std::string Bytes(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

}  // namespace

class KernelServerTest : public KernelFixture {
protected:
    // Reads the backing image file, not a mounted device, so it shows what is stored on the flash
    // rather than what a read returns; the corruption test relies on that difference.
    std::string Image(uint64_t off, uint64_t len) const { return Bytes(simkernel::ReadImage(cfg_.image, off, len)); }
};

TEST_F(KernelServerTest, ServesTheFlashModelsPartitionsAndSettings)
{
    // Sizes and erase sizes are printed in hex: zImage's 00300000 is 48 blocks of 00010000.
    StartKernel();
    EXPECT_EQ(ReadText(mnt_ + "/proc/mtd"),
              "dev:    size   erasesize  name\n"
              "mtd0: 00040000 00010000 \"RedBoot\"\n"
              "mtd1: 00300000 00010000 \"zImage\"\n"
              "mtd2: 00c00000 00010000 \"rd.gz\"\n"
              "mtd3: 000a0000 00010000 \"vendor\"\n"
              "mtd4: 00010000 00010000 \"RedBoot Config\"\n"
              "mtd5: 00010000 00010000 \"FIS Directory\"\n");
    // With the default model both settings start at zero, each read back as the number and a
    // newline.
    EXPECT_EQ(ReadText(server_->DynModulePath()), "0\n");
    EXPECT_EQ(ReadText(server_->InstallFlagPath()), "0\n");

    for (int i = 0; i < 6; ++i) {
        mtd_info_user info{};
        ASSERT_EQ(Ioctl(Dev(i), MEMGETINFO, &info), 0) << i;
        EXPECT_EQ(info.type, MTD_NORFLASH);
        EXPECT_EQ(info.size, cfg_.layout.parts[i].size);
        EXPECT_EQ(info.erasesize, kEb);
        // A write size of 1 means any single byte can be programmed, as on NOR flash.
        EXPECT_EQ(info.writesize, 1u);
        // A device reads as its window on the flash.
        const auto &p = cfg_.layout.parts[i];
        EXPECT_EQ(ReadText(Dev(i)), Image(p.start, p.size)) << i;
    }
    // The default model has exactly six partitions, so there is no mtd6 node.
    EXPECT_FALSE(std::filesystem::exists(Dev(6)));

    // The image holds RedBoot's directory: every partition, its own record
    // included, then an erased record.
    simkernel::FisDirectory fis = simkernel::ReadFisDirectory(cfg_.image, cfg_.layout);
    EXPECT_TRUE(fis.terminated);
    ASSERT_EQ(fis.records.size(), 6u);
    const char *names[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(fis.records[i].name, names[i]);
        EXPECT_EQ(fis.records[i].start, cfg_.layout.parts[i].start);
        EXPECT_EQ(fis.records[i].size, cfg_.layout.parts[i].size);
        EXPECT_EQ(fis.records[i].data_length, cfg_.layout.parts[i].data_length);
    }
    // The directory's partition is the last one and ends exactly at the end of the flash.
    EXPECT_EQ(cfg_.layout.parts[5].start + cfg_.layout.parts[5].size, cfg_.layout.flash_size);
}

TEST_F(KernelServerTest, UsbBootModelHasBootLoaderAndItsConfigOnly)
{
    // The model is chosen before StartKernel and keeps the fixture's image and journal paths.
    cfg_ = simkernel::KernelConfig::ForModel(FlashModel::UsbBoot, cfg_.image, cfg_.journal);
    StartKernel();
    EXPECT_EQ(ReadText(mnt_ + "/proc/mtd"),
              "dev:    size   erasesize  name\n"
              "mtd0: 00040000 00010000 \"RedBoot\"\n"
              "mtd1: 00010000 00010000 \"RedBoot Config\"\n");
    EXPECT_TRUE(std::filesystem::exists(Dev(1)));
    EXPECT_FALSE(std::filesystem::exists(Dev(2)));
    // This model starts with dyn_module at 1, where the default model starts at 0.
    EXPECT_EQ(ReadText(server_->DynModulePath()), "1\n");
    std::vector<std::string> names;
    // Listing /dev shows that the mount holds only this model's flash devices and the board
    // controller's node.
    for (const auto &entry : std::filesystem::directory_iterator(mnt_ + "/dev"))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // Two flash partitions, beside the board controller's node.
    EXPECT_EQ(names, (std::vector<std::string>{"mtd0", "mtd1", "varnbios"}));
}

TEST_F(KernelServerTest, WritesOnlyClearBitsUntilErased)
{
    StartKernel();
    DevFile dev(Dev(1));
    ASSERT_GE(dev.fd(), 0);
    // Erasing sets the block to 0xFF; after that a write can only clear bits, and each byte
    // becomes the old byte AND the new one.
    ASSERT_EQ(dev.Erase(0, kEb), 0);
    EXPECT_EQ(dev.ReadAt(4, 0), std::string(4, '\xFF'));
    ASSERT_EQ(dev.WriteAt("\xF0\xF0\x0F\xAA", 0), 4);
    ASSERT_EQ(dev.WriteAt("\x0F\xFF\x0F\x55", 0), 4);
    // Worked: 0xF0&0x0F=0x00, 0xF0&0xFF=0xF0, 0x0F&0x0F=0x0F, 0xAA&0x55=0x00.
    EXPECT_EQ(dev.ReadAt(4, 0), std::string("\x00\xF0\x0F\x00", 4));
    // The bytes are on the flash image itself, at the window's place.
    EXPECT_EQ(Image(cfg_.layout.parts[1].start, 4), std::string("\x00\xF0\x0F\x00", 4));
    ASSERT_EQ(dev.Erase(0, kEb), 0);
    // The erase writes 0xFF over the whole block in the image, not just over the four bytes
    // written.
    EXPECT_EQ(Image(cfg_.layout.parts[1].start, kEb), std::string(kEb, '\xFF'));
}

TEST_F(KernelServerTest, EraseAndLockCheckBoundsAndAlignmentAsTheKernel)
{
    StartKernel();
    const uint32_t size = cfg_.layout.parts[0].size;  // RedBoot, 4 blocks
    // Each range goes to erase, lock and unlock alike, and all three must give the same errno.
    struct Case {
        uint32_t start;
        uint32_t length;
        int err;
    } cases[] = {
        {0, kEb, 0},
        {0, size, 0},
        {size - kEb, kEb, 0},
        {0, 0, 0},                  // nothing to do
        {kEb / 2, kEb, EINVAL},     // start not on a block
        {0, kEb / 2, EINVAL},       // end not on a block
        {size - kEb, 2 * kEb, EINVAL},
        {size, 0, EINVAL},          // start at the end
        {size, kEb, EINVAL},
        {kEb, 0xFFFFFFFFu - kEb + 1, EINVAL},  // start + length wraps
        {0, size + kEb, EINVAL},
    };
    // In the wrap case kEb + (0xFFFFFFFF - kEb + 1) is 2^32, which is 0 in 32 bits, so the end
    // would come before the start.
    DevFile dev(Dev(0));
    for (const Case &c : cases) {
        erase_info_user r{c.start, c.length};
        EXPECT_EQ(dev.Ioctl(MEMERASE, &r), c.err) << "erase " << c.start << "+" << c.length;
        EXPECT_EQ(dev.Ioctl(MEMLOCK, &r), c.err) << "lock " << c.start << "+" << c.length;
        EXPECT_EQ(dev.Ioctl(MEMUNLOCK, &r), c.err) << "unlock " << c.start << "+" << c.length;
    }
    // Every erase is journaled, refused ones included, one event per case in table order; [4] is
    // the half-block start and [1] the whole-partition erase.
    auto erases = Events("MEMERASE", "RedBoot");
    ASSERT_EQ(erases.size(), std::size(cases));
    EXPECT_EQ(erases[4].result(), "EINVAL");
    EXPECT_EQ(erases[4].Num("start"), kEb / 2);
    EXPECT_EQ(erases[1].Num("length"), size);
}

TEST_F(KernelServerTest, LockedBlocksRefuseWritesAndErases)
{
    StartKernel();
    const uint32_t zstart = cfg_.layout.parts[1].start;
    DevFile dev(Dev(1));
    // Both blocks are erased first so that the accepted writes later land on 0xFF, and the lock
    // then covers only the second block.
    ASSERT_EQ(dev.Erase(0, 2 * kEb), 0);
    erase_info_user second{kEb, kEb};
    ASSERT_EQ(dev.Ioctl(MEMLOCK, &second), 0);

    EXPECT_EQ(dev.WriteAt("abc", kEb + 10), -EROFS);
    EXPECT_EQ(dev.WriteAt("abc", kEb - 1), -EROFS);  // runs into the locked block
    EXPECT_EQ(dev.WriteAt("abc", 0), 3);
    // The erase reaches into the locked block, so it is refused as a whole; the first block is not
    // erased up to the lock either.
    EXPECT_EQ(dev.Erase(0, 2 * kEb), EROFS);
    EXPECT_EQ(Image(zstart, 3), "abc");  // the refused erase changed nothing
    EXPECT_EQ(Image(zstart + kEb + 10, 3), std::string(3, '\xFF'));

    ASSERT_EQ(dev.Ioctl(MEMUNLOCK, &second), 0);
    EXPECT_EQ(dev.WriteAt("abc", kEb + 10), 3);
    EXPECT_EQ(dev.Erase(0, 2 * kEb), 0);

    // write events [0] and [1] are the refused writes at kEb+10 and kEb-1; MEMERASE event [1] is
    // the refused erase, after the first erase at [0].
    auto writes = Events("write", "zImage");
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[0].result(), "EROFS");
    EXPECT_EQ(writes[0].Num("offset"), kEb + 10);
    EXPECT_EQ(writes[1].result(), "EROFS");
    EXPECT_EQ(Events("MEMERASE", "zImage")[1].result(), "EROFS");
}

TEST_F(KernelServerTest, WriteAndReadStopAtTheWindowsEnd)
{
    StartKernel();
    // RedBoot Config is one block, and FIS Directory begins right after it.
    const uint32_t size = cfg_.layout.parts[4].size;
    {
        DevFile dev(Dev(4));
        ASSERT_EQ(dev.Erase(0, size), 0);
        EXPECT_EQ(dev.WriteAt("x", size), -ENOSPC);
        EXPECT_EQ(dev.WriteAt("x", size + 100), -ENOSPC);
        // Worked: 10 bytes at size-4 leave 4 bytes inside the window, so 4 are written and the
        // other 6 are dropped without an error.
        EXPECT_EQ(dev.WriteAt("0123456789", size - 4), 4);  // cut at the end
        EXPECT_EQ(dev.ReadAt(10, size - 4), "0123");
        EXPECT_EQ(dev.ReadAt(10, size), "");
        EXPECT_EQ(dev.ReadAt(10, size + 4096), "");
    }
    // A run of writes is journaled when the device is closed.
    // The next partition's bytes are untouched.
    const auto &fis = cfg_.layout.parts[5];
    // FIS Directory still begins with its first record's name, RedBoot, so the cut write did not
    // run past the window.
    EXPECT_EQ(Image(fis.start, 7), std::string("RedBoot"));
    // Three events: the two ENOSPC writes and the cut write of length 4.
    auto writes = Events("write", "RedBoot Config");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].result(), "ENOSPC");
    EXPECT_EQ(writes[2].result(), "ok");
    EXPECT_EQ(writes[2].Num("length"), 4u);
}

// Opening with O_TRUNC is harmless on a device; cutting its length is
// refused as for every character device.
TEST_F(KernelServerTest, OpeningWithTruncationTruncatesNothingAndTruncationIsRefused)
{
    StartKernel();
    const auto &p = cfg_.layout.parts[3];
    // The partition's bytes are kept from the image to show, after both refusals, that nothing
    // changed.
    const std::string before = Image(p.start, p.size);
    {
        DevFile dev(Dev(3), O_WRONLY | O_TRUNC);
        ASSERT_GE(dev.fd(), 0);
        // ftruncate on the descriptor and truncate on the path both give EINVAL, and stat still
        // reports the partition's size.
        EXPECT_EQ(ftruncate(dev.fd(), 0), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(truncate(Dev(3).c_str(), 0), -1);
    EXPECT_EQ(errno, EINVAL);
    struct stat st {};
    ASSERT_EQ(stat(Dev(3).c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), p.size);
    EXPECT_EQ(ReadText(Dev(3)), before);
}

// The MTD driver lets a descriptor opened read-only ask for the device's
// geometry and nothing else; a write-only one may change the flash.
TEST_F(KernelServerTest, ReadOnlyDescriptorCannotChangeTheFlash)
{
    StartKernel();
    const auto &fis = cfg_.layout.parts[5];
    // The whole flash is kept so that any change from a refused read-only request is caught, not
    // only a change to this partition.
    const std::string before = Image(0, cfg_.layout.flash_size);
    erase_info_user block{0, kEb};
    PartSize same{fis.start, fis.size};
    FisEntry entry{"zImage", cfg_.layout.parts[1].start, cfg_.layout.parts[1].size, 1};
    mtd_info_user info{};
    uint32_t word = 0;
    struct Case {
        const char *what;
        unsigned long request;
        void *arg;
        int read_only;  // errno on O_RDONLY
        int write_only; // errno on O_WRONLY
    };
    // The FIS rewrite comes before the erase, so the write-only pass rewrites an intact directory;
    // the resize passes the partition's own start and size; an unknown request gets EPERM on a
    // read-only descriptor rather than ENOTTY.
    const Case cases[] = {
        {"MEMGETINFO", MEMGETINFO, &info, 0, 0},
        {"FIS rewrite", simkernel::kIocModifyFisEntry, &entry, EPERM, 0},
        {"resize", simkernel::kIocModifyPartSize, &same, EPERM, 0},
        {"MEMLOCK", MEMLOCK, &block, EPERM, 0},
        {"MEMUNLOCK", MEMUNLOCK, &block, EPERM, 0},
        {"MEMERASE", MEMERASE, &block, EPERM, 0},
        {"unknown request", 0x40044D99u, &word, EPERM, ENOTTY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each request uses a descriptor opened for it and closed at once.
        EXPECT_EQ(DevFile(Dev(5), O_RDONLY).Ioctl(c.request, c.arg), c.read_only);
        EXPECT_EQ(Image(0, cfg_.layout.flash_size) == before, true) << "a refused request changed the flash";
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DevFile(Dev(5), O_WRONLY).Ioctl(c.request, c.arg), c.write_only);
    }
    // Only the two MEMERASE cases reach this partition's erase events: the read-only one refused,
    // the write-only one accepted.
    auto erases = Events("MEMERASE", "FIS Directory");
    ASSERT_EQ(erases.size(), 2u);
    EXPECT_EQ(erases[0].result(), "EPERM");
    EXPECT_EQ(erases[1].result(), "ok");
    EXPECT_EQ(Events("MODIFY_FIS_ENTRY")[0].result(), "EPERM");
    EXPECT_EQ(Events("ioctl")[0].result(), "EPERM");
}

TEST_F(KernelServerTest, DdBacksUpAndRestoresAPartition)
{
    StartKernel();
    const std::string backup = dir_ + "/mtd_vendor";
    const std::string dev = Dev(3);
    const auto &p = cfg_.layout.parts[3];
    const std::string original = Image(p.start, p.size);
    // Returns the command's exit status, or -1 if the shell did not exit normally.
    auto run = [](const std::string &cmd) {
        int st = std::system(cmd.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    // 16384 splits the partition's 0xA0000 bytes into 40 reads.
    ASSERT_EQ(run("/bin/dd if=\"" + dev + "\" of=\"" + backup + "\" bs=16384 2>/dev/null"), 0);
    EXPECT_EQ(ReadText(backup), original);
    {
        DevFile d(dev);
        // Erased first because a NOR write over old data only clears bits, and the result would
        // not equal the backup.
        ASSERT_EQ(d.Erase(0, p.size), 0);
    }
    // dd opens its output with O_TRUNC; the device keeps its size.
    ASSERT_EQ(run("/bin/dd if=\"" + backup + "\" of=\"" + dev + "\" bs=131072 2>/dev/null"), 0);
    // With bs=131072 the 655360 bytes go as five writes, all inside the window.
    EXPECT_EQ(Image(p.start, p.size), original);
    // A write that runs over the end of the device is refused like on the
    // device: dd reports the failure.
    std::filesystem::resize_file(backup, p.size + 1);
    // Worked: the file is now 655361 bytes, so after five full blocks dd writes 1 byte at the
    // window's end, which is refused with ENOSPC.
    EXPECT_NE(run("/bin/dd if=\"" + backup + "\" of=\"" + dev + "\" bs=131072 2>/dev/null"), 0);
}

TEST_F(KernelServerTest, ResizeMovesTheWindowAndProcMtdFollows)
{
    StartKernel();
    const auto &rd = cfg_.layout.parts[2];
    // zImage grows by two blocks at its own start, into rd.gz's first two blocks; rd.gz is then
    // moved up and shrunk by two blocks, so the two windows meet again without overlap.
    PartSize grown{cfg_.layout.parts[1].start, cfg_.layout.parts[1].size + 2 * kEb};
    ASSERT_EQ(Ioctl(Dev(1), simkernel::kIocModifyPartSize, &grown), 0);
    PartSize shrunk{rd.start + 2 * kEb, rd.size - 2 * kEb};
    ASSERT_EQ(Ioctl(Dev(2), simkernel::kIocModifyPartSize, &shrunk), 0);

    mtd_info_user info{};
    ASSERT_EQ(Ioctl(Dev(1), MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, grown.size);
    std::string text = ReadText(mnt_ + "/proc/mtd");
    // Worked: 0x300000 + 0x20000 = 0x320000 and 0xC00000 - 0x20000 = 0xBE0000.
    EXPECT_NE(text.find("mtd1: 00320000 00010000 \"zImage\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mtd2: 00be0000 00010000 \"rd.gz\"\n"), std::string::npos) << text;
    // zImage now reaches into what was rd.gz; rd.gz reads from its new start.
    EXPECT_EQ(ReadText(Dev(1)), Image(grown.start, grown.size));
    EXPECT_EQ(ReadText(Dev(2)), Image(shrunk.start, shrunk.size));
    {
        DevFile dev(Dev(1));
        // zImage's new last block is rd.gz's old second block, at rd.start + kEb on the flash, so
        // erasing it through zImage clears those bytes in the image.
        EXPECT_EQ(dev.Erase(grown.size - kEb, kEb), 0);
    }
    EXPECT_EQ(Image(rd.start + kEb, kEb), std::string(kEb, '\xFF'));

    PartSize bad[] = {
        {kEb / 2, kEb},                          // start not aligned
        {0, kEb + 1},                            // size not aligned
        {0, 0},                                  // empty
        {cfg_.layout.flash_size, kEb},           // starts past the flash
        {cfg_.layout.flash_size - kEb, 2 * kEb}, // ends past the flash
        {kEb, 0xFFFFFFFFu - kEb + 1},            // wraps
    };
    // Each bad request gets EINVAL and leaves the size from the accepted resize in place.
    for (PartSize &b : bad)
        EXPECT_EQ(Ioctl(Dev(1), simkernel::kIocModifyPartSize, &b), EINVAL) << b.start << "+" << b.size;
    ASSERT_EQ(Ioctl(Dev(1), MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, grown.size);

    // Two accepted resizes come before the six refused ones, so [2] is the first bad case.
    auto resizes = Events("MODIFY_PART_SIZE");
    ASSERT_EQ(resizes.size(), 2 + std::size(bad));
    EXPECT_EQ(resizes[0].part(), "zImage");
    EXPECT_EQ(resizes[0].Num("old_size"), cfg_.layout.parts[1].size);
    EXPECT_EQ(resizes[0].Num("size"), grown.size);
    EXPECT_EQ(resizes[2].result(), "EINVAL");
}

TEST_F(KernelServerTest, FisRewriteChangesTheNamedRecordOnly)
{
    StartKernel();
    // The record is found by its name; the other three fields replace its start, size and data
    // length.
    FisEntry e{"rd.gz", 0x360000, 0xBE0000, 0x123456};
    ASSERT_EQ(Ioctl(Dev(5), simkernel::kIocModifyFisEntry, &e), 0);
    simkernel::FisDirectory fis = simkernel::ReadFisDirectory(cfg_.image, cfg_.layout);
    ASSERT_EQ(fis.records.size(), 6u);
    // FisRecordsFor gives the records of the layout as built; only record 2, rd.gz, may differ.
    auto expected = simkernel::FisRecordsFor(cfg_.layout);
    expected[2].start = 0x360000;
    expected[2].size = 0xBE0000;
    expected[2].data_length = 0x123456;
    EXPECT_EQ(fis.records, expected);

    FisEntry absent{"initrd", 0, kEb, 0};
    EXPECT_EQ(Ioctl(Dev(5), simkernel::kIocModifyFisEntry, &absent), ENOENT);
    FisEntry prefix{"rd", 0, kEb, 0};  // names match whole, not by prefix
    EXPECT_EQ(Ioctl(Dev(5), simkernel::kIocModifyFisEntry, &prefix), ENOENT);
    // The request belongs on the directory's device.
    EXPECT_EQ(Ioctl(Dev(1), simkernel::kIocModifyFisEntry, &e), EINVAL);
    // All 16 name bytes are 'a' with no NUL, so the request gets EINVAL rather than the ENOENT of
    // an unknown name.
    FisEntry unterminated{};
    std::memset(unterminated.name, 'a', sizeof unterminated.name);
    EXPECT_EQ(Ioctl(Dev(5), simkernel::kIocModifyFisEntry, &unterminated), EINVAL);
    // The kernel rewrites a record of a locked directory block on its own.
    erase_info_user all{0, kEb};
    ASSERT_EQ(Ioctl(Dev(5), MEMLOCK, &all), 0);
    e.datalen = 0x654321;
    EXPECT_EQ(Ioctl(Dev(5), simkernel::kIocModifyFisEntry, &e), 0);
    expected[2].data_length = 0x654321;
    EXPECT_EQ(simkernel::ReadFisDirectory(cfg_.image, cfg_.layout).records, expected);

    // Six rewrites: the accepted one, two ENOENT, the wrong device, the unterminated name and the
    // accepted one on the locked block; only the last line is marked locked.
    auto rewrites = Events("MODIFY_FIS_ENTRY");
    ASSERT_EQ(rewrites.size(), 6u);
    EXPECT_EQ(rewrites[0].Str("name"), "rd.gz");
    EXPECT_EQ(rewrites[0].Num("record"), 2u);
    EXPECT_EQ(rewrites[0].Num("datalen"), 0x123456u);
    EXPECT_EQ(rewrites[1].result(), "ENOENT");
    EXPECT_EQ(rewrites[5].result(), "ok");
    EXPECT_EQ(rewrites[0].line.find("\"locked\":true"), std::string::npos);
    EXPECT_NE(rewrites[5].line.find("\"locked\":true"), std::string::npos);
}

TEST_F(KernelServerTest, InstallFlagIsAReferenceCount)
{
    StartKernel();
    const std::string flag = server_->InstallFlagPath();
    // Opens the flag file, writes text in one call and returns the bytes written, or -errno from
    // the open or the write.
    auto write_flag = [&](const std::string &text) {
        int fd = open(flag.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return -errno;
        ssize_t n = write(fd, text.data(), text.size());
        int result = n < 0 ? -errno : static_cast<int>(n);
        close(fd);
        return result;
    };
    // Each write of 1 adds one to the count and each 0 takes one away; the file reads back the
    // count.
    EXPECT_EQ(write_flag("1"), 1);
    EXPECT_EQ(write_flag("1"), 1);
    EXPECT_EQ(ReadText(flag), "2\n");
    EXPECT_EQ(write_flag("0"), 1);
    EXPECT_EQ(ReadText(flag), "1\n");
    // A sign, a letter, another number or a trailing space is refused; the shell's "0\n" below is
    // accepted.
    for (const char *bad : {"2", "-1", "x", "10", "1 "})
        EXPECT_EQ(write_flag(bad), -EINVAL) << bad;
    EXPECT_EQ(std::system(("echo 0 > " + flag).c_str()), 0);  // a shell's write, with O_TRUNC and newline
    EXPECT_EQ(ReadText(flag), "0\n");
    EXPECT_EQ(write_flag("0"), -EINVAL);  // never below zero
    EXPECT_EQ(ReadText(flag), "0\n");

    // /proc/mtd cannot be opened for writing: the open fails with EACCES.
    EXPECT_LT(open((mnt_ + "/proc/mtd").c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, EACCES);

    // Ten events: three accepted writes, five refused values, the shell's write that brings the
    // count to 0, and the refused decrement.
    auto changes = Events("install_flag");
    ASSERT_EQ(changes.size(), 10u);
    EXPECT_EQ(changes[1].Num("count"), 2u);
    EXPECT_EQ(changes[1].Str("value"), "1");
    EXPECT_EQ(changes[3].result(), "EINVAL");
    EXPECT_EQ(changes[8].Str("value"), "0\n");
    EXPECT_EQ(changes[8].Num("count"), 0u);
    EXPECT_EQ(changes[9].result(), "EINVAL");
}

TEST_F(KernelServerTest, DynModuleTakesAnInteger)
{
    // Set before the start, so the first read already shows it.
    cfg_.dyn_module = 1;
    StartKernel();
    const std::string path = server_->DynModulePath();
    EXPECT_EQ(ReadText(path), "1\n");
    EXPECT_EQ(std::system(("echo 0 > " + path).c_str()), 0);
    EXPECT_EQ(ReadText(path), "0\n");
    // echo fails when the server refuses the value, so system returns nonzero and the setting
    // stays 0.
    EXPECT_NE(std::system(("echo x > " + path + " 2>/dev/null").c_str()), 0);
    EXPECT_EQ(ReadText(path), "0\n");
    // Two events: the accepted 0 and the refused x.
    auto changes = Events("dyn_module");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].result(), "EINVAL");
}

TEST_F(KernelServerTest, FaultPlansFailTheChosenRequests)
{
    // Each plan gives the request kind, the partition (empty for any), the number of the request
    // where it first fires, how many requests in a row it fails (0 for every one from there on)
    // and the errno.
    cfg_.faults = {
        {FaultOp::Erase, "zImage", 2, 1, EIO},
        {FaultOp::Write, "rd.gz", 1, 2, ETIMEDOUT},
        {FaultOp::Unlock, "vendor", 1, 0, EPERM},  // every unlock
        {FaultOp::Resize, "zImage", 1, 1, EBUSY},
        {FaultOp::Fis, "zImage", 1, 1, EIO},
        {FaultOp::GetInfo, "RedBoot Config", 2, 1, ENODEV},
        {FaultOp::InstallFlag, "", 1, 1, EAGAIN},
    };
    StartKernel();
    {
        DevFile z(Dev(1));
        // Worked: erase 1 passes, erase 2 fails with EIO, erase 3 passes again because the count
        // is 1.
        EXPECT_EQ(z.Erase(0, kEb), 0);
        EXPECT_EQ(z.Erase(0, kEb), EIO);
        EXPECT_EQ(z.Erase(0, kEb), 0);
        PartSize same{cfg_.layout.parts[1].start, cfg_.layout.parts[1].size};
        // Resize to the partition's own size: the first request meets the EBUSY plan, the second
        // goes through.
        EXPECT_EQ(z.Ioctl(simkernel::kIocModifyPartSize, &same), EBUSY);
        EXPECT_EQ(z.Ioctl(simkernel::kIocModifyPartSize, &same), 0);
    }
    {
        DevFile rd(Dev(2));
        EXPECT_EQ(rd.WriteAt("a", 0), -ETIMEDOUT);
        EXPECT_EQ(rd.WriteAt("a", 0), -ETIMEDOUT);
        EXPECT_EQ(rd.WriteAt("a", 0), 1);
    }
    // A range of vendor's whole size; zImage is larger, so on it the same range lies inside the
    // window.
    erase_info_user whole{0, cfg_.layout.parts[3].size};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Ioctl(Dev(3), MEMUNLOCK, &whole), EPERM);
    EXPECT_EQ(Ioctl(Dev(1), MEMUNLOCK, &whole), 0);  // other partitions unaffected

    // The Fis plan counts by record name, so the rd.gz rewrite on the same device does not use up
    // zImage's first request.
    FisEntry z{"zImage", cfg_.layout.parts[1].start, cfg_.layout.parts[1].size, 1};
    FisEntry r{"rd.gz", cfg_.layout.parts[2].start, cfg_.layout.parts[2].size, 1};
    EXPECT_EQ(Ioctl(Dev(5), simkernel::kIocModifyFisEntry, &r), 0);  // counted by entry name
    EXPECT_EQ(Ioctl(Dev(5), simkernel::kIocModifyFisEntry, &z), EIO);
    EXPECT_EQ(Ioctl(Dev(5), simkernel::kIocModifyFisEntry, &z), 0);

    // The RedBoot Config plan fails only its second MEMGETINFO.
    mtd_info_user info{};
    EXPECT_EQ(Ioctl(Dev(4), MEMGETINFO, &info), 0);
    EXPECT_EQ(Ioctl(Dev(4), MEMGETINFO, &info), ENODEV);
    EXPECT_EQ(Ioctl(Dev(4), MEMGETINFO, &info), 0);

    // The install-flag plan has no partition; its first write fails, the shell reports the
    // failure, and the count stays 0 until the next echo.
    EXPECT_NE(std::system(("echo 1 > " + server_->InstallFlagPath() + " 2>/dev/null").c_str()), 0);
    EXPECT_EQ(std::system(("echo 1 > " + server_->InstallFlagPath()).c_str()), 0);
    EXPECT_EQ(ReadText(server_->InstallFlagPath()), "1\n");

    auto journal = Journal();
    int faults = 0;
    for (const auto &e : journal)
        faults += e.fault ? 1 : 0;
    // Worked: 1 erase, 2 writes, 3 vendor unlocks, then one each for resize, FIS rewrite,
    // MEMGETINFO and the install flag, 10 in all.
    EXPECT_EQ(faults, 1 + 2 + 3 + 1 + 1 + 1 + 1);
    auto erases = Events("MEMERASE", "zImage");
    ASSERT_EQ(erases.size(), 3u);
    EXPECT_FALSE(erases[0].fault);
    EXPECT_TRUE(erases[1].fault);
    EXPECT_EQ(erases[1].result(), "EIO");
}

TEST_F(KernelServerTest, FaultWithoutPartitionCountsAcrossPartitions)
{
    // With no partition, erases on zImage and rd.gz share one count, so the second erase overall
    // fails.
    cfg_.faults = {{FaultOp::Erase, "", 2, 1, EIO}};
    StartKernel();
    EXPECT_EQ(DevFile(Dev(1)).Erase(0, kEb), 0);
    EXPECT_EQ(DevFile(Dev(2)).Erase(0, kEb), EIO);
    EXPECT_EQ(DevFile(Dev(1)).Erase(0, kEb), 0);
}

TEST_F(KernelServerTest, CorruptedReadBackLeavesTheFlashAlone)
{
    // Each corruption gives partition, offset in it, XOR mask and how many reads it spoils, 0
    // meaning every read.
    cfg_.corruptions = {{"zImage", 0x2001, 0x01, 1}, {"rd.gz", 5, 0xFF, 0}};
    StartKernel();
    const uint32_t zstart = cfg_.layout.parts[1].start;
    const std::string truth = Image(zstart + 0x2000, 4);
    DevFile dev(Dev(1), O_RDONLY);
    // The 4-byte read at 0x2000 covers offset 0x2001, so only its second byte is flipped.
    std::string first = dev.ReadAt(4, 0x2000);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0], truth[0]);
    EXPECT_EQ(static_cast<uint8_t>(first[1]), static_cast<uint8_t>(truth[1]) ^ 0x01);
    EXPECT_EQ(dev.ReadAt(4, 0x2000), truth);  // once only
    // The image file still holds the true bytes: only the read was corrupted.
    EXPECT_EQ(Image(zstart + 0x2000, 4), truth);
    EXPECT_EQ(dev.ReadAt(16, 0x3000), Image(zstart + 0x3000, 16));  // reads elsewhere untouched

    DevFile rd(Dev(2), O_RDONLY);
    const std::string rtruth = Image(cfg_.layout.parts[2].start, 8);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(rd.ReadAt(8, 0), rtruth);  // every read
    // Four events: the one zImage read and the three rd.gz reads.
    auto corrupt = Events("read_corrupt");
    ASSERT_EQ(corrupt.size(), 4u);
    EXPECT_EQ(corrupt[0].part(), "zImage");
    EXPECT_EQ(corrupt[0].Num("offset"), 0x2001u);
}

// Flash that fails part-way: a short write, a write or erase that stops
// half-way with an error, a read error, and the bits that no longer erase.
TEST_F(KernelServerTest, FlashFailsPartWayAsHardwareDoes)
{
    using simkernel::FaultKind;
    // FaultKind sets how the request fails: here Short accepts half the bytes and reports success,
    // and Partial programs or erases half before returning the errno.
    cfg_.faults = {
        {FaultOp::Write, "zImage", 2, 1, EIO, FaultKind::Short},
        {FaultOp::Write, "zImage", 3, 1, EIO, FaultKind::Partial},
        {FaultOp::Erase, "rd.gz", 1, 1, EIO, FaultKind::Partial},
        {FaultOp::Read, "vendor", 2, 2, EIO},
    };
    // Stuck gives partition, offset and a mask of bits that stay 0 through every erase.
    cfg_.stuck = {{"zImage", kEb + 3, 0x81}};
    StartKernel();
    const uint32_t z = cfg_.layout.parts[1].start;
    const std::string block(4096, '\x00');
    {
        DevFile dev(Dev(1));
        // This erase also covers the stuck byte's block at kEb.
        ASSERT_EQ(dev.Erase(0, 2 * kEb), 0);
        EXPECT_EQ(dev.WriteAt(block, 0), 4096);
        EXPECT_EQ(dev.WriteAt(block, 4096), 2048) << "the second write is short";
        EXPECT_EQ(dev.WriteAt(block, 8192), -EIO) << "the third fails half-way";
        EXPECT_EQ(dev.WriteAt(block, 12288), 4096);
    }
    // Worked from the writes: bytes 0 to 6143 are programmed, 6144 to 8191 left 0xFF by the short
    // write, 8192 to 10239 programmed before the partial failure, 10240 to 12287 left 0xFF, 12288
    // to 16383 programmed.
    const std::string after = Image(z, 16384);
    EXPECT_EQ(after.substr(0, 4096 + 2048), std::string(4096 + 2048, '\0'));
    EXPECT_EQ(after.substr(4096 + 2048, 2048), std::string(2048, '\xFF')) << "not accepted, not programmed";
    EXPECT_EQ(after.substr(8192, 2048), std::string(2048, '\0')) << "programmed before the failure";
    EXPECT_EQ(after.substr(8192 + 2048, 2048), std::string(2048, '\xFF'));
    EXPECT_EQ(after.substr(12288), std::string(4096, '\0'));
    // The stuck byte came out of the erase with bits 0x81 at 0.
    EXPECT_EQ(static_cast<uint8_t>(Image(z + kEb + 3, 1)[0]), 0x7E);
    EXPECT_EQ(static_cast<uint8_t>(Image(z + kEb + 4, 1)[0]), 0xFF);
    {
        DevFile dev(Dev(1));
        // Writing 0xFF is accepted, but AND with 0x7E still gives 0x7E.
        ASSERT_EQ(dev.WriteAt("\xFF", kEb + 3), 1);
        EXPECT_EQ(dev.ReadAt(1, kEb + 3), "\x7E") << "programming cannot set the bits again";
        ASSERT_EQ(dev.Erase(kEb, kEb), 0);
        EXPECT_EQ(dev.ReadAt(1, kEb + 3), "\x7E") << "nor can an erase";
    }

    // The partial erase: the first half of the range is erased.
    const auto &rd = cfg_.layout.parts[2];
    // rd.gz is not erased beforehand, so after the failure its first two blocks are 0xFF and the
    // last two keep their old bytes.
    const std::string rdBefore = Image(rd.start, 4 * kEb);
    EXPECT_EQ(DevFile(Dev(2)).Erase(0, 4 * kEb), EIO);
    EXPECT_EQ(Image(rd.start, 2 * kEb), std::string(2 * kEb, '\xFF'));
    EXPECT_EQ(Image(rd.start + 2 * kEb, 2 * kEb), rdBefore.substr(2 * kEb));

    // Reads two and three of vendor fail; the first and fourth do not.
    {
        DevFile vendor(Dev(3), O_RDONLY);
        const std::string truth = Image(cfg_.layout.parts[3].start, 512);
        EXPECT_EQ(vendor.ReadAt(512, 0), truth);
        for (int i = 0; i < 2; ++i) {
            char buf[512];
            // pread is called directly because ReadAt would hide the errno behind an empty string.
            EXPECT_EQ(pread(vendor.fd(), buf, sizeof buf, 0), -1);
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(vendor.ReadAt(512, 0), truth);
    }

    // writes[1] is the short write, marked as a fault yet ok with 2048 programmed; writes[2] is
    // the partial one, 2048 programmed and EIO.
    auto writes = Events("write", "zImage");
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(writes[1].Num("programmed"), 2048u);
    EXPECT_EQ(writes[1].result(), "ok");
    EXPECT_TRUE(writes[1].fault);
    EXPECT_EQ(writes[2].Num("programmed"), 2048u);
    EXPECT_EQ(writes[2].result(), "EIO");
    auto stuck = Events("stuck", "zImage");
    ASSERT_EQ(stuck.size(), 2u);  // the two erases of its block
    EXPECT_EQ(stuck[0].Num("offset"), kEb + 3);
    EXPECT_EQ(stuck[0].Num("value"), 0x7Eu);
    // The partial erase records 2*kEb bytes erased out of the 4*kEb asked for.
    EXPECT_EQ(Events("MEMERASE", "rd.gz")[0].Num("erased"), 2u * kEb);
    auto reads = Events("read", "vendor");
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[1].result(), "EIO");
    EXPECT_TRUE(reads[1].fault);
    // Every planned fault fired, so none is left to report.
    EXPECT_TRUE(simkernel::UnfiredFaults(cfg_, Journal()).empty());
}

// A read or write call of up to 1 MiB less a page reaches the server as one
// request, whatever the buffer's alignment: it is counted once.
TEST_F(KernelServerTest, LargeCallsCountAsOneRequest)
{
    // 1020 KiB is 1 MiB less one 4 KiB page; the two writes end at 2040 KiB, inside the 32 erased
    // blocks, which make 2 MiB.
    constexpr size_t kCall = 1020 * 1024;
    cfg_.faults = {{FaultOp::Write, "rd.gz", 2, 1, EIO}, {FaultOp::Read, "rd.gz", 2, 1, EIO}};
    StartKernel();
    // One extra byte so that buf.data() + 1, an unaligned start, still has kCall bytes after it.
    std::vector<char> buf(kCall + 1, '\0');
    DevFile dev(Dev(2));
    ASSERT_EQ(dev.Erase(0, 32 * kEb), 0);
    EXPECT_EQ(pwrite(dev.fd(), buf.data() + 1, kCall, 0), static_cast<ssize_t>(kCall));
    // This call is write request 2 and fails as a whole with -1, which happens only if the call
    // reaches the server as one request.
    EXPECT_EQ(pwrite(dev.fd(), buf.data() + 1, kCall, kCall), -1);
    EXPECT_EQ(pread(dev.fd(), buf.data() + 1, kCall, 0), static_cast<ssize_t>(kCall));
    EXPECT_EQ(pread(dev.fd(), buf.data() + 1, kCall, 0), -1);
    // Read request 3 passes again, since the plan's count is 1.
    EXPECT_EQ(pread(dev.fd(), buf.data() + 1, kCall, 0), static_cast<ssize_t>(kCall));
}

// Faults that never met their request are reported, so that a test knows
// that it did not test what it meant to.
TEST_F(KernelServerTest, FaultsThatNeverFiredAreReported)
{
    // An empty result means the text was accepted and added to cfg_.
    for (const char *f : {"mtd.zImage.corrupt=99999999", "mtd.zImage.corrupt=5", "mtd.rd.gz.write=3:short",
                          "mtd.rd.gz.write=1:EIO", "mtd.vendor.stuck=0x10", "mtd.*.erase=2+0:partial"})
        ASSERT_EQ(simkernel::AddFlashFault(f, &cfg_), "") << f;
    StartKernel();
    {
        DevFile z(Dev(1), O_RDONLY);
        // Reading 16 bytes at 0 covers offset 5, so corrupt=5 fires; offset 99999999 is never
        // read.
        EXPECT_EQ(z.ReadAt(16, 0).size(), 16u);
        DevFile rd(Dev(2));
        // The first write meets write=1:EIO; the second passes, and the third, which write=3:short
        // waits for, never comes.
        EXPECT_EQ(rd.WriteAt("x", 0), -EIO);
        EXPECT_EQ(rd.WriteAt("x", 0), 1);
        // Only one erase has happened so far, so the wildcard erase=2+0 has not fired.
        EXPECT_EQ(rd.Erase(0, kEb), 0);
    }
    // Unfired faults come back in a normalised spelling, as stuck=0x10 shows by coming back as 16
    // with a mask.
    EXPECT_EQ(simkernel::UnfiredFaults(cfg_, Journal()),
              (std::vector<std::string>{"mtd.rd.gz.write=3:short", "mtd.*.erase=2+0:partial",
                                        "mtd.zImage.corrupt=99999999:1", "mtd.vendor.stuck=16:0xFF"}));
    EXPECT_EQ(DevFile(Dev(3)).Erase(0, kEb), EIO);  // the second erase of any partition, and vendor's stuck byte
    EXPECT_EQ(simkernel::UnfiredFaults(cfg_, Journal()),
              (std::vector<std::string>{"mtd.rd.gz.write=3:short", "mtd.zImage.corrupt=99999999:1"}));
}

TEST_F(KernelServerTest, FlashFaultSyntax)
{
    struct Case {
        const char *text;
        const char *error;  // "" when accepted
        const char *config;  // the directive it gives
    };
    // From these cases: N and COUNT default to 1, errnos are given by name or number, stuck
    // offsets are decimal or 0x hex with mask 0xff by default, and for corrupt the number after
    // the colon is the read count, with mask 0xff.
    const Case cases[] = {
        {"mtd.zImage.write=2:EIO", "", "fail write 2 1 EIO zImage"},
        {"mtd.rd.gz.read=1+0:5", "", "fail read 1 0 EIO rd.gz"},
        {"mtd.RedBoot Config.erase=EROFS", "", "fail erase 1 1 EROFS RedBoot Config"},
        {"mtd.zImage.write=3+2:short", "", "short 3 2 zImage"},
        {"mtd.*.erase=1:partial", "", "partial erase 1 1 EIO"},
        {"mtd.zImage.stuck=100", "", "stuck 0x64 0xff zImage"},
        {"mtd.zImage.stuck=0x100:0x81", "", "stuck 0x100 0x81 zImage"},
        {"mtd.zImage.corrupt=7:0", "", "corrupt 0x7 0xff 0 zImage"},
        {"mtd.zImage.erase=short", "only writes can be short", ""},
        {"mtd.zImage.unlock=partial", "only writes and erases can be partial", ""},
        {"mtd.zImage.stuck=1:0x100", "expected OFFSET[:MASK]", ""},
        {"mtd.zImage.stuck=1:0", "expected OFFSET[:MASK]", ""},
        {"mtd.*.stuck=1", "expected OFFSET[:MASK]", ""},
        {"mtd.zImage.write=0:EIO", "expected N[+COUNT]", ""},
        {"mtd.zImage.write=1:EWHAT", "unknown errno", ""},
        {"mtd.zImage.flash=1:EIO", "unknown request", ""},
        {"mtd.zImage", "expected mtd.PART.OP=VALUE", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        simkernel::KernelConfig k;
        const std::string err = simkernel::AddFlashFault(c.text, &k);
        if (*c.error) {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            continue;
        }
        ASSERT_EQ(err, "");
        const std::string text = k.ToText();
        // The directive must appear as a whole line of the config text.
        EXPECT_NE(text.find(std::string("\n") + c.config + "\n"), std::string::npos) << text;
        // The server reads back what it was given.
        simkernel::KernelConfig back;
        // Parsing the text and printing it again must give the same text, so no fault is lost on
        // its way to the server.
        ASSERT_EQ(simkernel::KernelConfig::Parse(text, &back), "");
        EXPECT_EQ(back.ToText(), text);
    }
}

TEST_F(KernelServerTest, PartitionCanStartLocked)
{
    // Partitions named in locked start locked; an unknown name makes the start fail, as a later
    // test shows.
    cfg_.locked = {"RedBoot"};
    StartKernel();
    DevFile dev(Dev(0));
    const uint32_t size = cfg_.layout.parts[0].size;
    EXPECT_EQ(dev.Erase(0, size), EROFS);
    EXPECT_EQ(dev.WriteAt("x", 0), -EROFS);
    erase_info_user all{0, size};
    ASSERT_EQ(dev.Ioctl(MEMUNLOCK, &all), 0);
    EXPECT_EQ(dev.Erase(0, size), 0);
    EXPECT_EQ(dev.WriteAt("x", 0), 1);
    // Other partitions start unlocked.
    EXPECT_EQ(DevFile(Dev(1)).Erase(0, kEb), 0);
}

TEST_F(KernelServerTest, JournalRecordsRequestsInOrderWithWriteRuns)
{
    StartKernel();
    {
        DevFile dev(Dev(1));
        mtd_info_user info{};
        ASSERT_EQ(dev.Ioctl(MEMGETINFO, &info), 0);
        ASSERT_EQ(dev.Erase(0, 4 * kEb), 0);
        const std::string block(16384, '\x5A');
        // Four contiguous writes on one descriptor become one journal event with calls 4; the
        // write at 8*16384 does not continue from the last one's end and starts a new run.
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(dev.WriteAt(block, i * 16384), 16384);
        ASSERT_EQ(dev.WriteAt(block, 8 * 16384), 16384);  // not contiguous: a new run
        uint32_t word = 0;
        EXPECT_EQ(dev.Ioctl(0x40044D99u, &word), ENOTTY);
    }
    {
        // The three contiguous reads likewise become a single read event.
        DevFile dev(Dev(1), O_RDONLY);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(dev.ReadAt(8192, i * 8192).size(), 8192u);
        // Programming bytes that were never erased is recorded with the write.
        DevFile rw(Dev(1), O_WRONLY);
        // Worked: 2 bytes at 65535; byte 65535 still holds 0x5A from the first run, while 65536
        // lies in the erased gap before 131072, so one unerased byte is recorded.
        ASSERT_EQ(rw.WriteAt("\x0F\xFF", 4 * 16384 - 1), 2);
    }
    auto journal = Journal();
    // Ten events: open, MEMGETINFO, MEMERASE, two write runs, the unknown ioctl, open, the read
    // run, open and the last write.
    ASSERT_EQ(journal.size(), 10u);
    for (size_t i = 0; i < journal.size(); ++i)
        EXPECT_EQ(journal[i].seq, i + 1);
    EXPECT_EQ(journal[0].event, "open");
    EXPECT_EQ(journal[0].dev(), "mtd1");
    EXPECT_EQ(journal[0].Str("mode"), "O_RDWR");
    EXPECT_EQ(journal[1].event, "MEMGETINFO");
    EXPECT_EQ(journal[1].dev(), "mtd1");
    EXPECT_EQ(journal[1].Num("size"), cfg_.layout.parts[1].size);
    EXPECT_EQ(journal[2].event, "MEMERASE");
    // flash is the erase's offset on the whole flash, which is zImage's start for an erase at 0.
    EXPECT_EQ(journal[2].Num("flash"), cfg_.layout.parts[1].start);
    EXPECT_EQ(journal[3].event, "write");
    EXPECT_EQ(journal[3].Num("offset"), 0u);
    EXPECT_EQ(journal[3].Num("length"), 4u * 16384);
    EXPECT_EQ(journal[3].Num("calls"), 4u);
    EXPECT_FALSE(journal[3].Has("unerased"));
    EXPECT_EQ(journal[4].Num("offset"), 8u * 16384);
    EXPECT_EQ(journal[5].event, "ioctl");
    EXPECT_EQ(journal[5].Str("cmd"), "0x40044D99");
    EXPECT_EQ(journal[5].result(), "ENOTTY");
    EXPECT_EQ(journal[6].event, "open");
    EXPECT_EQ(journal[6].Str("mode"), "O_RDONLY");
    EXPECT_EQ(journal[7].event, "read");
    EXPECT_EQ(journal[7].Num("offset"), 0u);
    EXPECT_EQ(journal[7].Num("length"), 3u * 8192);
    EXPECT_EQ(journal[7].Num("calls"), 3u);
    EXPECT_EQ(journal[8].event, "open");
    EXPECT_EQ(journal[8].Str("mode"), "O_WRONLY");
    EXPECT_EQ(journal[9].event, "write");
    EXPECT_EQ(journal[9].Num("unerased"), 1u);  // the last 0x5A byte; the next was erased
    EXPECT_EQ(journal[9].Num("unerased_offset"), 4u * 16384 - 1);
    // JournalJsonArray gives the journal file's events as a JSON array.
    EXPECT_EQ(simkernel::JournalJsonArray(cfg_.journal).front(), '[');
}

TEST_F(KernelServerTest, StartFailsCleanlyOnABadImage)
{
    // The image is built, then cut one byte short of the layout's flash size.
    ASSERT_EQ(simkernel::BuildFlashImage(cfg_.image, cfg_.layout), "");
    std::filesystem::resize_file(cfg_.image, cfg_.layout.flash_size - 1);
    std::string err;
    EXPECT_EQ(simkernel::KernelServer::Start(cfg_, mnt_, &err), nullptr);
    EXPECT_NE(err.find("is not"), std::string::npos) << err;
    // A failed start leaves nothing mounted.
    EXPECT_FALSE(IsMounted(mnt_));

    // err must name the unknown partition in locked.
    cfg_.locked = {"nonesuch"};
    EXPECT_EQ(simkernel::KernelServer::Start(cfg_, mnt_, &err), nullptr);
    EXPECT_NE(err.find("nonesuch"), std::string::npos) << err;
}

TEST_F(KernelServerTest, StopUnmounts)
{
    StartKernel();
    EXPECT_TRUE(IsMounted(mnt_));
    // Stop returns true once the mount is gone.
    EXPECT_TRUE(server_->Stop());
    EXPECT_FALSE(IsMounted(mnt_));
    // Stopping twice is harmless.
    EXPECT_TRUE(server_->Stop());
}

TEST_F(KernelServerTest, ProgramTakesAConfigurationFile)
{
    // A fault in the written config proves that the program read it: the first erase of RedBoot
    // Config fails.
    cfg_.faults = {{FaultOp::Erase, "RedBoot Config", 1, 1, EIO}};
    ASSERT_EQ(simkernel::BuildFlashImage(cfg_.image, cfg_.layout), "");
    const std::string conf = dir_ + "/kernel.conf";
    {
        std::ofstream out(conf);
        // The program's parser must skip the comment line before the settings.
        out << "# a device's kernel\n" << cfg_.ToText();
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(simkernel::KernelExecutable().c_str(), "varnkernel", "--config", conf.c_str(), mnt_.c_str(),
              static_cast<char *>(nullptr));
        // Reached only if execl fails; _exit ends the child without running the test process's
        // exit handlers.
        _exit(127);
    }
    // Without a ready pipe: wait until /proc/mtd appears.
    bool up = false;
    // Polls up to 1000 times, 10 ms apart, about 10 seconds in all.
    for (int i = 0; i < 1000 && !up; ++i) {
        up = std::filesystem::exists(mnt_ + "/proc/mtd");
        if (!up)
            usleep(10000);
    }
    EXPECT_TRUE(up);
    EXPECT_EQ(DevFile(Dev(4)).Erase(0, kEb), EIO);
    // SIGTERM must make the program unmount and exit with status 0.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(IsMounted(mnt_));
}

TEST_F(KernelServerTest, SpawnPassesOpenFilesAndTheProgramByDescriptor)
{
    // As the device's init does it: image, journal and program opened first,
    // their paths gone from view afterwards.
    ASSERT_EQ(simkernel::BuildFlashImage(cfg_.image, cfg_.layout), "");
    int image = open(cfg_.image.c_str(), O_RDWR | O_CLOEXEC);
    int journal = open(cfg_.journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // O_PATH gives a descriptor that names the program without opening it for reading.
    int exe = open(simkernel::KernelExecutable().c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(image, 0);
    ASSERT_GE(journal, 0);
    ASSERT_GE(exe, 0);
    const std::string image_path = cfg_.image;
    const std::string journal_path = cfg_.journal;
    // After the renames the old paths no longer exist, so the server can reach the files only
    // through the descriptors.
    ASSERT_EQ(rename(image_path.c_str(), (image_path + ".moved").c_str()), 0);
    ASSERT_EQ(rename(journal_path.c_str(), (journal_path + ".moved").c_str()), 0);

    simkernel::KernelConfig c = cfg_;
    // The config names image and journal as descriptors 3 and 4, in the order of the descriptor
    // list given to KernelSpawn.
    c.image = "/proc/self/fd/3";
    c.journal = "/proc/self/fd/4";
    simkernel::KernelSpawn spawn{c.ToText(), mnt_, exe, {image, journal}};
    std::string err;
    pid_t pid = simkernel::SpawnKernelServer(spawn, &err);
    // The parent's copies are closed once the server has been spawned.
    close(image);
    close(journal);
    close(exe);
    ASSERT_GT(pid, 0) << err;
    EXPECT_EQ(DevFile(Dev(4)).Erase(0, kEb), 0);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(IsMounted(mnt_));

    const auto &config = cfg_.layout.parts[4];
    // The erase reached the renamed image through its descriptor.
    EXPECT_EQ(Bytes(simkernel::ReadImage(image_path + ".moved", config.start, kEb)), std::string(kEb, '\xFF'));
    auto journal_entries = simkernel::ReadJournal(journal_path + ".moved");
    // Two events: the open of mtd4 and its erase.
    ASSERT_EQ(journal_entries.size(), 2u);
    EXPECT_EQ(journal_entries[0].event, "open");
    EXPECT_EQ(journal_entries[1].event, "MEMERASE");
}

// ---- the MSys flash --------------------------------------------------------

namespace {

class MsysKernelTest : public KernelFixture {
protected:
    // Returns early when the fixture skips the test, leaving cfg_ as it was.
    void SetUp() override
    {
        KernelFixture::SetUp();
        if (IsSkipped())
            return;
        // The MSys model replaces the configuration, with image and journal in the fixture's
        // directory.
        cfg_ = simkernel::KernelConfig::ForModel(FlashModel::MSys, dir_ + "/flash.img", dir_ + "/journal.jsonl");
    }
};

// One pair per partition as kIocMsysLayout fills them: [0] is the window's size, [1] its data
// length.
struct Layout {
    uint32_t pairs[8][2];
};

}  // namespace

TEST_F(MsysKernelTest, FormatPartitionAndLayoutAsTheDeviceSetsThem)
{
    StartKernel();
    constexpr uint32_t u = simkernel::kMsysUnit;
    DevFile m(Dev(0));
    Layout l{};
    ASSERT_EQ(m.Ioctl(simkernel::kIocMsysLayout, &l), 0);
    // Before any format, partition 1 is 160 units with a data length of three quarters of that.
    EXPECT_EQ(l.pairs[1][0], 160 * u);
    EXPECT_EQ(l.pairs[1][1], 160 * u / 4 * 3);

    // Partitioning needs a fresh format; the format needs the flash's units.
    int32_t counts[8] = {32, 200, 280, 160, 263, 16, 8, 8};
    // Partitioning before a format is refused; worked: 32+200+280+160+263+16+8+8 = 967, the
    // flash's unit count.
    EXPECT_EQ(m.Ioctl(simkernel::kIocMsysPartition, counts), EINVAL);
    uint32_t units = 966;
    // The format must give the flash's 967 units exactly; 966 is refused.
    EXPECT_EQ(m.Ioctl(simkernel::kIocMsysFormat, &units), EINVAL);
    units = 967;
    ASSERT_EQ(m.Ioctl(simkernel::kIocMsysFormat, &units), 0);
    // Erased and undivided.
    ASSERT_EQ(m.Ioctl(simkernel::kIocMsysLayout, &l), 0);
    EXPECT_EQ(l.pairs[0][0], 0u);
    // After the format every window is empty, so a write to mtd1 finds no room.
    EXPECT_EQ(DevFile(Dev(1)).WriteAt("x", 0), -ENOSPC);
    int32_t too_many[8] = {32, 200, 280, 160, 263, 16, 8, 9};
    int32_t empty_one[8] = {32, 200, 280, 160, 263, 16, 0, 8};
    // too_many sums to 968, one more than the flash; empty_one has a zero count.
    EXPECT_EQ(m.Ioctl(simkernel::kIocMsysPartition, too_many), EINVAL);
    EXPECT_EQ(m.Ioctl(simkernel::kIocMsysPartition, empty_one), EINVAL);
    ASSERT_EQ(m.Ioctl(simkernel::kIocMsysPartition, counts), 0);
    EXPECT_EQ(m.Ioctl(simkernel::kIocMsysPartition, counts), EINVAL);  // once per format

    // The windows follow the counts; written data counts as the data length,
    // an erase takes it back; NOR rules as on every flash.
    DevFile z(Dev(1));
    // The data length becomes the end of the written bytes, 3 units plus 5.
    EXPECT_EQ(z.WriteAt(std::string(3 * u + 5, '\x0F'), 0), static_cast<ssize_t>(3 * u + 5));
    EXPECT_EQ(z.WriteAt(std::string(1, '\xF0'), 0), 1);
    // 0x0F AND 0xF0 is 0.
    EXPECT_EQ(z.ReadAt(1, 0), std::string(1, '\0'));
    ASSERT_EQ(m.Ioctl(simkernel::kIocMsysLayout, &l), 0);
    EXPECT_EQ(l.pairs[1][0], 200 * u);
    EXPECT_EQ(l.pairs[1][1], 3 * u + 5);
    EXPECT_EQ(l.pairs[2][0], 280 * u);
    EXPECT_EQ(l.pairs[2][1], 0u);
    // Erasing all 200 units of mtd1 sets its data length back to 0.
    EXPECT_EQ(z.Erase(0, 200 * u), 0);
    ASSERT_EQ(m.Ioctl(simkernel::kIocMsysLayout, &l), 0);
    EXPECT_EQ(l.pairs[1][1], 0u);
    // mtd1 starts after partition 0's 32 units, so its first byte is at 32*u on the flash, now
    // erased.
    const std::vector<uint8_t> image = simkernel::ReadImage(cfg_.image, 32 * u, 1);
    EXPECT_EQ(image[0], 0xFF);
}

TEST_F(MsysKernelTest, RequestsNeedTheFirstDeviceOpenForWritingAndCanFail)
{
    // A format fault with no partition, and a layout fault on RedBoot, the name of mtd0 in this
    // model.
    cfg_.faults.push_back({FaultOp::MsysFormat, "", 1, 1, EIO});
    cfg_.faults.push_back({FaultOp::MsysLayout, "RedBoot", 2, 1, ENODEV});
    StartKernel();
    uint32_t units = 967;
    Layout l{};
    // The MSys requests need a descriptor opened for writing on mtd0: read-only gets EPERM, and
    // mtd1 does not know them.
    EXPECT_EQ(DevFile(Dev(0), O_RDONLY).Ioctl(simkernel::kIocMsysLayout, &l), EPERM);
    EXPECT_EQ(DevFile(Dev(1)).Ioctl(simkernel::kIocMsysLayout, &l), ENOTTY);
    DevFile m(Dev(0));
    EXPECT_EQ(m.Ioctl(simkernel::kIocMsysFormat, &units), EIO);
    // The first layout read passes; the second is the plan's request 2.
    EXPECT_EQ(m.Ioctl(simkernel::kIocMsysLayout, &l), 0);
    EXPECT_EQ(m.Ioctl(simkernel::kIocMsysLayout, &l), ENODEV);
    EXPECT_TRUE(simkernel::UnfiredFaults(cfg_, Journal()).empty());
    // The failed format changed nothing.
    EXPECT_EQ(l.pairs[0][0], 32 * simkernel::kMsysUnit);
    const auto formats = Events("MSYS_FORMAT");
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_TRUE(formats[0].fault);
    EXPECT_EQ(formats[0].Num("units"), 967u);
}

TEST_F(KernelServerTest, MsysRequestsAreUnknownToAFisFlash)
{
    StartKernel();
    uint32_t units = 967;
    // The MSys request number is journaled as an unknown ioctl.
    EXPECT_EQ(DevFile(Dev(0)).Ioctl(simkernel::kIocMsysFormat, &units), ENOTTY);
    const auto unknown = Events("ioctl");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].Str("cmd"), "0x40044D78");
}

// ---- the board controller ---------------------------------------------------

TEST_F(KernelServerTest, BoardControllerTakesItsRecordsAndAnswersItsClock)
{
    cfg_.bios_clock = 1704103230;  // 2024-01-01 10:00:30 UTC, a Monday
    cfg_.faults.push_back({FaultOp::BiosCommand, "", 2, 1, EIO});
    StartKernel();
    const std::string bios = mnt_ + "/dev/varnbios";
    DevFile b(bios);
    ASSERT_GE(b.fd(), 0);
    uint8_t clock[7] = {};
    // kIocBiosTimeGet fills seven bytes from bios_clock, seconds, minutes and hours first, as 30,
    // 0 and 10 show.
    ASSERT_EQ(b.Ioctl(simkernel::kIocBiosTimeGet, clock), 0);
    EXPECT_EQ(std::vector<int>(clock, clock + 7), (std::vector<int>{30, 0, 10, 1, 1, 24, 1}));

    // Worked from the journal below: bytes 0 and 1 give the code 0x5205 little-endian, bytes 4 to
    // 7 the payload length 3, then the payload abc.
    uint8_t command[136] = {0x05, 0x52, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
    EXPECT_EQ(b.Ioctl(simkernel::kIocBiosHwCommand, command), 0);
    // The second command meets the BiosCommand plan.
    EXPECT_EQ(b.Ioctl(simkernel::kIocBiosHwCommand, command), EIO);
    const auto commands = Events("BIOS_HW_COMMAND");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].Num("code"), 0x5205u);
    EXPECT_EQ(commands[0].Num("length"), 3u);
    // The journal keeps the whole 136-byte record as hex, 272 characters, beginning with the
    // header and 616263 for abc.
    EXPECT_EQ(commands[0].Str("record").substr(0, 22), "0552000003000000616263");
    EXPECT_EQ(commands[0].Str("record").size(), 272u);

    // The schedule: at most 100 times, each a time of the day.
    uint8_t schedule[308] = {1, 0, 0, 0, 1, 0, 0, 0, 30, 22, 127};
    // Setting schedule[9] to 24 makes the request invalid, schedule[4] is the on flag, and
    // schedule[0] above 100 is refused.
    EXPECT_EQ(b.Ioctl(simkernel::kIocBiosAutoPowerOn, schedule), 0);
    schedule[9] = 24;
    EXPECT_EQ(b.Ioctl(simkernel::kIocBiosAutoPowerOn, schedule), EINVAL);
    schedule[4] = 0;  // off: the times are not looked at
    EXPECT_EQ(b.Ioctl(simkernel::kIocBiosAutoPowerOn, schedule), 0);
    schedule[0] = 101;
    EXPECT_EQ(b.Ioctl(simkernel::kIocBiosAutoPowerOn, schedule), EINVAL);
    // Four events, refused ones included.
    EXPECT_EQ(Events("BIOS_AUTO_POWER_ON").size(), 4u);

    // Changes need a descriptor opened for writing; reading and writing the
    // node itself mean nothing.
    DevFile ro(bios, O_RDONLY);
    EXPECT_EQ(ro.Ioctl(simkernel::kIocBiosHwCommand, command), EPERM);
    // The clock can be read on a read-only descriptor.
    EXPECT_EQ(ro.Ioctl(simkernel::kIocBiosTimeGet, clock), 0);
    // Writing the node is refused with EINVAL, and an MTD request on it is unknown.
    EXPECT_EQ(b.WriteAt("x", 0), -EINVAL);
    EXPECT_EQ(b.Ioctl(MEMGETINFO, command), ENOTTY);
}

TEST_F(KernelServerTest, BoardControllerCanBeAbsent)
{
    cfg_.bios = false;
    StartKernel();
    // With bios off there is no varnbios node, so the open fails.
    EXPECT_LT(DevFile(mnt_ + "/dev/varnbios").fd(), 0);
}
