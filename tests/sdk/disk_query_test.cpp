// Disk queries inside the simulated device: the system device's path by the
// model's RAID trait, and a partition's geometry through the device's sfdisk
// reading the real partition table of a disk image.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/device_test.h"
#include "varnsdk.h"

namespace {

class DiskQuery : public sim::test::DeviceTest {};

TEST_F(DiskQuery, PartitionGeometryFromTheRealTable)
{
    sim::DeviceOptions opts;
    opts.model = sim::Model::Usb;
    opts.AddDisk({"sda", {{63, 530082, 0x83}, {530145, 100000, 0x82}, {1333332, 200000, 0xfd}}});
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        std::uint64_t start = 0;
        int id = 0;
        EXPECT_EQ(RCPartitionConfigs(3, "/dev/sda", &start, &id), 200000);
        EXPECT_EQ(start, 1333332u);
        EXPECT_EQ(id, 0xfd);
        EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, &id), 530082);
        EXPECT_EQ(start, 63u);
        EXPECT_EQ(id, 0x83);
        // An empty slot reads as a partition of 0 sectors at 0.
        EXPECT_EQ(RCPartitionConfigs(4, "/dev/sda", &start, &id), 0);
        EXPECT_EQ(start, 0u);

        // Failures leave the caller's values alone.
        start = 99;
        id = 98;
        EXPECT_EQ(RCPartitionConfigs(1, "/dev/sdb", &start, &id), -1);  // no such disk
        EXPECT_EQ(RCPartitionConfigs(5, "/dev/sda", &start, &id), -1);  // nothing printed
        EXPECT_EQ(RCPartitionConfigs(0, "/dev/sda", &start, &id), -1);  // not run at all
        EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &id), -1);
        EXPECT_EQ(start, 99u);
        EXPECT_EQ(id, 98);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    // The disk given as sda and as /dev/sda runs the same command.
    EXPECT_EQ(dev.ReadFile(sim::kSfdiskCallsPath),
              "-l\t-uS\t-N3\t/dev/sda\n-l\t-uS\t-N1\t/dev/sda\n-l\t-uS\t-N4\t/dev/sda\n"
              "-l\t-uS\t-N1\t/dev/sdb\n-l\t-uS\t-N5\t/dev/sda\n");
}

TEST_F(DiskQuery, ToolThatFailsAfterAParsableLineStillCounts)
{
    sim::DeviceOptions opts;
    opts.AddUsrFlavour("sbin/sfdisk",
                       "#!/bin/sh\nprintf '/dev/sda3\\t100\\t299   200 fd Linux\\nmore\\n'\nexit 3\n");
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        std::uint64_t start = 0;
        int id = 0;
        EXPECT_EQ(RCPartitionConfigs(3, "/dev/sda", &start, &id), 200);
        EXPECT_EQ(start, 100u);
        EXPECT_EQ(id, 253);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(DiskQuery, ToolThatPrintsNothingOrAnUnusableLine)
{
    for (const char *script : {"#!/bin/sh\nexit 0\n", "#!/bin/sh\necho '/dev/sda3 100 299 200 fd'\n"}) {
        sim::DeviceOptions opts;
        opts.AddUsrFlavour("sbin/sfdisk", script);
        sim::Device dev(opts);
        const sim::RunResult r = dev.RunFunction([] {
            std::uint64_t start = 5;
            int id = 6;
            EXPECT_EQ(RCPartitionConfigs(3, "/dev/sda", &start, &id), -1);
            EXPECT_EQ(start, 5u);
            EXPECT_EQ(id, 6);
        });
        EXPECT_TRUE(r.ok()) << script << sim::test::Dump(r);
    }
}

TEST_F(DiskQuery, SystemDevicePathFollowsTheRaidTrait)
{
    for (const bool raid : {true, false}) {
        sim::DeviceOptions opts;
        opts.Set("/etc.defaults/varninfo.conf", "supportraid", raid ? "yes" : "no");
        sim::Device dev(opts);
        const sim::RunResult r = dev.RunFunction([raid] {
            char path[32];
            EXPECT_EQ(VARNDiskSysDevicePathGet(path, sizeof path), 0);
            EXPECT_STREQ(path, raid ? "/dev/md0" : "/dev/sda1");
            // A short buffer gets a cut, terminated text.
            char small[5];
            std::memset(small, 'x', sizeof small);
            EXPECT_EQ(VARNDiskSysDevicePathGet(small, sizeof small), 0);
            EXPECT_STREQ(small, "/dev");
            EXPECT_EQ(VARNDiskSysDevicePathGet(nullptr, 32), -1);
            EXPECT_EQ(VARNDiskSysDevicePathGet(path, 0), -1);
            EXPECT_EQ(VARNDiskSysDevicePathGet(path, -1), -1);
        });
        EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
        EXPECT_TRUE(r.SyslogContains(
            "out put szDevPath can not be NULL and path length can't be zero"));
    }
}

}  // namespace
