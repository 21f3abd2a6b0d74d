// Running commands in the simulated device: status, signals, output,
// environment, standard input, working directory, time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/device_test.h"

namespace {

using namespace std::chrono_literals;

class DeviceRun : public sim::test::DeviceTest {};

TEST_F(DeviceRun, ExitStatusAndOutputAreCaptured)
{
    sim::Device dev;
    // The status, stdout and stderr of one command are captured separately.
    const sim::RunResult r = dev.Run({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.exit_status, 3) << sim::test::Dump(r);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.stdout_text, "out\n");
    EXPECT_EQ(r.stderr_text, "err\n");
    EXPECT_EQ(r.Describe(), "exit status 3");

    const sim::RunResult ok = dev.Run({"true"});
    EXPECT_TRUE(ok.ok()) << sim::test::Dump(ok);
}

TEST_F(DeviceRun, TerminatingSignalIsReported)
{
    sim::Device dev;
    const sim::RunResult r = dev.Run({"sh", "-c", "kill -SEGV $$"});
    EXPECT_EQ(r.signal, SIGSEGV) << sim::test::Dump(r);
    // A command killed by a signal reports -1 as its exit status, with the signal number in
    // signal.
    EXPECT_EQ(r.exit_status, -1);
    // SIGSEGV is 11 on Linux.
    EXPECT_NE(r.Describe().find("signal 11"), std::string::npos);
}

TEST_F(DeviceRun, LargeOutputOnBothStreamsIsCapturedWhole)
{
    sim::Device dev;
    // More than a pipe holds on each stream, written alternately.
    const sim::RunResult r = dev.Run(
        {"sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo \"o$i ..............................\"; "
                     "echo \"e$i\" >&2; i=$((i+1)); done"});
    // Both streams have to be drained while the command runs; a reader that emptied one stream
    // before the other would stall once the other pipe filled.
    ASSERT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_EQ(std::count(r.stdout_text.begin(), r.stdout_text.end(), '\n'), 3000);
    EXPECT_EQ(std::count(r.stderr_text.begin(), r.stderr_text.end(), '\n'), 3000);
    EXPECT_NE(r.stdout_text.find("o2999 "), std::string::npos);
    EXPECT_NE(r.stderr_text.find("e2999\n"), std::string::npos);
}

TEST_F(DeviceRun, StandardInputIsDevNull)
{
    sim::Device dev;
    // readlink shows what fd 0 is, and cat meets end of input at once and exits 0.
    const sim::RunResult r =
        dev.Run({"sh", "-c", "readlink /proc/self/fd/0; cat; echo \"read:$?\""});
    EXPECT_EQ(r.stdout_text, "/dev/null\nread:0\n") << sim::test::Dump(r);
}

TEST_F(DeviceRun, EnvironmentIsPathAndWhatTheTestGives)
{
    ::setenv("VARN_SIM_HOST_ONLY", "leak", 1);
    sim::DeviceOptions opts;
    opts.SetEnv("DEVICE_VAR", "d");
    sim::Device dev(opts);
    sim::RunOptions ro;
    ro.env["RUN_VAR"] = "r";
    // The host variable is set only around this run and removed right after it.
    const sim::RunResult r = dev.Run(
        {"sh", "-c", "echo \"$PATH|$DEVICE_VAR|$RUN_VAR|${VARN_SIM_HOST_ONLY-unset}\""}, ro);
    ::unsetenv("VARN_SIM_HOST_ONLY");
    // ${VAR-unset} prints "unset" only when the variable does not exist at all, so an empty leaked
    // value would still show.
    EXPECT_EQ(r.stdout_text, "/usr/sbin:/usr/bin:/sbin:/bin|d|r|unset\n") << sim::test::Dump(r);

    // ro.path replaces the default PATH; ro.env still carries RUN_VAR.
    ro.path = "/bin";
    EXPECT_EQ(dev.Run({"sh", "-c", "echo $PATH"}, ro).stdout_text, "/bin\n");
}

TEST_F(DeviceRun, ProgramIsFoundThroughPathAndCwdIsUsed)
{
    sim::DeviceOptions opts;
    opts.Put("/volume1/tool/hello", "#!/bin/sh\necho \"hello from $(pwd)\"\n", 0755);
    sim::Device dev(opts);

    sim::RunOptions ro;
    ro.cwd = "/volume1";
    EXPECT_EQ(dev.Run({"/volume1/tool/hello"}, ro).stdout_text, "hello from /volume1\n");
    ro.path = "/volume1/tool:/usr/bin:/bin";
    ro.cwd = "/tmp";
    // hello is found through the first PATH entry, and $(pwd) shows the new working directory.
    EXPECT_EQ(dev.Run({"hello"}, ro).stdout_text, "hello from /tmp\n");
}

TEST_F(DeviceRun, MissingProgramOrDirectoryGives127WithTheReason)
{
    sim::Device dev;
    const sim::RunResult r = dev.Run({"/volume1/nothing-here"});
    EXPECT_EQ(r.exit_status, 127);
    EXPECT_NE(r.stderr_text.find("cannot execute /volume1/nothing-here: No such file"),
              std::string::npos)
        << r.stderr_text;

    sim::RunOptions ro;
    ro.cwd = "/no/such/dir";
    // Even a program that exists gives 127 when the working directory is missing.
    const sim::RunResult c = dev.Run({"true"}, ro);
    EXPECT_EQ(c.exit_status, 127);
    EXPECT_NE(c.stderr_text.find("working directory /no/such/dir"), std::string::npos)
        << c.stderr_text;
}

TEST_F(DeviceRun, CommandOverTheTimeLimitIsKilled)
{
    sim::Device dev;
    sim::RunOptions ro;
    ro.timeout = 300ms;
    const sim::RunResult r = dev.Run({"sleep", "60"}, ro);
    EXPECT_TRUE(r.timed_out);
    // A run cut off by the time limit is ended with SIGKILL.
    EXPECT_EQ(r.signal, SIGKILL);
    // The result names the wait it was cut off in.
    EXPECT_EQ(r.waiting_in.rfind("sleep in ", 0), 0u) << r.waiting_in;
    EXPECT_NE(r.waiting_in.find("nanosleep"), std::string::npos) << r.waiting_in;
    EXPECT_NE(r.Describe().find(r.waiting_in), std::string::npos) << r.Describe();
    // The device goes on working.
    EXPECT_TRUE(dev.Run({"true"}).ok());
    // Without a limit of their own, the tests' runs end within a minute.
    EXPECT_EQ(sim::RunOptions{}.timeout, sim::test::kRunTimeLimit);
}

TEST_F(DeviceRun, PollCallbackRunsWhileTheCommandRuns)
{
    sim::Device dev;
    int calls = 0;
    std::string seen;
    sim::RunOptions ro;
    ro.poll_interval = 20ms;
    // on_poll is called from the test side about every 20 ms while the command runs, so it can
    // read device files the command is still writing.
    ro.on_poll = [&] {
        ++calls;
        if (auto p = dev.TryReadFile("/tmp/progress"))
            seen = *p;
    };
    // The 0.3 s sleep leaves room for about 15 polls, and the check below asks for more than one.
    const sim::RunResult r =
        dev.Run({"sh", "-c", "echo step > /tmp/progress; sleep 0.3"}, ro);
    ASSERT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_GT(calls, 1);
    EXPECT_EQ(seen, "step\n");
}

TEST_F(DeviceRun, BackgroundProcessKeepingOutputOpenDoesNotHoldTheRun)
{
    sim::Device dev;
    // The background sleep inherits the output pipes; the run must still return when the shell
    // exits.
    const sim::RunResult r = dev.Run({"sh", "-c", "sleep 30 & echo started"});
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_EQ(r.stdout_text, "started\n");
}

TEST_F(DeviceRun, CommandLeadsItsOwnSessionInTheDevicePidNamespace)
{
    sim::Device dev;
    // The shell's pid (inside the namespace, where init is 1) is also the
    // session of its child cut(1).
    const sim::RunResult r =
        dev.Run({"sh", "-c", "echo $$; cut -d' ' -f6 /proc/self/stat"});
    ASSERT_TRUE(r.ok()) << sim::test::Dump(r);
    const size_t nl = r.stdout_text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string pid = r.stdout_text.substr(0, nl);
    EXPECT_EQ(r.stdout_text, pid + "\n" + pid + "\n");
    EXPECT_GT(std::stoi(pid), 1);
    // A pid under 100 shows a fresh pid namespace.
    EXPECT_LT(std::stoi(pid), 100);  // a young namespace, not the host's pids
}

}  // namespace
