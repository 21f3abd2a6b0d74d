// The patch-file listing and the directory enumeration on a device volume
// whose directories keep no entry types.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/device_test.h"
#include "vlibc.h"
#include "vlibc_cxx.h"

namespace {

using Names = std::vector<std::string>;

Names Sorted(Names v)
{
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

// File systems that keep no entry type in their directories report every
// entry as DT_UNKNOWN: the listing must ask the inode instead of passing
// every entry over.
TEST(FileDirDevice, PatchFilesOnAFileSystemWithoutEntryTypes)
{
    VARN_REQUIRE_DEVICE();
    sim::DeviceOptions opts;
    sim::Volume vol{"/volume2", 16};
    vol.fs = sim::VolumeFs::Ext2;
    vol.untyped_dirents = true;
    opts.AddVolume(vol);
    opts.Put("/volume2/upd/zImage", "k");
    opts.Put("/volume2/upd/RedBoot Config", "c");
    opts.Put("/volume2/upd/hda1.tgz", "a");
    opts.Put("/volume2/upd/packages/x", "p");
    opts.Symlink("/volume2/upd/link", "zImage");
    sim::Device dev(opts);

    const sim::RunResult r = dev.RunFunction([] {
        // The premise: this file system really leaves the type out.
        DIR *d = opendir("/volume2/upd");
        ASSERT_NE(d, nullptr);
        int untyped = 0;
        while (const dirent *e = readdir(d))
            untyped += e->d_type == DT_UNKNOWN;
        closedir(d);
        EXPECT_GE(untyped, 5);

        char slots[8][64];
        int count = -1;
        EXPECT_EQ(VLIBCSystemPatchFileGet("/volume2/upd", slots, sizeof slots, &count), 0);
        Names listed;
        for (int i = 0; i < count; ++i)
            listed.emplace_back(slots[i]);
        EXPECT_EQ(Sorted(listed), (Names{"RedBoot Config", "zImage"}));

        vlibc::UniqueList list(512);
        EXPECT_EQ(VLIBCFileEnumDir("/volume2/upd", nullptr, list.addr(), VLIBC_ENUM_REG), 4);
        Names items;
        for (int i = 0; i < list->nItem; ++i)
            items.emplace_back(VLIBCListGet(list.get(), i));
        EXPECT_EQ(Sorted(items), (Names{"RedBoot Config", "hda1.tgz", "link", "zImage"}));
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}
