// File-system information inside the simulated device: real mounts of the
// kinds this machine can mount (tmpfs, ext4, ext3, ext2, read-only ones),
// and a crafted mount table for the kinds it cannot.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/device_test.h"
#include "varnsdk.h"

namespace {

// Adds nothing to DeviceTest; each test builds its own sim::Device from the options it needs and
// runs its checks inside it with RunFunction.
class FSInfo : public sim::test::DeviceTest {};

// A list of the given directories (the caller frees it).
VLIBC_LIST *ListOf(const std::vector<const char *> &dirs)
{
    // VLIBCListAdd takes the list's address, so the pointer returned is the one left after the
    // adds, not necessarily the one allocated here.
    VLIBC_LIST *list = VLIBCListAlloc(512);
    for (const char *d : dirs)
        VLIBCListAdd(&list, d);
    return list;
}

// n must be the number of slots, one per listed directory, not FSInfoGetAll's count of records.
// Empty slots are null, and EmptyListAndBadArguments shows FSInfoFree accepts nullptr.
void FreeAll(FS_INFO **slots, int n)
{
    for (int i = 0; i < n; ++i)
        FSInfoFree(slots[i]);
    std::free(slots);
}

// Copies the entries in index order, 0 to nItem-1, so a whole list can be compared with an
// expected vector, order and duplicates included.
std::vector<std::string> Items(const VLIBC_LIST *list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list->nItem; ++i)
        out.emplace_back(VLIBCListGet(list, i));
    return out;
}

// /volume1 keeps the default kind, which the tests find to be tmpfs, 64 MiB with 40000 KiB free.
// /volume2 is ext4, /volume3 ext3 and /volumeUSB1 a read-only ext2. Each ext volume is an image of
// the given size in MiB.
sim::DeviceOptions RealMounts()
{
    sim::DeviceOptions opts;
    sim::Volume v1{"/volume1"};
    v1.size_kib = 65536;
    v1.avail_kib = 40000;
    opts.AddVolume(v1);
    sim::Volume v2{"/volume2", 32};
    v2.fs = sim::VolumeFs::Ext4;
    opts.AddVolume(v2);
    sim::Volume v3{"/volume3", 16};
    v3.fs = sim::VolumeFs::Ext3;
    opts.AddVolume(v3);
    sim::Volume usb{"/volumeUSB1", 16};
    usb.fs = sim::VolumeFs::Ext2;
    usb.read_only = true;
    opts.AddVolume(usb);
    opts.MakeDir("/volume9");  // nothing mounted there
    return opts;
}

TEST_F(FSInfo, RecordsOfRealMounts)
{
    sim::Device dev(RealMounts());
    const sim::RunResult r = dev.RunFunction([] {
        // Not in mount-table order, with a directory that holds nothing and
        // one whose file system (proc) is of no known kind.
        VLIBC_LIST *list = ListOf({"/volumeUSB1", "/volume9", "/volume2", "/proc/../.sim/proc",
                                   "/volume1", "/volume3", "/.sim/proc"});
        FS_INFO **slots = nullptr;
        // The return counts the records made, while slots has one entry per listed directory, in
        // list order. Here 7 directories give 4 records (USB1, volume2, volume1, volume3) and
        // three null slots.
        const int n = FSInfoGetAll(list, &slots);
        ASSERT_NE(slots, nullptr);
        EXPECT_EQ(n, 4);

        const FS_INFO *usb = slots[0];
        ASSERT_NE(usb, nullptr);
        EXPECT_STREQ(usb->szMountPath, "/volumeUSB1");
        EXPECT_EQ(usb->nFSType, FS_TYPE_EXT3);  // ext2 shares the magic number
        EXPECT_EQ(usb->nStatus, FS_STATUS_RO);
        // The ext2 volume is an image file, so its device is a loop device rather than a fixed
        // name.
        EXPECT_EQ(std::string(usb->szDevice).rfind("/dev/loop", 0), 0u) << usb->szDevice;

        EXPECT_EQ(slots[1], nullptr);  // nothing mounted on /volume9

        const FS_INFO *ext4 = slots[2];
        ASSERT_NE(ext4, nullptr);
        EXPECT_EQ(ext4->nFSType, FS_TYPE_EXT4);  // by its name, not its magic number
        EXPECT_EQ(ext4->nStatus, FS_STATUS_RW);
        // ullTotal is in bytes. A 32 MiB ext4 image loses some space to its own metadata, so the
        // total is bounded by 20 MiB below and 32 MiB above.
        EXPECT_GT(ext4->ullTotal, 20u << 20);
        EXPECT_LE(ext4->ullTotal, 32u << 20);
        EXPECT_GT(ext4->ullTotalInodes, 0u);
        EXPECT_GT(ext4->ullFreeInodes, 0u);
        EXPECT_LE(ext4->ullFreeInodes, ext4->ullTotalInodes);

        EXPECT_EQ(slots[3], nullptr);  // a name that is not the table's spelling

        const FS_INFO *tmpfs = slots[4];
        ASSERT_NE(tmpfs, nullptr);
        EXPECT_EQ(tmpfs->nFSType, FS_TYPE_EXT3);  // tmpfs counts as ext3
        EXPECT_STREQ(tmpfs->szDevice, "tmpfs");
        // Free space is in bytes: 40000 KiB × 1024 = 40,960,000.
        EXPECT_EQ(tmpfs->ullAvail, 40000u * 1024);

        ASSERT_NE(slots[5], nullptr);
        EXPECT_EQ(slots[5]->nFSType, FS_TYPE_EXT3);  // ext3 by its magic number

        EXPECT_EQ(slots[6], nullptr);  // proc: unknown magic number, no record
        // Freed over list->nItem (7) rather than n (4), so every slot is visited, null ones
        // included.
        FreeAll(slots, list->nItem);
        VLIBCListFree(list);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    // Only a failed statfs is logged; an unknown kind is not.
    EXPECT_FALSE(r.SyslogContains("Failed to statfs")) << sim::test::Dump(r);
}

TEST_F(FSInfo, EmptyListAndBadArguments)
{
    // A default device is enough: every call here fails on its arguments or has an empty list to
    // work on.
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        VLIBC_LIST *list = VLIBCListAlloc(512);
        FS_INFO **slots = nullptr;
        // Even with nothing to report, an array is allocated and returned, and the caller must
        // free it.
        EXPECT_EQ(FSInfoGetAll(list, &slots), 0);
        EXPECT_NE(slots, nullptr);
        std::free(slots);

        // A non-null junk value, so the check below can tell that a null list makes FSInfoGetAll
        // clear the output rather than leave it.
        slots = reinterpret_cast<FS_INFO **>(&list);  // must be cleared
        EXPECT_EQ(FSInfoGetAll(nullptr, &slots), -1);
        EXPECT_EQ(slots, nullptr);
        EXPECT_EQ(FSInfoGetAll(list, nullptr), -1);
        VLIBCListFree(list);

        // A sentinel value: unlike FSInfoGetAll, FSInfoGet with a null path leaves the caller's
        // pointer untouched, as the next line checks.
        FS_INFO *info = reinterpret_cast<FS_INFO *>(0x1);
        EXPECT_EQ(FSInfoGet(nullptr, &info), -1);
        EXPECT_EQ(info, reinterpret_cast<FS_INFO *>(0x1));
        EXPECT_EQ(FSInfoGet("/volume1", nullptr), -1);
        FSInfoFree(nullptr);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("null input found in FSInfoGetAll()"));
    EXPECT_TRUE(r.SyslogContains("bad parameter"));
}

TEST_F(FSInfo, OneDirectory)
{
    sim::Device dev(RealMounts());
    const sim::RunResult r = dev.RunFunction([] {
        FS_INFO *info = nullptr;
        // FSInfoGet returns 1 when it makes a record, and 0 with a null pointer when nothing is
        // mounted there.
        ASSERT_EQ(FSInfoGet("/volume2", &info), 1);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->nFSType, FS_TYPE_EXT4);
        FSInfoFree(info);

        info = reinterpret_cast<FS_INFO *>(0x1);
        EXPECT_EQ(FSInfoGet("/volume9", &info), 0);
        EXPECT_EQ(info, nullptr);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(FSInfo, MountOverAMountTakesTheLaterLine)
{
    sim::DeviceOptions opts;
    sim::Volume v2{"/volume2", 32};
    v2.fs = sim::VolumeFs::Ext4;
    opts.AddVolume(v2);
    sim::Device dev(opts);
    // Mounted from outside the function, so the mount table holds a second /volume2 line. The
    // later one, with source "over" and 1 MiB (1 << 20 bytes), is the one reported.
    ASSERT_TRUE(dev.Run({"/bin/mount", "-t", "tmpfs", "-o", "size=1m", "over", "/volume2"}).ok());
    const sim::RunResult r = dev.RunFunction([] {
        VLIBC_LIST *list = ListOf({"/volume2"});
        FS_INFO **slots = nullptr;
        EXPECT_EQ(FSInfoGetAll(list, &slots), 1);
        ASSERT_NE(slots[0], nullptr);
        EXPECT_STREQ(slots[0]->szDevice, "over");
        EXPECT_EQ(slots[0]->ullTotal, 1u << 20);
        FreeAll(slots, 1);
        VLIBCListFree(list);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

// Kinds this machine cannot mount, and options it never shows, in a mount
// table of our own; statfs still measures the real directories.
constexpr char kCraftedMounts[] =
    "/dev/md2 /volume1 btrfs rw,relatime 0 0\n"
    "none /volume1 aufs rw 0 0\n"  // an aufs line never decides
    "gluster:/vol /volumeGluster1 fuse.glusterfs rw,user_id=0 0 0\n"
    "/dev/sdq1 /volume2 ext4 rw,corrupt 0 0\n"
    "/dev/sdr1 /volumeUSB1 vfat ro,relatime 0 0\n"
    "/dev/sds1 /volumeUSB2 ntfs rw 0 0\n"
    "/dev/gone /volume7 ext4 rw 0 0\n"
    "//nas/share /volume2/cifs cifs rw 0 0\n"
    "/dev/md2 /volume1 btrfs rw,relatime 0 0\n";

// The mount table is replaced, but statfs still runs on real directories, so each listed path
// except /volume7 is made here. /volume7 is left out so that its statfs fails.
sim::DeviceOptions CraftedMounts()
{
    sim::DeviceOptions opts;
    opts.SetProc("mounts", kCraftedMounts);
    for (const char *dir : {"/volumeGluster1", "/volume2", "/volumeUSB1", "/volumeUSB2", "/volume2/cifs"})
        opts.MakeDir(dir);
    return opts;
}

TEST_F(FSInfo, CraftedMountTable)
{
    sim::Device dev(CraftedMounts());
    const sim::RunResult r = dev.RunFunction([] {
        VLIBC_LIST *list = ListOf({"/volume1", "/volumeGluster1", "/volume2", "/volumeUSB1", "/volume7"});
        FS_INFO **slots = nullptr;
        // Five directories, four records: /volume7 yields a null slot.
        EXPECT_EQ(FSInfoGetAll(list, &slots), 4);
        ASSERT_NE(slots, nullptr);
        // /volume1 is named twice: the later line decides, counted once.
        ASSERT_NE(slots[0], nullptr);
        EXPECT_STREQ(slots[0]->szDevice, "/dev/md2");
        EXPECT_EQ(slots[0]->nFSType, FS_TYPE_EXT3);  // the directory really is tmpfs
        ASSERT_NE(slots[1], nullptr);
        EXPECT_EQ(slots[1]->nFSType, FS_TYPE_GLUSTERFS);  // by its name
        ASSERT_NE(slots[2], nullptr);
        EXPECT_EQ(slots[2]->nFSType, FS_TYPE_EXT4);
        EXPECT_EQ(slots[2]->nStatus, FS_STATUS_RO);  // "corrupt" in the options
        ASSERT_NE(slots[3], nullptr);
        // Read-only comes from "ro" in the vfat line's options.
        EXPECT_EQ(slots[3]->nStatus, FS_STATUS_RO);
        EXPECT_EQ(slots[4], nullptr);  // statfs fails: no such directory
        FreeAll(slots, list->nItem);
        VLIBCListFree(list);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    // Only the statfs failure is logged, naming the directory.
    EXPECT_TRUE(r.SyslogContains("Failed to statfs /volume7")) << sim::test::Dump(r);
}

TEST_F(FSInfo, PathEnumFiltersByPrefixAndMode)
{
    sim::Device dev(CraftedMounts());
    const sim::RunResult r = dev.RunFunction([] {
        VLIBC_LIST *list = VLIBCListAlloc(512);
        // A null filter passes every line. The list goes in by address, like VLIBCListAdd's.
        ASSERT_EQ(VARNFSPathEnum(nullptr, &list), 0);
        // Table order, duplicates kept, the aufs line left out.
        EXPECT_EQ(Items(list), (std::vector<std::string>{"/volume1", "/volumeGluster1", "/volume2",
                                                         "/volumeUSB1", "/volumeUSB2", "/volume7",
                                                         "/volume2/cifs", "/volume1"}));
        // Cleared between calls, since each check compares the whole list.
        VLIBCListClear(list);

        // A filter is a path prefix plus mode bits; a line must match the prefix and one of the
        // modes set.
        const VARN_FS_PATH_FILTER rw{"/volume", VARN_FS_PATH_RW};
        ASSERT_EQ(VARNFSPathEnum(&rw, &list), 0);
        // /volumeUSB1 is read-only; "rw,corrupt" still begins with "rw".
        EXPECT_EQ(Items(list), (std::vector<std::string>{"/volume1", "/volumeGluster1", "/volume2",
                                                         "/volumeUSB2", "/volume7", "/volume2/cifs",
                                                         "/volume1"}));
        VLIBCListClear(list);

        const VARN_FS_PATH_FILTER ro{"/volumeUSB", VARN_FS_PATH_RO};
        ASSERT_EQ(VARNFSPathEnum(&ro, &list), 0);
        EXPECT_EQ(Items(list), (std::vector<std::string>{"/volumeUSB1"}));
        VLIBCListClear(list);

        // An empty prefix with both modes passes every line but the aufs one: the same 8 as the
        // null filter.
        const VARN_FS_PATH_FILTER both{"", VARN_FS_PATH_RW | VARN_FS_PATH_RO};
        ASSERT_EQ(VARNFSPathEnum(&both, &list), 0);
        EXPECT_EQ(list->nItem, 8);
        VLIBCListFree(list);

        // A null list pointer is refused with -1, so callers must allocate the list before
        // enumerating.
        VLIBC_LIST *none = nullptr;
        EXPECT_EQ(VARNFSPathEnum(nullptr, &none), -1);
        EXPECT_EQ(VARNFSPathEnum(nullptr, nullptr), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(FSInfo, PathEnumOfTheRealTable)
{
    sim::Device dev(RealMounts());
    const sim::RunResult r = dev.RunFunction([] {
        VLIBC_LIST *list = VLIBCListAlloc(512);
        const VARN_FS_PATH_FILTER rw{"/volume", VARN_FS_PATH_RW};
        ASSERT_EQ(VARNFSPathEnum(&rw, &list), 0);
        // /volumeUSB1 is dropped as read-only and /volume9 has no mount; /volume1 passes as a
        // tmpfs line, whose options the test expects to begin with "rw".
        EXPECT_EQ(Items(list), (std::vector<std::string>{"/volume1", "/volume2", "/volume3"}));
        VLIBCListFree(list);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(FSInfo, AvailableSize)
{
    sim::Device dev(RealMounts());
    const sim::RunResult r = dev.RunFunction([] {
        // 40000 KiB gives 40,960,000 bytes. A missing path and a null one both give 0, so 0 cannot
        // tell failure from a full volume.
        EXPECT_EQ(VARNFSGetFSAvailSize("/volume1"), 40000u * 1024);
        EXPECT_EQ(VARNFSGetFSAvailSize("/volume1/no/such/path"), 0u);
        EXPECT_EQ(VARNFSGetFSAvailSize(nullptr), 0u);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("bad parameter"));
    // At least one log line must begin with the function's name followed by "(".
    bool prefixed = false;
    for (const std::string &line : r.SyslogTexts())
        prefixed = prefixed || line.rfind("fs_get_fs_avail_size(", 0) == 0;
    EXPECT_TRUE(prefixed) << sim::test::Dump(r);
}

}  // namespace
