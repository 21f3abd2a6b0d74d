// The two checks that answer a question and change nothing, with the real
// updater in the simulated device: the on-disk version check of the
// installer environment (-d) and the recovery-patch check (-a). Neither
// writes a progress value or makes the device's system call; their answer is
// the exit status, the system log and (for a passing version policy) the
// history.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/update_fixture.h"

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

std::string RowName(const std::string &name)
{
    std::string out;
    for (const char c : name)
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, OnDiskCheck, ::testing::ValuesIn(DiskRows()),
                         [](const ::testing::TestParamInfo<DiskRow> &i) { return RowName(i.param.name); });

}  // namespace
}  // namespace e2e
