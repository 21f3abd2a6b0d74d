// GoogleTest helper for tests that run inside the simulated device.
//
// Build a device, run the updater or test code in it, look at the result:
//
//   #include "support/device_test.h"
//
//   TEST(MyArea, Something) {
//       VARN_REQUIRE_DEVICE();                        // skips without root
//       sim::DeviceOptions opts;                      // flash model, /volume1
//       opts.model = sim::Model::Emmc;                // or Flash, Usb
//       opts.installer = true;                        // no /initrd
//       opts.Set("/etc.defaults/VERSION", "buildnumber", "7135");
//       opts.Put("/volume1/upd@te/VERSION", "buildnumber=\"7300\"\n");
//       opts.AddVolume("/volume1", 64);               // MiB, real free space
//       sim::test::InstallUpdater(opts);              // the built updater
//       sim::Device dev(opts);
//
//       sim::RunResult r = sim::test::RunUpdater(dev, {"-h"});
//       EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
//       EXPECT_TRUE(r.SyslogContains("Start of the updater"));
//       EXPECT_EQ(dev.ReadFile("/tmp/update.progress"), "A:-21:      ");
//
//       // Library code with fixed paths runs inside (a forked copy of this
//       // test, chrooted in the device); EXPECT_/ASSERT_ failures in it are
//       // reported in this test, at their own file and line.
//       sim::RunResult f = dev.RunFunction([] {
//           char v[64] = "";
//           ASSERT_GT(VLIBCFileGetKeyValue("/etc.defaults/varninfo.conf", "os_name",
//                                          v, sizeof v, 0), 0);
//           EXPECT_STREQ(v, "KXO");
//       });
//       EXPECT_TRUE(f.ok()) << sim::test::Dump(f);
//   }
//
// Or derive the test from sim::test::DeviceTest, whose SetUp skips without
// root (call DeviceTest::SetUp() from an overriding SetUp).
//
// Helpers: see device/device.h for DeviceOptions, Device (Run, RunFunction,
// ReadFile, TryReadFile, WriteFile, Exists, ListDir, Syslog, HostPath, KeepTo)
// and RunResult (exit_status, signal, stdout_text, stderr_text, syslog with
// priority/ident/text, SyslogTexts(), SyslogContains()).
//
// A failed test keeps its device root: the teardown copies it to
// $VARN_SIM_KEEP_DIR (default /tmp)/varn-sim-<Suite_Test>-XXXXXX, prints that
// path and the captured syslog. VARN_SIM_KEEP=always keeps every root;
// VARN_SIM_HOLD=1 (test run from a terminal) also leaves the failed device
// alive until Enter and prints how to enter it.
#ifndef TESTS_SUPPORT_DEVICE_TEST_H
#define TESTS_SUPPORT_DEVICE_TEST_H

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "device/device.h"
#include "support/build_dir.h"

namespace sim::test {

// Where the updater is put by InstallUpdater and run by RunUpdater.
inline constexpr char kUpdaterDir[] = "/volume1/upd@te";

// Whether devices can be built here; without, prints one line saying why
// (once per process) and gives the reason for GTEST_SKIP.
bool DevicesAvailable(std::string *reason);

// The built updater binary (BuildDir()/updater/updater).
std::string UpdaterPath();

// Every command these tests run in a device is killed after this (the
// simulator's own default is minutes): one that waits for good, such as an
// updater waiting for a boot lock that was never given back, fails its test
// within a minute, and its result names the wait (RunResult::waiting_in).
inline constexpr std::chrono::seconds kRunTimeLimit{45};

// Places the built updater as <dir>/updater (mode 0755).
void InstallUpdater(DeviceOptions &opts, const std::string &dir = kUpdaterDir);
// Runs <dir>/updater with args from the working directory "/".
RunResult RunUpdater(Device &dev, const std::vector<std::string> &args,
                     RunOptions options = {}, const std::string &dir = kUpdaterDir);

// Everything of a result, for assertion messages: status, stdout, stderr
// and the syslog lines.
std::string Dump(const RunResult &r);

// Installs the hooks that report EXPECT_/ASSERT_ failures of RunFunction in
// the test and keep the root of a failed test. Called through kHooks below,
// so every test that includes this header has them.
bool InstallDeviceTestHooks();
inline const bool kHooks = InstallDeviceTestHooks();

// Fixture: skips every test of the suite when devices cannot be built.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
};

}  // namespace sim::test

namespace sim {
// gtest prints a RunResult with Dump().
void PrintTo(const RunResult &r, std::ostream *os);
}  // namespace sim

// Skips the current test (with the reason) when devices cannot be built.
#define VARN_REQUIRE_DEVICE()                                            \
    do {                                                                 \
        std::string varn_device_reason_;                                 \
        if (!::sim::test::DevicesAvailable(&varn_device_reason_))        \
            GTEST_SKIP() << varn_device_reason_;                         \
    } while (0)

#endif  // TESTS_SUPPORT_DEVICE_TEST_H
