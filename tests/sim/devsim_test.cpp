// devsim as scripts use it: exit status, --json, faults, settings, files,
// and its own failures (125).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/device_test.h"

namespace fs = std::filesystem;

namespace {

struct Ran {
    int status = -1;
    std::string out, err;
};

std::string ReadAll(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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
        devsim_ = sim::test::BuildDir() + "/sim/devsim/devsim";
        ASSERT_TRUE(fs::exists(devsim_)) << devsim_;
    }
    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    Ran Devsim_(std::vector<std::string> args)
    {
        args.insert(args.begin(), devsim_);
        const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        const pid_t pid = fork();
        if (pid == 0) {
            std::freopen(out.c_str(), "w", stdout);
            std::freopen(err.c_str(), "w", stderr);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadAll(out), ReadAll(err)};
    }

    fs::path dir_;
    std::string devsim_;
};

TEST_F(Devsim, RunsTheSamplePackageAndWritesJson)
{
    const fs::path json = dir_ / "r.json";
    const Ran r = Devsim_({"run", "--model", "flash", "--json", json.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Not a terminal: no bar, only the summary.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_NE(r.out.find("exit status:    0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("final progress: R:0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Congratulations!! The update has been completed!!"), std::string::npos);
    const std::string j = ReadAll(json);
    EXPECT_NE(j.find("\"exit\": 0,"), std::string::npos) << j;
    // The sample package of a flash model writes the flash.
    EXPECT_NE(j.find("\"progress\": [\"A:10\", \"P:0\", \"P:10\", \"P:20\", \"P:30\", "), std::string::npos) << j;
    EXPECT_NE(j.find("\"P:100\", \"C:0\", \"C:100\", \"R:0\", \"R:0\"]"), std::string::npos) << j;
    EXPECT_NE(j.find("\"progress_final\": \"R:0\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"history\": [\"Start of the update...\", "
                     "\"Upgrade from version 6.2.7000 to version 6.2.1.7321\", "
                     "\"Congratulations!! The update has been completed!!\"]"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\"message\": {}"), std::string::npos) << j;
    EXPECT_NE(j.find("\"syscalls\": [\"405 1\", \"405 0\"],"), std::string::npos) << j;
    EXPECT_NE(j.find("\"journal\": ["), std::string::npos) << j;  // the kernel server's
    EXPECT_NE(j.find("Start of the updater..."), std::string::npos) << j;
    EXPECT_EQ(j.find("\"root\""), std::string::npos) << "no root unless kept";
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
    EXPECT_NE(r.out.find("flash faults that never fired:\n  mtd.zImage.corrupt=99999999:1\n"), std::string::npos)
        << r.out;
    const std::string j = ReadAll(json);
    EXPECT_NE(j.find("\"unfired_faults\": [\"mtd.zImage.corrupt=99999999:1\"]"), std::string::npos) << j;
    EXPECT_NE(j.find("\"event\":\"MEMUNLOCK\",\"dev\":\"mtd1\",\"part\":\"zImage\""), std::string::npos) << j;
    EXPECT_EQ(j.find("\"result\":\"EROFS\""), std::string::npos) << "an erase or write met a lock: " << j;

    // Without faults there is nothing to report.
    const Ran clean = Devsim_({"run", "--quiet", "--json", json.string(), "--", "-g"});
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
        std::vector<std::string> args = {"run", "--quiet", "--json", json.string()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Ran r = Devsim_(args);
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        const std::string j = ReadAll(json);
        if (row.extramsg.empty())
            EXPECT_NE(j.find("\"message\": {}"), std::string::npos) << j;
        else
            EXPECT_NE(j.find(row.extramsg + "\"}"), std::string::npos) << j;
    }
}

TEST_F(Devsim, OwnFailuresAre125WithOneLine)
{
    const std::vector<std::vector<std::string>> cases = {
        {"run", "--bogus"},
        {"run", "--model", "nas"},
        {"run", "--fail", "syscall405.7=EIO"},
        {"run", "--fail", "syscall405.1=EBOGUS"},
        {"run", "--fail", "mtd.zImage.erase=short"},
        {"run", "--fail", "mtd.zImage.stuck=1:0x100"},
        {"run", "--locked", "kernel"},
        {"run", "--model", "usb", "--locked", "zImage"},
        {"run", "--set", "nokey"},
        {"run", "--package", "/nonexistent/package"},
        {"run", "--disk", "sda"},
        {"run", "--disk", "sda=1+2,3+4,5+6,7+8,9+10"},
        {"run", "--disk", "sda=1+x"},
        {"run", "--md0", "12Q"},
        {"run", "--volume", "/volume2:fs=xfs"},
        {"run", "--volume", "/volume2:fs=ext4,size=8M,avail=100M"},  // more than it holds
        {"run", "--package-marker", "../x"},
        {"run", "--system-on-disk", "new"},
        {"run", "--system-on-disk", "7000@/dev/sdz1"},
        {"walk"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c));
        const Ran r = Devsim_(c);
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("devsim: ", 0), 0u) << r.err;
    }
}

}  // namespace
