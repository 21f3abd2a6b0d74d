// Test code run inside the device with RunFunction, and the reporting of
// its GoogleTest failures in the calling test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <fstream>
#include <sstream>
#include <string>

#include "support/device_test.h"

namespace {

class DeviceFunction : public sim::test::DeviceTest {};

// Reads the whole file into a string; it is called both on the host and inside the device.
std::string Slurp(const char *path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(DeviceFunction, RunsChrootedInTheDeviceAndReturnsItsStatus)
{
    sim::DeviceOptions opts;
    opts.Put("/etc.defaults/marker", "inside\n");
    sim::Device dev(opts);
    // The lambda runs inside the device's root, so fopen, access and Slurp resolve fixed paths
    // there; its int return becomes exit_status.
    const sim::RunResult r = dev.RunFunction([] {
        // Fixed paths are the device's.
        std::FILE *f = std::fopen("/tmp/update.progress", "w");
        if (!f)
            return 10;
        std::fputs("P:50:      ", f);
        std::fclose(f);
        // Output printed inside the device comes back in stdout_text.
        std::printf("cwd ok: %d\n", access("/etc.defaults/marker", R_OK) == 0);
        // The distinct codes show which step failed: 10 for the fopen, 11 for the read, and 7 only
        // when every step succeeded.
        return Slurp("/etc.defaults/marker") == "inside\n" ? 7 : 11;
    });
    EXPECT_EQ(r.exit_status, 7) << sim::test::Dump(r);
    EXPECT_EQ(r.stdout_text, "cwd ok: 1\n");
    EXPECT_EQ(dev.ReadFile("/tmp/update.progress"), "P:50:      ");

    // A void function ends with 0.
    EXPECT_TRUE(dev.RunFunction([] { std::puts("void"); }).ok());
}

TEST_F(DeviceFunction, SeesTheDeviceNotTheHost)
{
    // The pid in the name keeps two runs of the test on one host from sharing a marker.
    const std::string host_marker = "/tmp/varn-sim-host-marker-" + std::to_string(getpid());
    std::ofstream(host_marker) << "host";
    sim::Device dev;
    // EXPECT failures inside the lambda are reported in this test, so these checks count here even
    // though they run in the device.
    const sim::RunResult r = dev.RunFunction([&host_marker] {
        EXPECT_NE(access(host_marker.c_str(), F_OK), 0) << "the host's /tmp is visible";
        EXPECT_EQ(getpid() > 1, true);
        EXPECT_EQ(Slurp("/proc/self/maps").empty(), false);
    });
    std::remove(host_marker.c_str());
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(DeviceFunction, FailuresInsideAreReportedAtTheirLine)
{
    sim::Device dev;
    ::testing::TestPartResultArray results;
    sim::RunResult r;
    int expect_line = 0;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        // __LINE__ + 2 names the EXPECT_EQ inside the lambda, and the ASSERT_TRUE sits on the line
        // after it, hence expect_line + 1 below.
        expect_line = __LINE__ + 2;
        r = dev.RunFunction([] {
            EXPECT_EQ(1 + 1, 3) << "first marker";
            // ASSERT_TRUE returns from the lambda, so "not reached" is never printed.
            ASSERT_TRUE(false) << "second marker";
            std::puts("not reached");
        });
    }
    // Failed checks do not change the exit status: a void lambda still ends with 0.
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    EXPECT_EQ(r.stdout_text.find("not reached"), std::string::npos);
    ASSERT_EQ(results.size(), 2);
    const ::testing::TestPartResult &a = results.GetTestPartResult(0);
    const ::testing::TestPartResult &b = results.GetTestPartResult(1);
    EXPECT_EQ(a.type(), ::testing::TestPartResult::kNonFatalFailure);
    EXPECT_EQ(b.type(), ::testing::TestPartResult::kFatalFailure);
    EXPECT_STREQ(a.file_name(), __FILE__);
    EXPECT_STREQ(b.file_name(), __FILE__);
    EXPECT_EQ(a.line_number(), expect_line);
    EXPECT_EQ(b.line_number(), expect_line + 1);
    EXPECT_NE(std::string(a.message()).find("first marker"), std::string::npos);
    // The message of a failure from inside is marked as coming from the device, besides the text
    // the test gave it.
    EXPECT_NE(std::string(a.message()).find("inside the device"), std::string::npos);
    EXPECT_NE(std::string(b.message()).find("second marker"), std::string::npos);
}

TEST_F(DeviceFunction, CrashInsideIsAResultNotACrashOfTheTest)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        // Buffered standard output is written before the signal ends the process without flushing
        // it.
        std::fflush(stdout);
        ::raise(SIGABRT);
        return 0;
    });
    // The signal appears in r.signal, and the calling test keeps running.
    EXPECT_EQ(r.signal, SIGABRT) << sim::test::Dump(r);
}

TEST_F(DeviceFunction, ExceptionInsideGives125)
{
    sim::Device dev;
    // An exception that escapes the lambda ends the run with status 125 and its what() text on
    // stderr.
    const sim::RunResult r = dev.RunFunction([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(r.exit_status, 125);
    EXPECT_NE(r.stderr_text.find("boom"), std::string::npos);
}

TEST_F(DeviceFunction, ChildrenForkedInsideDoNotHoldTheRun)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        // The child sleeps for 30 seconds; the run must still return 4 at once, without waiting
        // for it.
        if (fork() == 0) {
            sleep(30);
            _exit(0);
        }
        return 4;
    });
    EXPECT_EQ(r.exit_status, 4) << sim::test::Dump(r);
}

}  // namespace
