// devsim as scripts use it: exit status, --json, faults, settings, files,
// and its own failures (125).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/device_leftovers.h"
#include "support/device_test.h"
#include "support/host_files.h"

namespace fs = std::filesystem;

namespace {

struct Ran {
    int status = -1;
    std::string out, err;
    long max_rss_kib = 0;  // the program's peak resident memory
};

// A pipe as the shell hands one over for <(...): its writer, a child,
// offers `bytes` bytes and exits 0 once they were all taken, 1 when the
// readers went away first.
class PipeWriter {
public:
    explicit PipeWriter(std::uint64_t bytes)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only its own end: a read end held here (of another pipe of
            // the test) would keep that pipe's writer waiting.
            if (dup2(p[1], 3) != 3 || close_range(4, ~0U, 0) != 0)
                _exit(2);
            signal(SIGPIPE, SIG_IGN);
            const std::string piece(1 << 16, 'y');
            for (std::uint64_t left = bytes; left > 0;) {
                const ssize_t n = write(3, piece.data(), std::min<std::uint64_t>(left, piece.size()));
                if (n <= 0)
                    _exit(1);
                left -= static_cast<std::uint64_t>(n);
            }
            _exit(0);
        }
        close(p[1]);
        fd_ = p[0];
    }
    ~PipeWriter() { AllTaken(); }

    int fd() const { return fd_; }
    std::string path() const { return "/dev/fd/" + std::to_string(fd_); }

    // Closes the test's read end and waits for the writer.
    bool AllTaken()
    {
        if (fd_ >= 0)
            close(std::exchange(fd_, -1));
        if (pid_ > 0) {
            int st = 0;
            waitpid(std::exchange(pid_, -1), &st, 0);
            all_taken_ = WIFEXITED(st) && WEXITSTATUS(st) == 0;
        }
        return all_taken_;
    }

private:
    int fd_ = -1;
    pid_t pid_ = -1;
    bool all_taken_ = false;
};

using varn::test::ReadAll;

// The last n lines of a text (each with its newline).
std::string LastLines(const std::string &text, size_t n)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    std::string out;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
        out += lines[i] + "\n";
    return out;
}

// The history of a good run of the sample package.
constexpr char kGoodHistory[] =
    "\"history\": [\"Start of the update...\", \"Upgrade from version 6.2.7000 to version 6.2.1.7321\", "
    "\"Congratulations!! The update has been completed!!\"]";

class Devsim : public sim::test::DeviceTest {
protected:
    void SetUp() override
    {
        sim::test::DeviceTest::SetUp();
        if (IsSkipped())
            return;
        char tmpl[] = "/tmp/varn-devsim-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        tmp_ = dir_ / "tmp";
        fs::create_directories(tmp_);
        devsim_ = sim::test::BuildDir() + "/sim/devsim/devsim";
        ASSERT_TRUE(fs::exists(devsim_)) << devsim_;
    }
    void TearDown() override
    {
        if (dir_.empty())
            return;
        ExpectNothingLeftInTmp();
        fs::remove_all(dir_);
    }

    // The programs run by Exec take tmp_ for their TMPDIR: whatever they
    // leave behind is found there.
    void ExpectNothingLeftInTmp() const
    {
        std::vector<std::string> left;
        for (const auto &e : fs::directory_iterator(tmp_))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{}) << "left in TMPDIR";
    }

    // Runs devsim with stdout and stderr to files; `inherit` stays open in
    // it (a pipe handed over as the shell does for <(...)).
    Ran Devsim_(std::vector<std::string> args, int inherit = -1) { return Exec(devsim_, std::move(args), inherit); }

    // "devsim run --quiet --json JSON ARGS...".
    Ran RunQuiet(const fs::path &json, const std::vector<std::string> &args)
    {
        std::vector<std::string> all = {"run", "--quiet", "--json", json.string()};
        all.insert(all.end(), args.begin(), args.end());
        return Devsim_(std::move(all));
    }

    // devsim's own failure: 125 and one line on standard error that starts
    // with `start`.
    static void ExpectOwnFailure(const Ran &r, const std::string &start)
    {
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
    }

    Ran Exec(const std::string &program, std::vector<std::string> args, int inherit = -1)
    {
        const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        const pid_t pid = Start(program, std::move(args), out, err, inherit);
        rusage ru {};
        const int st = Await(pid, &ru);
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadAll(out), ReadAll(err), ru.ru_maxrss};
    }

    // Starts the program with standard output and error to files and
    // TMPDIR in the test's own directory; `inherit` stays open in it.
    pid_t Start(const std::string &program, std::vector<std::string> args, const fs::path &out,
                const fs::path &err, int inherit = -1)
    {
        args.insert(args.begin(), program);
        const pid_t pid = fork();
        if (pid == 0) {
            std::freopen(out.c_str(), "w", stdout);
            std::freopen(err.c_str(), "w", stderr);
            setenv("TMPDIR", tmp_.c_str(), 1);
            if (inherit >= 0)
                fcntl(inherit, F_SETFD, 0);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    // Waits for a devsim or varnpkg started by the test. One still running
    // after the tests' time limit (a wait that never ends, such as an
    // updater waiting for a boot lock never given back) is stopped, and
    // fails the test naming what it and its device waited in.
    static int Await(pid_t pid, rusage *ru = nullptr)
    {
        rusage unused {};
        ru = ru ? ru : &unused;
        int st = 0;
        auto wait_until = [&](std::chrono::steady_clock::time_point until) {
            pid_t done = 0;
            while ((done = wait4(pid, &st, WNOHANG, ru)) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return done != 0;
        };
        if (wait_until(std::chrono::steady_clock::now() + sim::test::kRunTimeLimit))
            return st;
        const std::string waits = sim::DescribeWaits(pid);
        // SIGTERM first, so that devsim removes what it made; its device
        // ends with it.
        kill(pid, SIGTERM);
        if (!wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
            kill(pid, SIGKILL);
            wait4(pid, &st, 0, ru);
        }
        ADD_FAILURE() << "still running after " << sim::test::kRunTimeLimit.count() << " s, waiting: " << waits;
        return st;
    }

    fs::path dir_;
    fs::path tmp_;
    std::string devsim_;
};

TEST_F(Devsim, RunsTheSamplePackageAndWritesJson)
{
    const fs::path json = dir_ / "r.json";
    const Ran r = Devsim_({"run", "--model", "flash", "--json", json.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Not a terminal: no bar, only the report, the verdict last.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_NE(r.out.find("final progress: R:0\n"), std::string::npos) << r.out;
    EXPECT_EQ(LastLines(r.out, 5),
              "== verdict ==\n"
              "exit status:    0 (success)\n"
              "flash:          written and verified: RedBoot, zImage, rd.gz, vendor, RedBoot Config, FIS Directory\n"
              "boot partition: none on this model\n"
              "device root:    not kept (--keep DIR keeps it)\n");
    // dd's statistics come above the verdict.
    EXPECT_LT(r.out.find("records out"), r.out.find("== verdict =="));
    EXPECT_NE(r.out.find("Congratulations!! The update has been completed!!"), std::string::npos);
    const std::string j = ReadAll(json);
    EXPECT_NE(j.find("\"exit\": 0,"), std::string::npos) << j;
    // The sample package of a flash model writes the flash.
    EXPECT_NE(j.find("\"progress\": [\"A:10\", \"P:0\", \"P:10\", \"P:20\", \"P:30\", "), std::string::npos) << j;
    EXPECT_NE(j.find("\"P:100\", \"C:0\", "), std::string::npos) << j;
    EXPECT_NE(j.find("\"C:70\", \"C:100\", \"R:0\", \"R:0\"]"), std::string::npos) << j;
    // The post-action's results: the archive decompressed on the volume,
    // and the recovery directory of the system partition.
    EXPECT_NE(j.find("\"placement\": [\n    {\"name\": \"VarnUpgrade.tar\", \"size\": "), std::string::npos) << j;
    EXPECT_NE(j.find("\"recovery\": ["), std::string::npos) << j;
    EXPECT_NE(j.find("\"progress_final\": \"R:0\""), std::string::npos) << j;
    EXPECT_NE(j.find(kGoodHistory), std::string::npos) << j;
    EXPECT_NE(j.find("\"message\": {}"), std::string::npos) << j;
    EXPECT_NE(j.find("\"syscalls\": [\"405 1\", \"405 0\"],"), std::string::npos) << j;
    EXPECT_NE(j.find("\"journal\": ["), std::string::npos) << j;  // the kernel server's
    EXPECT_NE(j.find("Start of the updater..."), std::string::npos) << j;
    EXPECT_EQ(j.find("\"root\""), std::string::npos) << "no root unless kept";
    EXPECT_NE(j.find("\"exit_name\": \"\",\n  \"exit_meaning\": \"success\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"flash\": {\"outcome\": \"written and verified: RedBoot, zImage, rd.gz, vendor, "
                     "RedBoot Config, FIS Directory\", \"parts\": {\"RedBoot\": \"written and verified\", "),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\"boot_partition\": {\"outcome\": \"none on this model\", \"parts\": {}}"),
              std::string::npos)
        << j;
    // The updater's own output: dd's statistics of the backup.
    EXPECT_NE(j.find("\"stdout\": \"\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"stderr\": \"16+0 records in\\n16+0 records out\\n"), std::string::npos) << j;
}

// A failed write rolled back: the verdict names the code, the stage and
// what the flash went through; --json - keeps standard output for the JSON.
TEST_F(Devsim, VerdictOfARollBackAndJsonOnStandardOutput)
{
    const Ran r = Devsim_({"run", "--fail", "mtd.zImage.write=1+3:EIO", "--json", "-"});
    EXPECT_EQ(r.status, 20) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("{\n  \"exit\": 20,\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 3), "\n}\n") << r.out;
    EXPECT_NE(r.out.find("\"exit_name\": \"UPDT_ERR_VERSION_POLICY\",\n  \"exit_meaning\": \"writing the flash "
                         "partitions failed\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"zImage\": \"rolled back\""), std::string::npos) << r.out;
    EXPECT_EQ(LastLines(r.err, 5),
              "== verdict ==\n"
              "exit status:    20 UPDT_ERR_VERSION_POLICY: writing the flash partitions failed, in the stage P "
              "(flash)\n"
              "flash:          rolled back: RedBoot, zImage, rd.gz, vendor, RedBoot Config, FIS Directory (the whole "
              "flash is as before the run)\n"
              "boot partition: none on this model\n"
              "device root:    not kept (--keep DIR keeps it)\n");

    // Nothing written: the analysis refused the package.
    const Ran refused = Devsim_({"run", "--set", "/etc.defaults/VERSION:buildnumber=9999"});
    EXPECT_EQ(refused.status, 10) << refused.out << refused.err;
    EXPECT_EQ(LastLines(refused.out, 4),
              "exit status:    10 UPDT_ERR_BUILD_NOT_NEWER: the package's build number is not newer than the "
              "installed one, in the stage A (analysis)\n"
              "flash:          untouched\n"
              "boot partition: none on this model\n"
              "device root:    not kept (--keep DIR keeps it)\n");
}

// The live bar on a terminal: a failure is the failed stage and its code,
// never a negative percentage.
TEST_F(Devsim, BarShowsAFailureAsStageAndCode)
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(devsim_.c_str(), devsim_.c_str(), "run", "--fail", "mtd.zImage.write=1+3:EIO", nullptr);
        _exit(127);
    }
    std::string screen;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        screen.append(buf, static_cast<size_t>(n));
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 20) << screen;
    EXPECT_NE(screen.find("]  P  failed, code 20"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("-20%"), std::string::npos) << screen;
    EXPECT_NE(screen.find("%  flash"), std::string::npos) << screen;
}

TEST_F(Devsim, BootDeviceModelsRunTheirSamplePackagesAndShowTheBootPartition)
{
    struct Row {
        const char *model;
        const char *device;
        std::vector<std::string> files;  // on the boot partition afterwards
        const char *verdict;             // its line in the verdict
    };
    const Row rows[] = {
        {"usb", "/dev/varnboot2", {"checksum.varn", "indexdb.txz", "varnhdpack_img.txz"},
         "boot partition: /dev/varnboot2 installed from the package: indexdb.txz, varnhdpack_img.txz; removed: "
         "hda1.tgz; changed: checksum.varn\n"},
        {"emmc", "/dev/sda4", {"checksum.varn", "hda1.tgz", "indexdb.txz", "varnhdpack_img.txz"},
         "boot partition: /dev/sda4 installed from the package: hda1.tgz, indexdb.txz, varnhdpack_img.txz; "
         "changed: checksum.varn\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.model);
        const fs::path json = dir_ / "r.json";
        const Ran r = Devsim_({"run", "--model", row.model, "--json", json.string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("boot partition ") + row.device + " after the run:\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("install flag:   0\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(row.verdict), std::string::npos) << r.out;
        const std::string j = ReadAll(json);
        EXPECT_NE(j.find(std::string("\"device\": \"") + row.device + "\", \"files\": ["), std::string::npos) << j;
        size_t at = 0;
        for (const std::string &f : row.files) {
            at = j.find("{\"name\": \"" + f + "\", \"size\": ", at);
            EXPECT_NE(at, std::string::npos) << f << " in " << j;
        }
        EXPECT_NE(j.find("\"install_flag\": 0,"), std::string::npos) << j;
        EXPECT_NE(j.find(kGoodHistory), std::string::npos) << j;
    }
}

TEST_F(Devsim, BootFaultsAndKernelSettingsReachTheDevice)
{
    struct Row {
        std::vector<std::string> args;
        int status;
        const char *line;  // in the summary
    };
    const Row rows[] = {
        {{"--model", "usb", "--fail", "boot.verify=5"}, 21, "failed to verify images, retry 4"},
        {{"--model", "emmc", "--fail", "boot.mount=EIO"}, 21, "Fail to mount volume [/dev/sda4] on [/tmp/bootmnt]"},
        {{"--model", "usb", "--fail", "boot.copy=indexdb.txz"}, 16,
         "boot partition: /dev/varnboot2 restored: checksum.varn, hda1.tgz, indexdb.txz, varnhdpack_img.txz\n"},
        {{"--model", "usb", "--cmdline", "console=ttyS0 skip_uboot_upd"}, 0, "skip_uboot_upd Flag found"},
        // A good eMMC run mounts its boot partition once (and a second time
        // only for a roll-back): the third mount never comes.
        {{"--model", "emmc", "--fail", "boot.mount=3:EIO"}, 0, "boot.mount=3+1:EIO"},
        {{"--model", "usb", "--fail", "boot.verify=7"}, 21, "boot.verify=2:indexdb.txz"},
        // A flash model that says it booted from a USB device takes that
        // road and finds no boot partition.
        {{"--model", "flash", "--dyn-module", "1"}, 21, "fail to unlock boot partition"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        const fs::path json = dir_ / "r.json";
        const Ran r = RunQuiet(json, row.args);
        // Killed by a signal: the time limit cut the run off (Await names
        // its wait), or it crashed. The rows after a cut-off run would wait
        // out the limit as well (a boot lock never given back holds every
        // USB row), so the table ends at the first one.
        ASSERT_NE(r.status, -1) << "devsim was killed; the rows after it are not run";
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        EXPECT_NE(r.out.find(row.line), std::string::npos) << r.out;
    }
}

TEST_F(Devsim, ExitStatusIsTheUpdatersAndFaultsReachTheDevice)
{
    const fs::path json = dir_ / "r.json";
    const Ran r = Devsim_({"run", "--quiet", "--fail", "syscall405.0=EIO", "--json", json.string(),
                           "--", "-g"});
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    const std::string j = ReadAll(json);
    EXPECT_NE(j.find("\"exit\": 23,"), std::string::npos) << j;
    EXPECT_NE(j.find("\"progress_final\": \"R:-23\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"message\": {\"extramsg\": \"Please reboot the system and upgrade "
                     "immediately.\"}"),
              std::string::npos)
        << j;

    EXPECT_EQ(Devsim_({"run", "--quiet", "--", "-z"}).status, 255);
}

// A partition that starts locked, and a fault that cannot fire (its offset
// is beyond the partition): the run is good, and devsim says that the fault
// tested nothing.
TEST_F(Devsim, LockedPartitionAndUnfiredFault)
{
    const fs::path json = dir_ / "r.json";
    const Ran r = Devsim_({"run", "--quiet", "--locked", "zImage", "--locked", "RedBoot Config", "--fail",
                           "mtd.zImage.corrupt=99999999", "--json", json.string(), "--", "-g"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("faults that never fired:\n  mtd.zImage.corrupt=99999999:1\n"), std::string::npos)
        << r.out;
    const std::string j = ReadAll(json);
    EXPECT_NE(j.find("\"unfired_faults\": [\"mtd.zImage.corrupt=99999999:1\"]"), std::string::npos) << j;
    EXPECT_NE(j.find("\"event\":\"MEMUNLOCK\",\"dev\":\"mtd1\",\"part\":\"zImage\""), std::string::npos) << j;
    EXPECT_EQ(j.find("\"result\":\"EROFS\""), std::string::npos) << "an erase or write met a lock: " << j;

    // Without faults there is nothing to report.
    const Ran clean = RunQuiet(json, {"--", "-g"});
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_EQ(clean.out.find("never fired"), std::string::npos) << clean.out;
    EXPECT_NE(ReadAll(json).find("\"unfired_faults\": []"), std::string::npos);
}

TEST_F(Devsim, SettingsFilesAndKeptRoot)
{
    const fs::path tool = dir_ / "manutil";
    {
        std::ofstream(tool) << "#!/bin/sh\necho \"$1 $2\" > /tmp/manutil.out\n";
    }
    fs::permissions(tool, fs::perms(0755));
    const fs::path keep = dir_ / "root";
    const fs::path json = dir_ / "r.json";
    const Ran r = Devsim_({"run", "--model", "emmc", "--installer", "--volume-size", "32", "--set",
                           "/etc.defaults/VERSION:buildnumber=7135", "--put",
                           tool.string() + ":/volume1/upd@te/updater_manutil", "--keep",
                           keep.string(), "--json", json.string(), "--", "-g"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // -g on an eMMC model targets /tmp.
    EXPECT_EQ(ReadAll(keep / "tmp/manutil.out"), "/volume1/upd@te /tmp\n");
    EXPECT_NE(ReadAll(keep / "etc.defaults/VERSION").find("buildnumber=\"7135\""), std::string::npos);
    EXPECT_FALSE(fs::exists(keep / "initrd")) << "installer environment";
    EXPECT_NE(ReadAll(json).find("\"root\": \"" + keep.string() + "\""), std::string::npos);
}

TEST_F(Devsim, StorageOptionsShapeTheAnalysis)
{
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string extramsg;  // empty: none
    };
    const std::string version = "/volume1/upd@te/VERSION:";
    const std::vector<Row> rows = {
        // The resizable layout counts 361431 KiB.
        {{"--model", "usb", "--disk", "sda=63+530082:83,530145+100000:82,1333332+200000:fd", "--set",
          version + "extractsize=351192"},
         16,
         "System volume is insufficient to extract upgrade patch, please backup all files and restore "
         "to factory default."},
        {{"--md0", "500000", "--set", version + "extractsize=489760"}, 0, ""},
        {{"--package-marker", "IDrive", "--package-marker", "Asterisk"}, 20, "iDrive<br>Asterisk"},
        {{"--volume", "/volume1:size=900M,avail=600000", "--set", version + "packageextractsize=300000"},
         16,
         "Insufficient capacity for update. Please make sure the volume has at least 586.00 MB "
         "available."},
        {{"--volume", "/volume1:size=900M,avail=600004K", "--set", version + "packageextractsize=300000"}, 0, ""},
        {{"--installer", "--system-on-disk", "7400"}, 10, ""},
        {{"--installer", "--model", "usb", "--system-on-disk", "7100"}, 0, ""},
        {{"--installer", "--model", "usb", "--no-system-disk", "--disk", "sda=2048+1000000:fd"}, 5, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        const fs::path json = dir_ / "r.json";
        const Ran r = RunQuiet(json, row.args);
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        const std::string j = ReadAll(json);
        if (row.extramsg.empty())
            EXPECT_NE(j.find("\"message\": {}"), std::string::npos) << j;
        else
            EXPECT_NE(j.find(row.extramsg + "\"}"), std::string::npos) << j;
    }
}

// The pre-check's inputs through devsim's options: the package's texts, an
// installed package, a volume short of room; its verdict in the summary and
// in --json (null when none was written).
TEST_F(Devsim, PreCheckVerdictInSummaryAndJson)
{
    const fs::path json = dir_ / "r.json";
    const Ran r = RunQuiet(json, {"--text", "ger:never_support_desc=Not supported:", "--text",
                                  "ger:full_volume_desc=No room.", "--text", "ger:confirm_continue=Continue?",
                                  "--package-marker", "Asterisk", "--volume", "/volume1:size=900M,avail=600000",
                                  "--set", "/volume1/upd@te/VERSION:packageextractsize=300000", "--", "-p", "-l",
                                  "ger"});
    EXPECT_EQ(r.status, 62) << r.out << r.err;
    const std::string reason =
        "Not supported:<li style=\"list-style-position: inside;\">Asterisk</li><br>No room.<br>Continue?";
    EXPECT_NE(r.out.find("pre-check reason file:\n  can_continue=yes\n  reason=" + reason + "\n"), std::string::npos)
        << r.out;
    const std::string j = ReadAll(json);
    EXPECT_NE(j.find("\"customized_reason\": {\"can_continue\": \"yes\", \"reason\": \"Not supported:<li "
                     "style=\\\"list-style-position: inside;\\\">Asterisk</li><br>No room.<br>Continue?\"},"),
              std::string::npos)
        << j;

    // Texts of another language are not the ones asked for.
    const Ran other = RunQuiet(json, {"--text", "enu:confirm_continue=Continue?", "--", "-p", "-l", "ger"});
    EXPECT_EQ(other.status, 62) << other.out << other.err;
    EXPECT_NE(ReadAll(json).find("\"customized_reason\": null,"), std::string::npos);

    const Ran update = RunQuiet(json, {});
    EXPECT_EQ(update.status, 0) << update.out << update.err;
    EXPECT_EQ(update.out.find("pre-check reason file"), std::string::npos) << update.out;
    EXPECT_NE(ReadAll(json).find("\"customized_reason\": null,"), std::string::npos);
}

// Whatever devsim cannot run is one line on standard error and 125, before
// anything is built or written; each line says what is wrong.
TEST_F(Devsim, OwnFailuresAre125WithOneLine)
{
    const fs::path file = dir_ / "file";
    std::ofstream(file) << "x\n";
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A package whose VERSION leads out of it.
    const fs::path pkg = dir_ / "pkg";
    fs::create_directories(pkg);
    std::ofstream(dir_ / "VERSION") << "unique=\"x\"\n";
    fs::create_symlink("../VERSION", pkg / "VERSION");
    const fs::path pkg_abs = dir_ / "pkg-abs";
    fs::create_directories(pkg_abs);
    fs::create_symlink("/etc/passwd", pkg_abs / "VERSION");
    fs::create_symlink(file, dir_ / "json-link");
    // More than the device's /run (16 MiB) or /volume1 (256 MiB) holds:
    // sparse files, a package holding one, and a pipe that never ends.
    const fs::path big = dir_ / "big";
    std::ofstream(big).close();
    fs::resize_file(big, 20 << 20);
    const fs::path big_pkg = dir_ / "big-pkg";
    fs::create_directories(big_pkg);
    std::ofstream(big_pkg / "hda1.tgz").close();
    fs::resize_file(big_pkg / "hda1.tgz", 300 << 20);
    PipeWriter endless(std::uint64_t{256} << 20), endless_set(std::uint64_t{256} << 20);

    struct Case {
        std::vector<std::string> args;
        std::string says;
        int inherit = -1;  // a pipe handed over as the shell does
    };
    const std::vector<Case> cases = {
        {{"run", "--bogus"}, "unknown option --bogus"},
        {{"run", "--model", "nas"}, "unknown model \"nas\""},
        {{"run", "--fail", "syscall405.7=EIO"}, "syscall405.7"},
        {{"run", "--fail", "syscall405.1=EBOGUS"}, "EBOGUS"},
        {{"run", "--fail", "mtd.zImage.erase=short"}, "mtd.zImage.erase=short"},
        {{"run", "--fail", "mtd.zImage.stuck=1:0x100"}, "mtd.zImage.stuck=1:0x100"},
        {{"run", "--locked", "kernel"}, "--locked kernel: the flash model's flash has no such partition"},
        // A fault that could never fire names the model's partitions.
        {{"run", "--fail", "mtd.nopart.write=EIO"},
         "--fail mtd.nopart.write=EIO: the flash model's flash has no such partition (\"RedBoot\", \"zImage\", "
         "\"rd.gz\", \"vendor\", \"RedBoot Config\", \"FIS Directory\")"},
        {{"run", "--model", "usb", "--fail", "mtd.zImage.corrupt=5"},
         "--fail mtd.zImage.corrupt=5: the usb model's flash has no such partition (\"RedBoot\", \"RedBoot Config\")"},
        {{"run", "--model", "usb", "--locked", "zImage"}, "--locked zImage: the usb model's flash has no such partition"},
        {{"run", "--set", "nokey"}, "--set needs /DEVICE/PATH:KEY=VALUE"},
        {{"run", "--package", "/nonexistent/package"}, "--package /nonexistent/package: No such file or directory"},
        {{"run", "--disk", "sda"}, "--disk needs NAME=PART"},
        {{"run", "--disk", "sda=1+2,3+4,5+6,7+8,9+10"}, "one to four partitions"},
        {{"run", "--disk", "sda=1+x"}, "bad sector count"},
        {{"run", "--disk", "../sda=63+1000"}, "--disk ../sda=63+1000: \"../sda\" is not a plain device name"},
        {{"run", "--disk", "sd/a=63+1000"}, "\"sd/a\" is not a plain device name"},
        {{"run", "--md0", "12Q"}, "bad --md0 size"},
        {{"run", "--volume", "/volume2:fs=xfs"}, "unknown volume file system xfs"},
        {{"run", "--volume", "/volume2:fs=ext4,size=8M,avail=100M"},
         "--volume /volume2:fs=ext4,size=8M,avail=100M: its free space of 102400 KiB is more than its size, 8192 KiB"},
        {{"run", "--volume", "/volume1:avail=300M"},
         "--volume /volume1:avail=300M: its free space of 307200 KiB is more than its size, 262144 KiB"},
        {{"run", "--package-marker", "../x"}, "bad package name"},
        {{"run", "--text", "../x:a=b"}, "--text needs LANG:KEY=VALUE"},
        {{"run", "--text", "enu:=b"}, "--text needs LANG:KEY=VALUE"},
        {{"run", "--text", "enu-key"}, "--text needs LANG:KEY=VALUE"},
        {{"run", "--installer", "--system-on-disk", "new"}, "bad build number"},
        {{"run", "--installer", "--system-on-disk", "7000@/dev/sdz1"}, "/dev/sdz1"},
        {{"run", "--model", "flash", "--fail", "boot.full=1"}, "the flash model has no boot partition"},
        {{"run", "--model", "usb", "--fail", "boot.verify=0"}, "boot.verify=0"},
        {{"run", "--model", "usb", "--fail", "boot.mount=2:EBOGUS"}, "unknown errno EBOGUS"},
        {{"run", "--model", "usb", "--fail", "boot.copy=a/b"}, "boot.copy=a/b"},
        {{"run", "--model", "usb", "--fail", "boot.format=1"}, "unknown boot fault format"},
        {{"run", "--dyn-module", "one"}, "--dyn-module needs a whole number, got one"},
        {{"run", "--fail", "xz=explode"}, "bad program fault \"xz=explode\""},
        {{"run", "--fail", "gzip=fail"}, "gzip=fail"},
        {{"run", "--fail", "cp=fail@lots"}, "bad byte count"},
        {{"run", "--hda1-size", "0"}, "bad --hda1-size 0"},
        {{"run", "--hda1-size", "300"}, "--hda1-size 300: the package and the updater take "},
        {{"run", "--volume-size", "64", "--hda1-size", "64"}, ", more than /volume1 holds (64 MiB;"},
        {{"run", "--package", big_pkg.string()}, ", more than /volume1 holds (256 MiB;"},
        {{"run", "--put", big.string() + ":/run/x"},
         big.string() + " holds 20971520 bytes, more than the room left for it in /run on the device"},
        {{"run", "--put", endless.path() + ":/run/x"}, "cannot write /run/x: No space left on device", endless.fd()},
        {{"run", "--put", endless_set.path() + ":/run/x", "--set", "/run/x:a=b"},
         "cannot write /run/x: No space left on device",
         endless_set.fd()},
        {{"run", "--package", "/tmp", "--hda1-size", "4"}, "not with --package"},
        {{"walk"}, "unknown command \"walk\""},
        {{}, "no command"},
        // A typo in a device directory must not make a new file there.
        {{"run", "--set", "/etc.default/VERSION:buildnumber=1"}, "the device has no directory /etc.default"},
        {{"run", "--put", file.string() + ":/volume1/upd@tee/x"}, "the device has no directory /volume1/upd@tee"},
        {{"run", "--set", "/volume1:a=b"}, "/volume1 is a directory on the device"},
        // Never wait for a writer that may never come.
        {{"run", "--put", fifo.string() + ":/tmp/x"}, "it is a named pipe (FIFO)"},
        {{"run", "--put", dir_.string() + ":/tmp/x"}, "it is a directory"},
        {{"run", "--package", file.string()}, "not a directory"},
        {{"run", "--model", "--quiet"}, "--model needs a value, but the next word is the option --quiet"},
        {{"run", "--json"}, "--json needs a value"},
        {{"run", "--volume", "/volume1:size=900M,avail=600001"},
         "/volume1: its free space of 600001 KiB is not a multiple of its block size, 4 KiB"},
        {{"run", "--system-on-disk", "7000"}, "--system-on-disk needs --installer"},
        {{"run", "--package", pkg.string()}, "package file VERSION is a symbolic link out of the package (-> ../VERSION)"},
        {{"run", "--package", pkg_abs.string()}, "package file VERSION is a symbolic link out of the package (-> /etc/passwd)"},
        {{"run", "--json", dir_.string()}, "it is a directory"},
        {{"run", "--json", (dir_ / "json-link").string()}, "it is a symbolic link"},
        {{"run", "--json", (dir_ / "no" / "r.json").string()}, "does not exist"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Ran r = Devsim_(c.args, c.inherit);
        ExpectOwnFailure(r, "devsim: ");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        ExpectNothingLeftInTmp();
    }
    EXPECT_FALSE(endless.AllTaken()) << "devsim read the pipe past the room of /run";
    EXPECT_FALSE(endless_set.AllTaken()) << "the device read the pipe past the room of /run for the key";
    EXPECT_EQ(ReadAll(file), "x\n");
}

// The package generator refuses a bad command line with one line and 125
// before it writes anything: no package, nothing in its TMPDIR; --help is
// the usage on standard output.
TEST_F(Devsim, PackageGeneratorRefusesBadInputAndWritesNothing)
{
    const std::string varnpkg = sim::test::BuildDir() + "/sim/package/varnpkg";
    const std::string pkg = (dir_ / "pkg").string();
    const fs::path file = dir_ / "file", full = dir_ / "full";
    std::ofstream(file) << "x\n";
    fs::create_directories(full);
    std::ofstream(full / "kept") << "x\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{pkg, "--unique", "u", "--build", "abc"}, "--build needs a whole number, got \"abc\""},
        {{pkg, "--unique", "u", "--major", "6x"}, "--major needs a whole number, got \"6x\""},
        {{pkg, "--unique", "u", "--minor", ""}, "--minor needs a whole number, got \"\""},
        {{pkg, "--unique", "u", "--build", "99999999999"}, "--build needs a whole number in range, got \"99999999999\""},
        {{pkg, "--unique", "u", "--hda1-kib", "-1"}, "--hda1-kib needs a whole number, got \"-1\""},
        {{pkg, "--unique", "u", "--build", "-1"}, "--build needs a build number of 0 or more, got -1"},
        {{pkg, "--unique", "--build", "7"}, "--unique needs a value, but the next word is the option --build"},
        {{(dir_ / "no" / "pkg").string(), "--unique", "u"}, "its directory " + (dir_ / "no").string() + " does not exist"},
        {{pkg, "--unique", "u", "--put", dir_.string() + ":X"}, "--put " + dir_.string() + ": it is a directory"},
        {{pkg, "--unique", "u", "--uboot", dir_.string()}, "--uboot " + dir_.string() + ": it is a directory"},
        {{pkg, "--unique", "u", "--put", file.string() + ":../escape"}, "bad extra file name: ../escape"},
        {{pkg, "--unique", "u", "--text", "../x:k=v"}, "bad text language: ../x"},
        // A build that fails half-way (hda1.tgz is a file by then) takes
        // back what it wrote.
        {{pkg, "--unique", "u", "--put", file.string() + ":hda1.tgz/x"}, "Not a directory"},
        {{pkg, "--unique", "u", "--bogus"}, "unknown option --bogus"},
        {{"--unique", "u"}, "no package directory"},
        {{pkg}, "--unique is missing"},
        {{pkg, (dir_ / "other").string(), "--unique", "u"}, "one package directory only"},
        {{full.string(), "--unique", "u"}, full.string() + ": not empty"},
        {{file.string(), "--unique", "u"}, file.string() + ": not a directory"},
    };
    for (const auto &[args, says] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Ran r = Exec(varnpkg, args);
        ExpectOwnFailure(r, "varnpkg: ");
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(pkg)) << "nothing written";
        EXPECT_FALSE(fs::exists(dir_ / "no"));
        EXPECT_EQ(ReadAll(file), "x\n");
        EXPECT_EQ(ReadAll(full / "kept"), "x\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(full), fs::directory_iterator()), 1);
        ExpectNothingLeftInTmp();
    }

    const Ran help = Exec(varnpkg, {"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind("usage: varnpkg DIR --unique U ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("  --hda1-kib N "), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
}

// Ctrl-C (SIGINT) or SIGTERM while a large package is generated: devsim
// and varnpkg remove their temporary files (varnpkg its half-written
// package too) and end by the signal.
TEST_F(Devsim, InterruptedPackageGenerationLeavesNothingBehind)
{
    const std::string varnpkg = sim::test::BuildDir() + "/sim/package/varnpkg";
    const std::string pkg = (dir_ / "pkg").string();
    const std::vector<std::string> big_package = {pkg, "--unique", "u", "--hda1-kib", "4000000"};
    const std::vector<std::string> big_run = {"run", "--quiet", "--hda1-size", "4000", "--volume-size", "8192"};
    struct Row {
        std::string program;
        std::vector<std::string> args;
        int sig;
    };
    const Row rows[] = {
        {varnpkg, big_package, SIGINT},
        {varnpkg, big_package, SIGTERM},
        {devsim_, big_run, SIGINT},
        {devsim_, big_run, SIGTERM},
    };
    // Far more than either needs to begin; a tool that ignores the signal
    // fails the test in Await instead of hanging it.
    constexpr auto kLimit = std::chrono::seconds(60);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.program + " " + strsignal(row.sig));
        const fs::path err = dir_ / "stderr";
        const pid_t pid = Start(row.program, row.args, "/dev/null", err);
        ASSERT_GE(pid, 0);
        // The generation has begun once its work space holds a file.
        const auto until = std::chrono::steady_clock::now() + kLimit;
        auto generating = [&] {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(tmp_, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->is_regular_file(ec))
                    return true;
            return false;
        };
        while (!generating() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(pid, row.sig);
        const int st = Await(pid);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == row.sig) << "status " << st << ": " << ReadAll(err);
        ExpectNothingLeftInTmp();
        EXPECT_FALSE(fs::exists(pkg));
    }
}

// SIGINT, SIGTERM or SIGHUP to devsim alone while its device waits to copy
// a --put pipe whose writer has not written: devsim ends by the signal at
// once (not at the device's start limit), its device gone with every
// process and loop device, its TMPDIR empty.
TEST_F(Devsim, SignalWhileTheDeviceWaitsForAPipeEndsTheRun)
{
    struct stat host_tmp {};
    ASSERT_EQ(stat("/tmp", &host_tmp), 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        struct stat pipe_st {};
        ASSERT_EQ(fstat(p[0], &pipe_st), 0);
        const std::string pipe_link = "pipe:[" + std::to_string(pipe_st.st_ino) + "]";
        const fs::path err = dir_ / "stderr";
        // An ext4 /volume1: the device holds a loop device while it waits.
        const pid_t pid = Start(devsim_,
                                {"run", "--quiet", "--volume", "/volume1:size=300M,fs=ext4", "--put",
                                 "/dev/fd/" + std::to_string(p[0]) + ":/tmp/x"},
                                "/dev/null", err, p[0]);
        ASSERT_GE(pid, 0);
        close(p[0]);

        // The device is being built once its init (devsim's grandchild, the
        // keeper's child) holds the pipe and has its volume attached.
        auto children = [](pid_t parent) {
            std::vector<pid_t> found;
            std::istringstream in(ReadAll("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                                          "/children"));
            for (pid_t child; in >> child;)
                found.push_back(child);
            return found;
        };
        auto holds_pipe = [&pipe_link](pid_t proc) {
            std::error_code ec;
            for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(proc) + "/fd", ec))
                if (fs::read_symlink(fd.path(), ec) == pipe_link)
                    return true;
            return false;
        };
        pid_t keeper = -1, init = -1;
        std::map<std::string, std::string> loops;
        for (const auto until = std::chrono::steady_clock::now() + sim::test::kRunTimeLimit;
             init < 0 && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            for (const pid_t k : children(pid))
                for (const pid_t i : children(k)) {
                    struct stat tmp {};
                    if (!holds_pipe(i) || stat(("/proc/" + std::to_string(i) + "/root/tmp").c_str(), &tmp) != 0 ||
                        tmp.st_dev == host_tmp.st_dev)
                        continue;
                    loops = sim::test::LoopsBackedBy(tmp.st_dev);
                    if (!loops.empty() && holds_pipe(i)) {
                        keeper = k;
                        init = i;
                    }
                }
        }
        std::vector<pid_t> device = sim::test::ProcessesInNamespaceOf(init);
        device.push_back(keeper);
        kill(pid, sig);
        const int st = Await(pid);
        close(p[1]);
        EXPECT_GT(init, 0) << "no device init held the pipe with its volume attached";
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << "status " << st << ": " << ReadAll(err);
        ExpectNothingLeftInTmp();
        for (const pid_t proc : device)
            EXPECT_FALSE(sim::test::ProcessExists(proc)) << "pid " << proc << " outlived devsim";
        for (const auto &[name, seq] : loops)
            EXPECT_TRUE(sim::test::Eventually([&name, &seq] { return !sim::test::StillBound(name, seq); }))
                << name << " still holds an image of the device";
    }
}

// --help, -h and help print the whole usage.
TEST_F(Devsim, HelpInEveryForm)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"run", "--help"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Ran r = Devsim_(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("usage: devsim run ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("mtd.PART.corrupt="), std::string::npos);
        EXPECT_NE(r.out.find("--system-on-disk"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
}

// --keep copies only into a new or an empty directory: a file, a directory
// with something in it and a link are refused before the run and left as
// they were.
TEST_F(Devsim, KeepGoesOnlyIntoANewOrEmptyDirectory)
{
    const fs::path file = dir_ / "passwd";
    std::ofstream(file) << "root:x:0:0::/root:/bin/sh\n";
    const fs::path full = dir_ / "etc";
    fs::create_directories(full / "sub");
    std::ofstream(full / "hosts") << "127.0.0.1 localhost\n";
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    const fs::path link = dir_ / "link";
    fs::create_symlink(empty, link);

    for (const fs::path &target : {file, full, link}) {
        SCOPED_TRACE(target);
        const Ran r = Devsim_({"run", "--quiet", "--keep", target.string()});
        EXPECT_EQ(r.status, 125) << r.out << r.err;
        EXPECT_NE(r.err.find("--keep " + target.string() + ": "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "no run";
    }
    EXPECT_EQ(ReadAll(file), "root:x:0:0::/root:/bin/sh\n");
    EXPECT_EQ(ReadAll(full / "hosts"), "127.0.0.1 localhost\n");
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(full))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hosts", "sub"}));
    EXPECT_TRUE(fs::is_empty(empty));

    // An empty directory takes the root; the verdict says where it is.
    const Ran r = Devsim_({"run", "--quiet", "--keep", empty.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(empty / "etc.defaults/VERSION"));
    EXPECT_TRUE(fs::exists(empty / ".varnsim/flash.img"));
    EXPECT_EQ(LastLines(r.out, 1), "device root:    kept in " + empty.string() + "\n");
}

// A root that cannot be kept whole (no room where it goes) is reported:
// the verdict says so and devsim fails with 125, after the run.
TEST_F(Devsim, KeepThatRunsOutOfRoomIsReported)
{
    const fs::path small = dir_ / "small";
    fs::create_directories(small);
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A 1 MiB file system of its own, seen by this devsim alone: the
        // 16 MiB flash image cannot fit.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
            _exit(99);
        std::freopen(out.c_str(), "w", stdout);
        std::freopen(err.c_str(), "w", stderr);
        const std::string keep = (small / "root").string();
        execl(devsim_.c_str(), devsim_.c_str(), "run", "--quiet", "--keep", keep.c_str(), "--", "-g", nullptr);
        _exit(127);
    }
    const int st = Await(pid);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_NE(WEXITSTATUS(st), 99) << "cannot mount a small tmpfs here";
    const std::string o = ReadAll(out), e = ReadAll(err);
    EXPECT_EQ(WEXITSTATUS(st), 125) << o << e;
    EXPECT_NE(LastLines(o, 1).find("device root:    NOT kept: cannot keep "), std::string::npos) << o;
    EXPECT_NE(e.find("devsim: cannot keep the device root: cannot keep "), std::string::npos) << e;
    EXPECT_NE(e.find("No space left on device"), std::string::npos) << e;
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
}

// A pipe the shell hands over (<(...)) is read to its end.
TEST_F(Devsim, PutReadsAPipeOfTheShell)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const std::string text = "#!/bin/sh\necho from a pipe > /tmp/piped.out\n";
    ASSERT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(p[1]);
    const fs::path keep = dir_ / "root";
    const Ran r = Devsim_({"run", "--quiet", "--keep", keep.string(), "--put",
                           "/dev/fd/" + std::to_string(p[0]) + ":/volume1/upd@te/updater_manutil", "--", "-g"},
                          p[0]);
    close(p[0]);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadAll(keep / "volume1/upd@te/updater_manutil"), text);
}

// A --put file or pipe and the files of a --package go into the device in
// pieces: with files of 256 MiB, devsim's memory grows far less than that
// over a run with files of 1 MiB.
TEST_F(Devsim, PutAndPackageAreCopiedInPieces)
{
    const fs::path pkg = dir_ / "pkg", file = dir_ / "big";
    const Ran made = Exec(sim::test::BuildDir() + "/sim/package/varnpkg", {pkg.string(), "--unique", "u"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto run = [&](std::uint64_t bytes) {
        for (const fs::path &p : {pkg / "big.img", file}) {
            std::ofstream(p).close();
            fs::resize_file(p, bytes);
        }
        PipeWriter pipe(bytes);
        const Ran r = Devsim_({"run", "--quiet", "--volume-size", "1024", "--package", pkg.string(), "--put",
                               file.string() + ":/volume1/put.img", "--put", pipe.path() + ":/volume1/pipe.img",
                               "--", "-h"},
                              pipe.fd());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(pipe.AllTaken());
        return r.max_rss_kib;
    };
    constexpr std::uint64_t kBig = std::uint64_t{256} << 20;
    const long small = run(1 << 20);
    EXPECT_LT(run(kBig), small + static_cast<long>(kBig / 1024 / 4));
}

// varnpkg's host files (--put, --manutil, --uboot) go into the package in
// pieces too.
TEST_F(Devsim, PackageGeneratorCopiesHostFilesInPieces)
{
    const std::string varnpkg = sim::test::BuildDir() + "/sim/package/varnpkg";
    const fs::path file = dir_ / "big";
    auto run = [&](std::uint64_t bytes) {
        std::ofstream(file).close();
        fs::resize_file(file, bytes);
        const fs::path pkg = dir_ / ("pkg" + std::to_string(bytes));
        const Ran r = Exec(varnpkg, {pkg.string(), "--unique", "u", "--no-hda1", "--put", file.string() + ":big.img",
                                     "--uboot", file.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fs::file_size(pkg / "big.img"), bytes);
        EXPECT_EQ(fs::file_size(pkg / "uboot_do_upd.sh"), bytes);
        fs::remove_all(pkg);
        return r.max_rss_kib;
    };
    constexpr std::uint64_t kBig = std::uint64_t{128} << 20;
    const long small = run(1 << 20);
    EXPECT_LT(run(kBig), small + static_cast<long>(kBig / 1024 / 4));
}

// The sample package that --hda1-size makes large (its system archive is
// noise, as large compressed as extracted) goes into the device in pieces
// too, not through devsim's memory.
TEST_F(Devsim, GeneratedPackageIsCopiedInPieces)
{
    auto run = [&](int mib) {
        const Ran r = Devsim_({"run", "--quiet", "--hda1-size", std::to_string(mib), "--", "-h"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.max_rss_kib;
    };
    constexpr int kBigMib = 48;
    const long small = run(1);
    EXPECT_LT(run(kBigMib), small + kBigMib * 1024 / 4);
}

TEST_F(Devsim, ServiceConfigurationLaidInAndReported)
{
    const fs::path services = dir_ / "services";
    auto put = [&](const std::string &rel, const std::string &text) {
        fs::create_directories((services / rel).parent_path());
        std::ofstream(services / rel) << text;
    };
    const std::string def = R"({"auto_start":"yes","init_job_map":{"upstart":["j"]})";
    put("definition/pkg.cfg", def + R"(,"is_package":"yes"})");
    put("definition/plain.cfg", def + "}");
    put("definition/broken.cfg", "{");
    // Kept from an earlier run of a device: laid in as it is and kept.
    put("definition/error/old.cfg", def + "}");
    put("override/plain.cfg", R"({"display_name":"Plain"})");
    put("run/pkg.cfg", R"({"custom":["kxo-upgrade","keep"]})");
    put("run/plain.cfg", R"({"custom":["kxo-upgrade"]})");

    const fs::path json = dir_ / "r.json";
    const Ran r = Devsim_({"run", "--quiet", "--services", services.string(), "--set",
                           "/etc.defaults/VERSION:buildnumber=7135", "--fail", "syscall405.0=EIO", "--json",
                           json.string(), "--", "-g"});
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    EXPECT_NE(r.out.find("Start reset reason for v.7135 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("service definitions: pkg.cfg plain.cfg\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("invalid definitions moved aside: broken.cfg old.cfg\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  plain.cfg: {\"display_name\":\"Plain\"}\n"), std::string::npos) << r.out;

    const std::string j = ReadAll(json);
    EXPECT_NE(j.find("\"services\": {\"definition\": [\"pkg.cfg\", \"plain.cfg\"], \"error\": [\"broken.cfg\", "
                     "\"old.cfg\"], "
                     "\"override\": {\"plain.cfg\": \"{\\\"display_name\\\":\\\"Plain\\\"}\"}, \"run\": {"),
              std::string::npos)
        << j;
    // The package's mark is gone, the other service's stays as it was laid in.
    const size_t pkg = j.find("\"pkg.cfg\": \"", j.find("\"run\": {"));
    ASSERT_NE(pkg, std::string::npos) << j;
    const std::string pkgText = j.substr(pkg, j.find("\", \"plain.cfg\"", pkg) - pkg);
    EXPECT_NE(pkgText.find("keep"), std::string::npos) << pkgText;
    EXPECT_EQ(pkgText.find("kxo-upgrade"), std::string::npos) << pkgText;
    EXPECT_NE(j.find("\"plain.cfg\": \"{\\\"custom\\\":[\\\"kxo-upgrade\\\"]}\"}}"), std::string::npos) << j;

    // Without the option the layers are reported empty.
    const Ran none = RunQuiet(json, {"--", "-g"});
    EXPECT_EQ(none.status, 0) << none.out << none.err;
    EXPECT_NE(ReadAll(json).find("\"services\": {\"definition\": [], \"error\": [], \"override\": {}, \"run\": {}}"),
              std::string::npos)
        << ReadAll(json);
    EXPECT_EQ(none.out.find("service definitions:"), std::string::npos) << none.out;
}

TEST_F(Devsim, BadServiceDirectoriesAreRefusedBeforeTheRun)
{
    const fs::path ok = dir_ / "ok", stray = dir_ / "stray", nested = dir_ / "nested", empty = dir_ / "empty";
    fs::create_directories(ok / "run");
    fs::create_directories(stray / "definition");
    std::ofstream(stray / "README") << "x";
    fs::create_directories(nested / "override/sub");
    fs::create_directories(empty);
    const fs::path linked = dir_ / "linked";
    fs::create_directories(linked / "run");
    fs::create_symlink("/etc/hostname", linked / "run/x.cfg");
    // Only the definitions' error/ may be a directory, and it holds files.
    const fs::path other_sub = dir_ / "other_sub", error_in_run = dir_ / "error_in_run",
                   error_nested = dir_ / "error_nested", error_linked = dir_ / "error_linked";
    fs::create_directories(other_sub / "definition/old");
    fs::create_directories(error_in_run / "run/error");
    fs::create_directories(error_nested / "definition/error/deeper");
    fs::create_directories(error_linked / "definition/error");
    fs::create_symlink("/etc/hostname", error_linked / "definition/error/x.cfg");
    struct Case {
        std::vector<std::string> args;
        std::string names;  // what the message must name
    };
    const std::vector<Case> cases = {
        {{"run", "--services", linked.string()}, "run/x.cfg is not a regular file"},
        {{"run", "--services", (dir_ / "missing").string()}, "missing"},
        {{"run", "--services", stray.string()}, "README"},
        {{"run", "--services", nested.string()}, "override/sub is a directory"},
        {{"run", "--services", empty.string()}, "empty"},
        {{"run", "--services", ok.string(), "--services", ok.string()}, "twice"},
        {{"run", "--services", other_sub.string()}, "definition/old is a directory"},
        {{"run", "--services", error_in_run.string()}, "run/error is a directory"},
        {{"run", "--services", error_nested.string()}, "definition/error/deeper is a directory"},
        {{"run", "--services", error_linked.string()}, "definition/error/x.cfg is not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Ran r = Devsim_(c.args);
        ExpectOwnFailure(r, "devsim: --services");
        EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    }
    const Ran help = Devsim_({"run", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--services DIR"), std::string::npos) << help.out;
}

}  // namespace
