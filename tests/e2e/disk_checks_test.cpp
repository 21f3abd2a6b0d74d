// The two checks that answer a question and change nothing, with the real
// updater in the simulated device: the on-disk version check of the
// installer environment (-d) and the recovery-patch check (-a). Neither
// writes a progress value or makes the device's system call; their answer is
// the exit status, the system log and (for a passing version policy) the
// history.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/update_fixture.h"
#include "support/case_name.h"

namespace e2e {
namespace {

constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr char kPackageDir[] = "/volume1/upd@te";

// ---- -d -------------------------------------------------------------------

struct DiskRow {
    std::string name;
    sim::Model model = sim::Model::Flash;
    std::function<void(sim::DeviceOptions &, sim::PackageSpec &)> prepare;
    std::vector<std::string> args;
    int exit = 0;
    Lines history;  // after "Start of the update..."
    Lines logged;   // texts the system log must hold
};

void PrintTo(const DiskRow &r, std::ostream *os) { *os << r.name; }

// The installed system that the installer finds on the system partition.
auto SystemOnDisk(std::string device, int build)
{
    return [=](sim::DeviceOptions &opts, sim::PackageSpec &) {
        sim::FileSystemImage fs{device};
        fs.Put(kVersionFile, sim::PresetFile(opts.model, kVersionFile))
            .Set(kVersionFile, "buildnumber", std::to_string(build))
            .Put("/etc.defaults/varninfo.conf", sim::PresetFile(opts.model, "/etc.defaults/varninfo.conf"));
        opts.PutFileSystem(fs);
    };
}

std::string VersionsLine(int onDisk)
{
    return "Upgrade from version 6.2." + std::to_string(onDisk) + " to version 6.2.1.7321";
}

std::string PolicyLine(int onDisk)
{
    return "orgBuildNumber = " + std::to_string(onDisk) + ", newBuildNumber=7321";
}

const std::vector<sim::DiskPartition> kPlainDisk = {{2048, 1000000, 0xfd}};

// A path one character longer than the 31 its buffer holds, whose first 31
// characters still name `dir` while the whole names `dir`/elsewhere: a
// check of the cut path would answer for the wrong place.
std::string LongerThanItsBuffer(const std::string &dir)
{
    return dir + std::string(31 - dir.size(), '/') + "elsewhere";
}

std::vector<DiskRow> DiskRows()
{
    const Lines dArgs = {"-d", kPackageDir};
    auto older = SystemOnDisk("/dev/md0", 7100);
    return {
        {"older system", sim::Model::Flash, older, dArgs, 0, {VersionsLine(7100)}, {PolicyLine(7100)}},
        {"older system on sda1", sim::Model::Usb,
         [](sim::DeviceOptions &o, sim::PackageSpec &p) {
             o.AddDisk({"sda", kPlainDisk});
             SystemOnDisk("/dev/sda1", 7100)(o, p);
         },
         dArgs, 0, {VersionsLine(7100)}, {PolicyLine(7100)}},
        // Equal builds may be installed over each other here.
        {"equal system", sim::Model::Flash, SystemOnDisk("/dev/md0", 7321), dArgs, 0, {VersionsLine(7321)},
         {PolicyLine(7321)}},
        {"newer system", sim::Model::Flash, SystemOnDisk("/dev/md0", 7400), dArgs, 10, {}, {PolicyLine(7400)}},
        // A freshly initialised system partition holds no system: nothing to
        // compare, whatever the package.
        {"no system on the disk", sim::Model::Flash, nullptr, dArgs, 0, {}, {}},
        {"no system, no package", sim::Model::Flash, nullptr, {"-d", "/nowhere"}, 0, {}, {}},
        {"system that cannot be read", sim::Model::Flash,
         [](sim::DeviceOptions &o, sim::PackageSpec &) {
             sim::FileSystemImage fs{"/dev/md0"};
             fs.Put(std::string(kVersionFile) + "/not-a-file", "");
             o.PutFileSystem(fs);
         },
         dArgs, 0, {}, {}},
        {"system partition that cannot be mounted", sim::Model::Usb,
         [](sim::DeviceOptions &o, sim::PackageSpec &) { o.AddDisk({"sda", kPlainDisk}); }, dArgs, 5, {},
         {"mount root partition failed. devPath=/dev/sda1, path=/tmpRoot",
          "fail to mount root partition at /tmpRoot"}},
        // The package's record and the policy's other refusal.
        {"no package in the directory", sim::Model::Flash, older, {"-d", "/volume1"}, 7, {}, {}},
        {"package without its unique identifier", sim::Model::Flash,
         [older](sim::DeviceOptions &o, sim::PackageSpec &p) {
             older(o, p);
             p.version_unset.push_back("unique");
         },
         dArgs, 9, {}, {}},
        {"package of too old a major version", sim::Model::Flash,
         [older](sim::DeviceOptions &o, sim::PackageSpec &p) {
             older(o, p);
             p.majorversion = 1;
         },
         dArgs, 13, {}, {"orgMajorVersion=6, patch version: 1"}},
        // A cut path is no package: the package asked for cannot be read.
        {"path longer than its buffer", sim::Model::Flash, older, {"-d", LongerThanItsBuffer(kPackageDir)}, 7, {},
         {"argument of -d is longer than 31 characters, cut to [/volume1/upd@te////////////////]",
          "the -d path does not fit"}},
        // -d comes before -a.
        {"with -a", sim::Model::Flash, SystemOnDisk("/dev/md0", 7400), {"-a", "/mnt", "-d", kPackageDir}, 10, {},
         {PolicyLine(7400)}},
    };
}

class OnDiskCheck : public UpdateTest, public ::testing::WithParamInterface<DiskRow> {};

TEST_P(OnDiskCheck, Row)
{
    const DiskRow &row = GetParam();
    opts_.installer = true;
    UseModel(row.model);
    if (row.prepare)
        row.prepare(opts_, spec_);
    const sim::UpdateOutcome o = Run(row.args);
    EXPECT_EQ(o.exit, row.exit) << Describe(o);
    Lines history = {kStart};
    history.insert(history.end(), row.history.begin(), row.history.end());
    EXPECT_EQ(o.history, history) << Describe(o);
    for (const std::string &text : row.logged)
        EXPECT_TRUE(Logged(o, text)) << "not logged: " << text << "\n" << Describe(o);
    // A question, not an update.
    EXPECT_TRUE(o.progress.empty()) << Describe(o);
    EXPECT_FALSE(Device().Exists("/tmp/update.progress"));
    EXPECT_TRUE(o.syscalls.empty());
    EXPECT_FALSE(Logged(o, "Failed to accomplish"));
    EXPECT_FALSE(Logged(o, "recover patch"));
    // Nothing stays mounted at /tmpRoot.
    const sim::RunResult mounts = Device().Run({"/bin/cat", "/proc/mounts"});
    EXPECT_EQ(mounts.stdout_text.find(" /tmpRoot "), std::string::npos) << mounts.stdout_text;
}

INSTANTIATE_TEST_SUITE_P(Rows, OnDiskCheck, ::testing::ValuesIn(DiskRows()),
                         varn::test::RowName<DiskRow>);

// ---- -a -------------------------------------------------------------------

// The recovery copy as the post-action of an update leaves it: the package's
// system patch files in .varn/patch under the system partition's root, with
// the package's checksum lines for them in its checksum.varn.
struct PatchFile {
    std::string name;
    std::string content;
    int offset;  // where the writer took its sample
};

std::string Pattern(size_t size, unsigned seed)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
    return out;
}

const std::vector<PatchFile> &PatchFiles()
{
    static const std::vector<PatchFile> files = {
        {"VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"7321\"\n", 5},
        {"zImage", Pattern(70000, 1), 65000},
        {"rd.bin", Pattern(4096, 2), 0},
        {"updater_manutil", "#!/bin/sh\nexit 0\n", 9},
    };
    return files;
}

// The sum of the four bytes at the offset (each file is long enough).
int Sample(const PatchFile &f)
{
    int sum = 0;
    for (int i = 0; i < 4; ++i)
        sum += static_cast<unsigned char>(f.content[static_cast<size_t>(f.offset + i)]);
    return sum;
}

struct RecoverRow {
    std::string name;
    std::string mount;  // the -a argument
    bool installer = false;
    // Changes the intact copy in `dir` of the built device.
    std::function<void(sim::Device &, const std::string &dir)> change;
    int exit = 0;
};

void PrintTo(const RecoverRow &r, std::ostream *os) { *os << r.name; }

std::string PatchDir(const std::string &mount) { return mount + "/.varn/patch"; }

std::vector<RecoverRow> RecoverRows()
{
    auto write = [](std::string name, std::string content) {
        return [=](sim::Device &dev, const std::string &dir) { dev.WriteFile(dir + "/" + name, content); };
    };
    auto remove = [](std::string name) {
        return [=](sim::Device &dev, const std::string &dir) { dev.Remove(dir + "/" + name); };
    };
    std::string changed = PatchFiles()[1].content;
    changed[100] = static_cast<char>(changed[100] ^ 1);  // away from the sample
    return {
        {"intact", "/mnt/sys", false, nullptr, 0},
        {"intact under the root", "", false, nullptr, 0},
        {"intact in the installer environment", "/tmpRoot", true, nullptr, 0},
        {"changed file", "/mnt/sys", false, write("zImage", changed), 255},
        {"grown file", "/mnt/sys", false, write("VERSION", PatchFiles()[0].content + "x"), 255},
        {"missing file", "/mnt/sys", false, remove("rd.bin"), 255},
        {"missing list", "/mnt/sys", false, remove("checksum.varn"), 255},
        {"empty list", "/mnt/sys", false, write("checksum.varn", ""), 255},
        {"list naming a file the copy lacks", "/mnt/sys", false,
         [](sim::Device &dev, const std::string &dir) {
             const std::string list = dev.ReadFile(dir + "/checksum.varn");
             dev.WriteFile(dir + "/checksum.varn", list + "3 1 hda1.tgz 1 0\n");
         },
         255},
        {"no copy at all", "/mnt/other", false, nullptr, 255},
        // The intact copy under the first 31 characters is not the one asked for.
        {"mount point longer than its buffer", LongerThanItsBuffer("/mnt/sys"), false, nullptr, 255},
    };
}

class RecoverPatchCheck : public UpdateTest, public ::testing::WithParamInterface<RecoverRow> {
protected:
    // The copy of the patch files under /mnt/sys and the root, their list
    // written once the device's cksum can say what it holds.
    void PutCopies()
    {
        for (const std::string mount : {"/mnt/sys", "", "/tmpRoot"})
            for (const PatchFile &f : PatchFiles())
                opts_.Put(PatchDir(mount) + "/" + f.name, f.content);
    }
    void WriteLists()
    {
        for (const std::string mount : {"/mnt/sys", "", "/tmpRoot"}) {
            std::string list;
            for (const PatchFile &f : PatchFiles()) {
                const std::string path = PatchDir(mount) + "/" + f.name;
                const sim::RunResult r = Device().Run({"/usr/bin/cksum", "-o", "3", path});
                ASSERT_TRUE(r.ok()) << sim::test::Dump(r);
                std::istringstream out(r.stdout_text);
                std::string crc, size;
                out >> crc >> size;
                list += crc + " " + size + " " + f.name + " " + std::to_string(f.content.size() + f.offset) + " " +
                        std::to_string(Sample(f)) + "\n";
            }
            Device().WriteFile(PatchDir(mount) + "/checksum.varn", list);
        }
    }
};

TEST_P(RecoverPatchCheck, Row)
{
    const RecoverRow &row = GetParam();
    opts_.installer = row.installer;
    PutCopies();
    WriteLists();
    const std::string dir = PatchDir(row.mount);
    if (row.change)
        row.change(Device(), dir);

    const sim::UpdateOutcome o = Run({"-a", row.mount});
    EXPECT_EQ(o.exit, row.exit) << Describe(o);
    // A mount point that does not fit is refused before anything is verified.
    const bool cut = row.mount.size() > 31;
    EXPECT_EQ(Logged(o, "argument of -a is longer than 31 characters"), cut) << Describe(o);
    EXPECT_EQ(Logged(o, "the -a path does not fit"), cut) << Describe(o);
    const bool failed = row.exit != 0 && !cut;
    EXPECT_EQ(Logged(o, "fail to verify recover patch at " + dir), failed) << Describe(o);
    EXPECT_EQ(Logged(o, "fail to copy checksum file."), failed) << Describe(o);
    EXPECT_EQ(o.history, (Lines{kStart})) << Describe(o);
    EXPECT_TRUE(o.progress.empty()) << Describe(o);
    EXPECT_TRUE(o.syscalls.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, RecoverPatchCheck, ::testing::ValuesIn(RecoverRows()),
                         varn::test::RowName<RecoverRow>);

}  // namespace
}  // namespace e2e
