// Faults of the device's programs: a wrapper in front of the real program
// that fails or is killed in the calls it is meant for and stays out of the
// way of all others.
#include <gtest/gtest.h>

#include "support/device_test.h"

namespace {

TEST(ProgramFaults, FireOnlyWhereAsked)
{
    VARN_REQUIRE_DEVICE();
    sim::DeviceOptions opts;
    sim::AddProgramFault(opts, "cksum=fail:bad.bin");
    sim::AddProgramFault(opts, "xz=kill@4");
    opts.Put("/data/good.bin", "good");
    opts.Put("/data/bad.bin", "bad");
    sim::Device dev(opts);

    // Another file: the device's own cksum, "-o 3" and all.
    sim::RunResult r = dev.Run({"/usr/bin/cksum", "-o", "3", "/data/good.bin"});
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_EQ(r.stdout_text, dev.Run({"/usr/lib/varnsim/cksum", "-o", "3", "/data/good.bin"}).stdout_text);
    EXPECT_NE(r.stdout_text, "");
    EXPECT_FALSE(dev.Exists(sim::kProgramFaultsFired));

    // The file it is meant for: nothing on standard output, status 1.
    r = dev.Run({"/usr/bin/cksum", "-o", "3", "/data/bad.bin"});
    EXPECT_EQ(r.exit_status, 1) << sim::test::Dump(r);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(dev.ReadFile(sim::kProgramFaultsFired), "cksum fail\n");

    // Every call of xz: four bytes of its output, then SIGKILL.
    r = dev.Run({"/bin/xz", "-c", "/data/good.bin"});
    EXPECT_EQ(r.signal, 9) << sim::test::Dump(r);
    EXPECT_EQ(r.stdout_text.size(), 4u);
    EXPECT_EQ(r.stdout_text, std::string("\xFD" "7zX"));
    EXPECT_EQ(dev.ReadFile(sim::kProgramFaultsFired), "cksum fail\nxz kill\n");
}

TEST(ProgramFaults, MalformedFaultsAreRefused)
{
    for (const char *spec : {"xz", "xz=explode", "gzip=fail", "cp=fail@", "cp=fail@12Q", "mv=fail:", "xz=kill@1G"}) {
        sim::DeviceOptions opts;
        EXPECT_THROW(sim::AddProgramFault(opts, spec), std::invalid_argument) << spec;
    }
}

}  // namespace
