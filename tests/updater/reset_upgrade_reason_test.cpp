// The upgrade-reason reset when memory runs out: a custom list that cannot
// be read whole is not written back, so none of its entries is lost. The
// service configuration lives at fixed paths, so the reset runs inside the
// simulated device.
#include <gtest/gtest.h>

#include <string>

#include "support/alloc_fault.h"
#include "support/device_test.h"
#include "updater.h"

namespace {

class ResetUpgradeReason : public sim::test::DeviceTest {};

TEST_F(ResetUpgradeReason, CustomListReadShortIsNotWrittenBack)
{
    constexpr char kRunLayer[] = "/run/varnservice/service/pkg.cfg";
    // More entries than the reset's list of 1 KiB holds: it must grow.
    std::string custom = R"({"custom":["kxo-upgrade")";
    for (int i = 0; i < 100; ++i)
        custom += ",\"entry-" + std::to_string(i) + "\"";
    custom += "]}";
    sim::DeviceOptions opts;
    opts.Set("/etc.defaults/VERSION", "buildnumber", "7135");
    opts.Put("/usr/varn/etc/varnservice.d/pkg.cfg",
             R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"is_package":"yes"})");
    opts.Put(kRunLayer, custom);
    sim::Device dev(opts);

    const sim::RunResult r = dev.RunFunction([] {
        sim::test::FailMallocFrom(2048);
        UPDTResetUpgradeReason();
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_EQ(dev.ReadFile(kRunLayer), custom);
    EXPECT_TRUE(r.SyslogContains("Failed to get info of pkg [0x0200 list_insert:")) << sim::test::Dump(r);
}

}  // namespace
