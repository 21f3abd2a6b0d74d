// The helper's way of running the built updater inside a device (in the
// sanitizer build too: an instrumented program needs /proc/self/maps).
#include <gtest/gtest.h>

#include "support/device_test.h"

namespace {

TEST(DeviceUpdater, BuiltUpdaterRunsFromTheVolume)
{
    VARN_REQUIRE_DEVICE();
    sim::DeviceOptions opts;
    sim::test::InstallUpdater(opts);
    sim::Device dev(opts);
    EXPECT_EQ(dev.Mode("/volume1/upd@te/updater").value_or(0) & 0777, 0755u);
    const sim::RunResult r = sim::test::RunUpdater(dev, {"-h"});
    EXPECT_FALSE(r.signal) << sim::test::Dump(r);
    EXPECT_NE(r.stdout_text.find("updater [-h]"), std::string::npos) << sim::test::Dump(r);
}

}  // namespace
