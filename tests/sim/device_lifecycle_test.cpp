// A device's life: access from the host, keeping the root, and a teardown
// that leaves no process, mount or loop device behind, also when the test
// process itself is killed; two devices never see each other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/device_leftovers.h"
#include "support/device_test.h"

namespace {

namespace fs = std::filesystem;
using sim::test::Eventually;
using sim::test::LoopsBackedBy;
using sim::test::ProcessesInNamespaceOf;
using sim::test::ProcessExists;
using sim::test::StillBound;

class DeviceLife : public sim::test::DeviceTest {};

std::string Slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The host's loop devices bound to `backing` (as the kernel names the file).
std::vector<std::string> LoopDevicesOf(const std::string &backing)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = e.path().filename();
        if (name.rfind("loop", 0) == 0 && Slurp(e.path() / "loop" / "backing_file") == backing + "\n")
            found.push_back(name);
    }
    return found;
}

// Mount entries of this (the host's) mount namespace that belong to a
// device: its tmpfs over /tmp and everything under it.
std::vector<std::string> DeviceMountsOnHost()
{
    std::vector<std::string> found;
    std::istringstream in(Slurp("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" varn-sim ") != std::string::npos ||
            line.find(" /tmp/root") != std::string::npos ||
            line.find(" /tmp/work") != std::string::npos)
            found.push_back(line);
    }
    return found;
}

TEST_F(DeviceLife, TeardownLeavesNoProcessMountOrLoopDevice)
{
    // A disk image loop-mounted by a setup step, as the simulator's block
    // devices are: mount(8) attaches it with auto-clear.
    const std::string image = "/tmp/work/lifecycle-" + std::to_string(getpid()) + ".img";
    sim::DeviceOptions opts;
    opts.AddSetupStep([image](const sim::DeviceOptions::SetupContext &ctx) {
        const std::string cmd = "truncate -s 2M " + image + " && mkfs.ext2 -q -F " + image +
                                " && mkdir -p " + ctx.root + "/mnt/disk && mount -o loop " +
                                image + " " + ctx.root + "/mnt/disk";
        if (std::system(cmd.c_str()) != 0)
            throw sim::Error("cannot loop-mount " + image);
    });
    pid_t init = -1;
    std::vector<pid_t> inside;
    std::map<std::string, std::string> loops;  // name -> diskseq
    {
        sim::Device dev(opts);
        init = dev.init_pid();
        ASSERT_TRUE(ProcessExists(init));
        // Strays: a background process and one in a session of its own.
        ASSERT_TRUE(dev.Run({"sh", "-c", "sleep 300 & setsid sleep 300 & true"}).ok());
        inside = ProcessesInNamespaceOf(init);
        EXPECT_GE(inside.size(), 3u);  // init and the two sleepers
        // The mounts exist, in the device's mount namespace only.
        const std::string dev_mounts = Slurp("/proc/" + std::to_string(init) + "/mountinfo");
        for (const char *m : {"/tmp/root/volume1 ", "/tmp/root/usr ", "/tmp/root/mnt/disk "})
            EXPECT_NE(dev_mounts.find(m), std::string::npos) << m << " in\n" << dev_mounts;
        EXPECT_EQ(DeviceMountsOnHost(), std::vector<std::string>{});
        EXPECT_TRUE(dev.Run({"grep", "-q", " /mnt/disk ext2 ", "/proc/mounts"}).ok());
        EXPECT_EQ(LoopDevicesOf(image).size(), 1u);
        // Its images (the setup step's and the system disk's) lie in its
        // own /tmp: while it lives, that file system names its loop devices.
        struct stat tmp {};
        ASSERT_EQ(stat(("/proc/" + std::to_string(init) + "/root/tmp").c_str(), &tmp), 0);
        loops = LoopsBackedBy(tmp.st_dev);
        EXPECT_GE(loops.size(), 1u);
    }
    EXPECT_FALSE(ProcessExists(init));
    for (pid_t pid : inside)
        EXPECT_FALSE(ProcessExists(pid)) << "pid " << pid << " outlived its device";
    EXPECT_EQ(DeviceMountsOnHost(), std::vector<std::string>{});
    // The kernel lets go of an auto-clear loop device once its last user is
    // gone: each is unbound, or bound anew for someone else, by then.
    for (const auto &[name, seq] : loops) {
        const std::string n = name, q = seq;
        EXPECT_TRUE(Eventually([&n, &q] { return !StillBound(n, q); }))
            << n << " still holds an image of the device";
    }
    EXPECT_TRUE(Eventually([&] { return LoopDevicesOf(image).empty(); }))
        << "loop device of " << image << " left bound";
}

TEST_F(DeviceLife, KilledTestProcessTakesItsDeviceAlong)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    std::fflush(nullptr);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        // A test process with a device and a stray, killed without warning.
        close(report[0]);
        try {
            sim::Device dev;
            dev.Run({"sh", "-c", "sleep 300 &"});
            const pid_t init = dev.init_pid();
            if (write(report[1], &init, sizeof init) != sizeof init)
                _exit(1);
            pause();
        } catch (...) {
        }
        _exit(1);
    }
    close(report[1]);
    pid_t init = -1;
    ASSERT_EQ(read(report[0], &init, sizeof init), static_cast<ssize_t>(sizeof init));
    close(report[0]);
    const std::vector<pid_t> inside = ProcessesInNamespaceOf(init);
    EXPECT_GE(inside.size(), 2u);
    kill(test, SIGKILL);
    int st;
    waitpid(test, &st, 0);
    for (pid_t pid : inside)
        EXPECT_TRUE(Eventually([pid] { return !ProcessExists(pid); }))
            << "pid " << pid << " outlived its killed test process";
}

TEST_F(DeviceLife, BuildsWhileOtherThreadsOfTheTestAllocate)
{
    // A device is started with fork(), so the C library's locks that
    // another thread holds at that moment (the allocator's) are consistent
    // in the device.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator does not take its locks around fork(): "
                    "with it, build devices while the test runs no other thread";
#endif
    std::atomic<bool> stop{false};
    std::thread churn([&stop] {
        while (!stop.load()) {
            std::vector<std::string> v;
            for (int i = 0; i < 64; ++i)
                v.emplace_back(static_cast<size_t>(100 + i * 37), 'x');
        }
    });
    for (int i = 0; i < 10; ++i) {
        sim::Device dev;
        EXPECT_TRUE(dev.Run({"true"}).ok());
        EXPECT_TRUE(dev.RunFunction([] { return std::string(1000, 'y').size() == 1000 ? 0 : 1; }).ok());
    }
    stop = true;
    churn.join();
}

TEST_F(DeviceLife, ShutdownIsFinalAndRepeatable)
{
    sim::Device dev;
    const pid_t init = dev.init_pid();
    EXPECT_TRUE(dev.alive());
    dev.Shutdown();
    dev.Shutdown();
    EXPECT_FALSE(dev.alive());
    EXPECT_FALSE(ProcessExists(init));
    EXPECT_THROW(dev.Run({"true"}), sim::Error);
    EXPECT_THROW(dev.ReadFile("/etc.defaults/VERSION"), sim::Error);
    EXPECT_THROW(dev.WriteFile("/tmp/x", "x"), sim::Error);
    EXPECT_THROW(dev.Mode("/etc.defaults/VERSION"), sim::Error);
    EXPECT_THROW(dev.ReadLink("/etc.defaults/VERSION"), sim::Error);
}

// The file functions a test calls many times hold no descriptor afterwards.
TEST_F(DeviceLife, FileAccessFromTheHostKeepsNoDescriptorOpen)
{
    sim::Device dev;
    auto open_fds = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd"))
            ++n;
        return n;
    };
    const size_t before = open_fds();
    for (int i = 0; i < 20; ++i) {
        dev.WriteFile("/volume1/f", "x");
        dev.MakeDir("/volume1/d", 0755);
        dev.Symlink("/volume1/l", "/volume1/f");
        dev.CopyHostFile("/proc/self/exe", "/volume1/copy", 0700);
        EXPECT_TRUE(dev.Mode("/volume1/f").has_value());
        EXPECT_FALSE(dev.Mode("/volume1/missing/f").has_value());
        EXPECT_EQ(dev.ReadLink("/volume1/l").value_or(""), "/volume1/f");
        EXPECT_FALSE(dev.ReadLink("/volume1/missing/l").has_value());
        EXPECT_TRUE(dev.Exists("/volume1/d"));
        dev.Remove("/volume1/copy");
    }
    EXPECT_EQ(open_fds(), before);
}

TEST_F(DeviceLife, HostReadsAndWritesTheRootAsTheDeviceSeesIt)
{
    sim::Device dev;
    dev.WriteFile("/tmp/update.message", "extramsg=\"hi\"\n", 0600);
    dev.MakeDir("/volume1/a/b", 0750);
    dev.Symlink("/volume1/abs", "/tmp/update.message");  // absolute, inside the root
    EXPECT_EQ(dev.Run({"cat", "/tmp/update.message"}).stdout_text, "extramsg=\"hi\"\n");
    EXPECT_EQ(dev.ReadFile("/volume1/abs"), "extramsg=\"hi\"\n");
    EXPECT_EQ(dev.Mode("/tmp/update.message").value_or(0) & 0777, 0600u);
    EXPECT_TRUE(dev.IsDir("/volume1/a/b"));
    EXPECT_EQ(dev.ListDir("/volume1"), (std::vector<std::string>{"a", "abs"}));

    ASSERT_TRUE(dev.Run({"sh", "-c", "echo made > /volume1/a/b/new; rm /tmp/update.message"}).ok());
    EXPECT_EQ(dev.ReadFile("/volume1/a/b/new"), "made\n");
    EXPECT_FALSE(dev.Exists("/tmp/update.message"));
    EXPECT_TRUE(dev.Exists("/volume1/abs"));  // the dangling link itself
    EXPECT_FALSE(dev.TryReadFile("/volume1/abs").has_value());
    EXPECT_THROW(dev.ReadFile("/volume1/abs"), sim::Error);
    dev.Remove("/volume1/abs");
    EXPECT_FALSE(dev.Exists("/volume1/abs"));

    // The host path works for tools, e.g. for people looking at a kept device.
    EXPECT_EQ(Slurp(dev.HostPath("/volume1/a/b/new")), "made\n");
    EXPECT_TRUE(fs::is_directory(dev.WorkPath()));
    // Host file copied in.
    dev.CopyHostFile("/proc/self/exe", "/volume1/copy", 0700);
    EXPECT_EQ(dev.Mode("/volume1/copy").value_or(0) & 0777, 0700u);
}

TEST_F(DeviceLife, KeptRootHoldsTheFilesAndTheSyslog)
{
    const fs::path keep = fs::temp_directory_path() / ("varn-sim-keep-" + std::to_string(getpid()));
    fs::remove_all(keep);
    {
        sim::DeviceOptions opts;
        opts.Put("/volume1/upd@te/VERSION", "buildnumber=\"7300\"\n", 0640);
        sim::Device dev(opts);
        dev.Run({"sh", "-c", "echo R:0 > /tmp/update.progress; ln -s x /volume1/lnk; "
                             "logger -t updater kept line"});
        EXPECT_EQ(dev.KeepTo(keep.string()), keep.string());
    }
    EXPECT_EQ(Slurp(keep / "volume1/upd@te/VERSION"), "buildnumber=\"7300\"\n");
    EXPECT_EQ(fs::status(keep / "volume1/upd@te/VERSION").permissions() & fs::perms::all,
              fs::perms(0640));
    EXPECT_EQ(Slurp(keep / "tmp/update.progress"), "R:0\n");
    EXPECT_EQ(fs::read_symlink(keep / "volume1/lnk"), "x");
    EXPECT_NE(Slurp(keep / "etc.defaults/varninfo.conf").find("os_name"), std::string::npos);
    EXPECT_NE(Slurp(keep / ".varnsim/syslog.txt").find("updater: kept line"), std::string::npos);
    EXPECT_FALSE(fs::exists(keep / "usr/bin"));  // the host's /usr is not copied
    EXPECT_TRUE(fs::is_symlink(keep / "proc/mounts"));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(keep / "proc/1")));  // no process links
    fs::remove_all(keep);
}

// Keeping writes only into a new or an empty directory, never over what is
// there and never through a link.
TEST_F(DeviceLife, KeepRefusesAnythingButANewOrEmptyDirectory)
{
    const fs::path base = fs::temp_directory_path() / ("varn-sim-keep-refused-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "full");
    { std::ofstream(base / "full" / "hosts") << "kept\n"; }
    { std::ofstream(base / "file") << "kept\n"; }
    fs::create_directories(base / "empty");
    fs::create_symlink(base / "empty", base / "link");
    sim::Device dev;
    for (const char *name : {"full", "file", "link", "no/such"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(dev.KeepTo((base / name).string()), sim::Error);
    }
    EXPECT_EQ(Slurp(base / "full" / "hosts"), "kept\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(base / "full"), fs::directory_iterator()), 1);
    EXPECT_EQ(Slurp(base / "file"), "kept\n");
    EXPECT_TRUE(fs::is_empty(base / "empty"));
    EXPECT_FALSE(fs::exists(base / "no"));
    EXPECT_EQ(dev.KeepTo((base / "empty").string()), (base / "empty").string());
    EXPECT_TRUE(fs::exists(base / "empty" / "etc.defaults" / "VERSION"));
    fs::remove_all(base);
}

TEST_F(DeviceLife, TwoDevicesDoNotSeeEachOther)
{
    sim::Device a;
    sim::Device b;
    ASSERT_TRUE(a.Run({"sh", "-c", "echo a > /tmp/mine; sleep 300 &"}).ok());
    EXPECT_FALSE(b.Exists("/tmp/mine"));
    EXPECT_EQ(b.Run({"test", "-e", "/tmp/mine"}).exit_status, 1);

    // System V semaphores (the boot lock uses one with a fixed key).
    constexpr key_t kKey = 0x18567539;
    const sim::RunResult made = a.RunFunction([] {
        const int id = semget(kKey, 1, IPC_CREAT | 0600);
        return id >= 0 ? 0 : 1;
    });
    ASSERT_TRUE(made.ok()) << sim::test::Dump(made);
    const sim::RunResult seen = b.RunFunction([] {
        return semget(kKey, 1, 0) < 0 && errno == ENOENT ? 0 : 1;
    });
    EXPECT_TRUE(seen.ok()) << "device b sees device a's semaphore";
    EXPECT_TRUE(a.RunFunction([] { return semget(kKey, 1, 0) >= 0 ? 0 : 1; }).ok());
    EXPECT_LT(semget(kKey, 1, 0), 0) << "the device's semaphore is on the host";

    // Processes: a's sleeper runs in a and is not among b's.
    const std::string list = "for p in /.varnsim/proc/[0-9]*; do cat $p/comm; done";
    EXPECT_NE(a.Run({"sh", "-c", list}).stdout_text.find("sleep\n"), std::string::npos);
    const sim::RunResult ps = b.Run({"sh", "-c", list});
    EXPECT_TRUE(ps.ok()) << sim::test::Dump(ps);
    EXPECT_EQ(ps.stdout_text.find("sleep"), std::string::npos) << sim::test::Dump(ps);
}

// This test binary run again, as the ordinary user 65534, on the tests of
// `filter`: its exit status and its standard output and error. It runs from
// a descriptor opened here, as root, so that a build tree the user cannot
// reach (a checkout under /root) does not keep it from running; it loads
// nothing from that tree (its libraries are the system's).
struct NobodyRun {
    int status = 0;
    std::string text;
};

NobodyRun RunThisBinaryAsNobody(const std::string &filter)
{
    NobodyRun r;
    const int exe = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (exe < 0) {
        ADD_FAILURE() << "open /proc/self/exe: " << std::strerror(errno);
        return r;
    }
    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        close(exe);
        return r;
    }
    const std::string arg = "--gtest_filter=" + filter;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(90);
        char *const argv[] = {program_invocation_name, const_cast<char *>(arg.c_str()), nullptr};
        fexecve(exe, argv, environ);
        dprintf(2, "fexecve as user 65534: %s\n", std::strerror(errno));
        _exit(92);
    }
    close(exe);
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return r;
    }
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        r.text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

// Without root the macro ends the test as skipped, its message the one line
// that says why. Run as root, this test runs itself again without root.
TEST(DeviceNoRoot, RequireDeviceSkipsWithoutRoot)
{
    if (geteuid() != 0) {
        VARN_REQUIRE_DEVICE();
        FAIL() << "VARN_REQUIRE_DEVICE() went on without root";
    }
    const NobodyRun r = RunThisBinaryAsNobody("DeviceNoRoot.RequireDeviceSkipsWithoutRoot");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.text;
    EXPECT_NE(r.text.find(": Skipped\nthe simulated device needs root (it mounts file systems in new "
                          "namespaces)\n[  SKIPPED ] DeviceNoRoot.RequireDeviceSkipsWithoutRoot "),
              std::string::npos)
        << r.text;
}

// Every test that needs a device skips without root, and the reason is
// printed once for them all.
TEST(DeviceNoRoot, WithoutRootTheTestsSkipWithOneLine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "already not root";
    const NobodyRun r = RunThisBinaryAsNobody("DeviceLife.*:DeviceNoRoot.RequireDeviceSkipsWithoutRoot");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.text;
    const std::string line = "NOTE: the simulated device needs root";
    const size_t at = r.text.find(line);
    EXPECT_NE(at, std::string::npos) << r.text;
    EXPECT_EQ(r.text.find(line, at + 1), std::string::npos) << "said more than once:\n" << r.text;
    // All of them skipped, none passed.
    size_t runs = 0;
    for (size_t i = r.text.find("[ RUN      ]"); i != std::string::npos; i = r.text.find("[ RUN      ]", i + 1))
        ++runs;
    EXPECT_GT(runs, 1u) << r.text;
    EXPECT_NE(r.text.find("[  SKIPPED ] " + std::to_string(runs) + " tests, listed below:"), std::string::npos)
        << r.text;
}

}  // namespace
