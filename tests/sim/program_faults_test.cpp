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

// kill-caller: the program that ran it dies, past the shell in between;
// the faulty program itself ends with status 1.
TEST(ProgramFaults, KillCallerKillsTheProgramThatRanIt)
{
    VARN_REQUIRE_DEVICE();
    sim::DeviceOptions opts;
    sim::AddProgramFault(opts, "dd=kill-caller:of=/data/out");
    opts.Put("/data/in", "some bytes");
    sim::Device dev(opts);

    // timeout runs the command line and waits for it: it is the caller.
    const sim::RunResult r = dev.Run({"/usr/bin/timeout", "60", "/bin/sh", "-c",
                                      "/bin/dd if=/data/in of=/data/out 2>/dev/null; echo \"status $?\" > /data/st"});
    EXPECT_EQ(r.signal, 9) << sim::test::Dump(r);
    EXPECT_FALSE(dev.Exists("/data/out"));
    EXPECT_EQ(dev.ReadFile(sim::kProgramFaultsFired), "dd kill-caller\n");
    // The shell between them went on: dd ended with status 1. The shell
    // lost its parent with the caller and may not have written yet.
    const sim::RunResult wait = dev.Run(
        {"/usr/bin/timeout", "60", "/bin/sh", "-c", "while [ ! -s /data/st ]; do sleep 0.05; done"});
    ASSERT_EQ(wait.exit_status, 0) << "the shell never wrote its status\n" << sim::test::Dump(wait);
    EXPECT_EQ(dev.ReadFile("/data/st"), "status 1\n");
}

TEST(ProgramFaults, MalformedFaultsAreRefused)
{
    for (const char *spec : {"xz", "xz=explode", "gzip=fail", "cp=fail@", "cp=fail@12Q", "mv=fail:", "xz=kill@1G"}) {
        sim::DeviceOptions opts;
        EXPECT_THROW(sim::AddProgramFault(opts, spec), std::invalid_argument) << spec;
    }
}

}  // namespace
