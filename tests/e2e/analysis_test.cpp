// The analysis stage end to end: the real updater in the simulated device,
// one row per scenario, judged by the exit status, the final progress line,
// the text for the user under extramsg, the history and the system log.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/update_fixture.h"
#include "support/case_name.h"

namespace e2e {
namespace {

// The version setters change this file in two places: in the device itself through opts, and
// inside the file-system image that SystemOnDisk places on a disk.
constexpr char kVersionFile[] = "/etc.defaults/VERSION";
// This is the expected extramsg for a system partition that is too small (exit 16). It is compared
// whole, so any change to the updater's wording must be copied here.
constexpr char kSysPartText[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore "
    "to factory default.";
// Every volume refusal expects this same text, compared byte for byte, whatever sizes the row
// sets.
constexpr char kVolumeText[] =
    "Insufficient capacity for update. Please make sure the volume has at least 586.00 MB available.";
// This is only the head of the blocked-package text. The row appends the package names, joined by
// <br>.
constexpr char kPackagesHeader[] =
    "<span style=\"color:red\">The following installed packages are not supported in KXO 6.0. "
    "You must uninstall/disable the packages below before upgrading to KXO "
    "6.0.</span><br><br>";
// The sample package (6.2.1-7321) over the preset's system (6.2-7000).
constexpr char kVersionsLine[] = "Upgrade from version 6.2.7000 to version 6.2.1.7321";

// Passes to a row's prepare function the three things it may change. The members are references,
// so a setter writes straight into RunScenario's locals before the update and the device are built
// from them.
struct Setup {
    sim::DeviceOptions &opts;
    sim::PackageSpec &package;
    sim::UpdateSetup &update;
};

// One table row holds how to build the device and package, how to call the updater, and everything
// Judge checks afterwards.
struct Scenario {
    std::string name;
    sim::Model model = sim::Model::Flash;
    // May be empty, as in the installer's blank rows; RunScenario then leaves the preset as it is.
    std::function<void(Setup &)> prepare;
    // Extra updater arguments; the small-update rows pass "-r" "/volume1".
    std::vector<std::string> args;
    int exit = 0;
    // A letter, a colon and a value, such as "A:-20" for a refusal in analysis or "R:0" for
    // success.
    std::string progress;               // final progress line, normalized
    // An empty optional requires the key to be absent, not merely empty.
    std::optional<std::string> extramsg;  // nullopt: no text for the user
    // Must equal the run's history exactly, in order.
    Lines history;
    // Each text must occur inside some syslog line; order and any other lines do not matter.
    Lines logged;  // texts the system log must hold
};

// gtest prints a failing parameter through this, so it shows the row's name instead of the
// struct's bytes.
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

// Setters used by the rows.
auto Installed(int major, int minor, int build)
{
    // For example, Installed(4, 2, 5564) makes the device report version 4.2, build 5564.
    return [=](Setup &s) {
        s.opts.Set(kVersionFile, "majorversion", std::to_string(major));
        s.opts.Set(kVersionFile, "minorversion", std::to_string(minor));
        s.opts.Set(kVersionFile, "buildnumber", std::to_string(build));
    };
}
auto InstalledBuild(int build)
{
    // Only the build changes; major and minor stay at the preset's 6.2, so the versions line reads
    // "6.2.<build>".
    return [=](Setup &s) { s.opts.Set(kVersionFile, "buildnumber", std::to_string(build)); };
}
auto PackageKey(std::string key, std::string value)
{
    // Overrides one key of the sample package's version set before RunScenario stores the package
    // in the update.
    return [=](Setup &s) { s.package.version_set[key] = value; };
}
// /dev/sda of a model without RAID.
auto SystemDisk(std::vector<sim::DiskPartition> partitions)
{
    return [=](Setup &s) { s.opts.AddDisk({"sda", partitions}); };
}
// /volume1 (holding the package) with exactly this much free space.
auto Volume1Avail(std::uint64_t kib)
{
    // Each call adds a new /volume1 with exactly kib free. For example, 600000 KiB is exactly
    // twice the rows' packageextractsize of 300000 and is refused, while 600004 passes.
    return [=](Setup &s) {
        sim::Volume v{"/volume1"};
        // The size is the free space plus 262144 KiB, so avail_kib is the exact figure the volume
        // rule reads.
        v.size_kib = kib + 262144;
        v.avail_kib = kib;
        s.opts.AddVolume(v);
    };
}
// The installed system that the installer finds on the system partition.
auto SystemOnDisk(std::string device, int build)
{
    return [=](Setup &s) {
        sim::FileSystemImage fs{device};
        // Starts from the model's preset VERSION and varninfo.conf, so the disk's system differs
        // from the preset only in its build.
        fs.Put(kVersionFile, sim::PresetFile(s.opts.model, kVersionFile))
            .Set(kVersionFile, "buildnumber", std::to_string(build))
            .Put("/etc.defaults/varninfo.conf", sim::PresetFile(s.opts.model, "/etc.defaults/varninfo.conf"));
        s.opts.PutFileSystem(fs);
    };
}
// Runs the steps in order, so a later step sees, and may override, what an earlier one set.
std::function<void(Setup &)> All(std::vector<std::function<void(Setup &)>> steps)
{
    return [=](Setup &s) {
        for (const auto &step : steps)
            step(s);
    };
}

std::string IntermediateText(const char *version)
{
    // IntermediateText("4.3") ends in "upgrade to KXO 4.3 first.".
    return std::string("Please upgrade to KXO ") + version + " first.";
}

Scenario OldBuild(int major, int minor, const char *intermediate)
{
    // Build 5564 sits one below the 5565 that passes. The log joins the version as
    // major*100+minor, so 4.2 gives "orgKXOVersion=402".
    return {"build 5564 of " + std::to_string(major) + "." + std::to_string(minor),
            sim::Model::Flash,
            Installed(major, minor, 5564),
            {},
            20,
            "A:-20",
            IntermediateText(intermediate),
            {kStart, FailedLine(20)},
            {"orgKXOVersion=" + std::to_string(major * 100 + minor), "fail to analyze, error = 20"}};
}

Scenario Passes(std::string name, sim::Model model, std::function<void(Setup &)> prepare,
                Lines history = {kStart, kVersionsLine, kCongrats})
{
    // Success means exit 0 and no extramsg. By default the history runs from start through the
    // versions line to the congratulations.
    return {std::move(name), model, std::move(prepare), {}, 0, "R:0", std::nullopt, std::move(history), {}};
}

Scenario Refused(std::string name, sim::Model model, std::function<void(Setup &)> prepare, int code,
                 std::optional<std::string> extramsg, Lines history, Lines logged = {})
{
    // The generic failure line is appended here, so every refused row also checks it beside its
    // own texts.
    logged.push_back("fail to analyze, error = " + std::to_string(code));
    return {std::move(name), model, std::move(prepare), {}, code, "A:-" + std::to_string(code),
            std::move(extramsg), std::move(history), std::move(logged)};
}

// The third tuple value is a partition type. The 1000000 second value matches, at 512 bytes a
// sector, the 500000 KiB the sda1 rows log.
const std::vector<sim::DiskPartition> kPlainDisk = {{2048, 1000000, 0xfd}};
// Differs from kNotResizableDisk only in the third partition's start, 1333332 against 1333331. The
// latter is logged as not resizeable, and its rows log a smaller size (265041 against 361431 KiB).
const std::vector<sim::DiskPartition> kResizableDisk = {{63, 530082, 0x83}, {530145, 100000, 0x82},
                                                        {1333332, 200000, 0xfd}};
const std::vector<sim::DiskPartition> kNotResizableDisk = {{63, 530082, 0x83}, {530145, 100000, 0x82},
                                                           {1333331, 200000, 0xfd}};

std::vector<Scenario> Scenarios()
{
    // Volume refusals fail after the versions line is written, while system-partition refusals
    // leave only the start line before the failure.
    const Lines versionsThenFail16 = {kStart, kVersionsLine, FailedLine(16)};
    // Each Passes/Refused pair brackets a limit by one unit. On sda1 the need is extractsize plus
    // 10240 KiB: 489760 + 10240 = 500000 fits, while 489761 logs "500000 < 500001".
    std::vector<Scenario> rows{
        // Version policy: builds below 5565, at each boundary of the table.
        OldBuild(2, 0, "2.1"),
        OldBuild(2, 1, "4.3"),
        OldBuild(4, 2, "4.3"),
        OldBuild(4, 3, "5.0"),
        OldBuild(4, 99, "5.0"),
        OldBuild(5, 0, "5.2-5565"),
        Passes("build 5565", sim::Model::Flash, InstalledBuild(5565),
               {kStart, "Upgrade from version 6.2.5565 to version 6.2.1.7321", kCongrats}),
        Refused("unsupported packages", sim::Model::Flash,
                [](Setup &s) {
                    // Empty enabled files are enough. The expected text lists the packages as
                    // iDrive then Asterisk, the updater's own names and order rather than these
                    // directories'.
                    s.opts.Put("/var/packages/Asterisk/enabled", "");
                    s.opts.Put("/var/packages/IDrive/enabled", "");
                },
                20, std::string(kPackagesHeader) + "iDrive<br>Asterisk", {kStart, FailedLine(20)}),
        Passes("unsupported packages on build 7278", sim::Model::Flash,
               All({InstalledBuild(7278), [](Setup &s) { s.opts.Put("/var/packages/IDrive/enabled", ""); }}),
               {kStart, "Upgrade from version 6.2.7278 to version 6.2.1.7321", kCongrats}),
        Refused("equal builds", sim::Model::Flash, InstalledBuild(7321), 10, std::nullopt,
                {kStart, FailedLine(10)}, {"orgBuildNumber = 7321, newBuildNumber=7321"}),
        Refused("package of major version 1", sim::Model::Flash, PackageKey("majorversion", "1"), 13,
                std::nullopt, {kStart, FailedLine(13)}, {"orgMajorVersion=6, patch version: 1"}),

        // The unique identifier.
        Refused("package of another model", sim::Model::Flash,
                PackageKey("unique", "varn_alpine4k_kx416play"), 12, std::nullopt,
                {kStart, kVersionsLine, FailedLine(12)},
                {"Org Unique = [varn_armada370_kx213j], New Unique=[varn_alpine4k_kx416play]"}),
        Passes("unique in other letter case", sim::Model::Flash,
               PackageKey("unique", "VARN_ARMADA370_KX213J")),
        {"small update, another model", sim::Model::Flash, PackageKey("unique", "varn_alpine4k_kx416play"),
         {"-r", "/volume1"}, 12, "A:-12", std::nullopt, {kStart, FailedLine(12)},
         {"Org Unique = [varn_armada370_kx213j], New Unique=[varn_alpine4k_kx416play]",
          "fail to analyze smallupdate Unique"}},
        // A small update checks nothing else: not even an old build.
        {"small update of an old build", sim::Model::Flash, Installed(4, 2, 5000), {"-r", "/volume1"}, 0,
         "R:0", std::nullopt, {kStart, kCongrats}, {}},

        // The system partition: /dev/sda1 (no RAID) or /dev/md0 (RAID).
        Passes("sda1 sufficient", sim::Model::Usb,
               All({SystemDisk(kPlainDisk), PackageKey("extractsize", "489760")})),
        Refused("sda1 one KiB short", sim::Model::Usb,
                All({SystemDisk(kPlainDisk), PackageKey("extractsize", "489761")}), 16, kSysPartText,
                {kStart, FailedLine(16)}, {"System Partition is not sufficient. (500000 < 500001)"}),
        Passes("md0 sufficient", sim::Model::Flash,
               All({[](Setup &s) { s.opts.AddBlockDevice("/dev/md0", 500000ull * 1024); },
                    PackageKey("extractsize", "489760")})),
        Refused("md0 one KiB short", sim::Model::Flash,
                All({[](Setup &s) { s.opts.AddBlockDevice("/dev/md0", 500000ull * 1024); },
                     PackageKey("extractsize", "489761")}),
                16, kSysPartText, {kStart, FailedLine(16)},
                {"System Partition is not sufficient. (500000 < 500001)"}),
        Passes("resizable sda1 sufficient", sim::Model::Usb,
               All({SystemDisk(kResizableDisk), PackageKey("extractsize", "351191")})),
        Refused("resizable sda1 one KiB short", sim::Model::Usb,
                All({SystemDisk(kResizableDisk), PackageKey("extractsize", "351192")}), 16, kSysPartText,
                {kStart, FailedLine(16)}, {"System Partition is not sufficient. (361431 < 361432)"}),
        Passes("not resizable sda1 sufficient", sim::Model::Usb,
               All({SystemDisk(kNotResizableDisk), PackageKey("extractsize", "254801")})),
        Refused("not resizable sda1 one KiB short", sim::Model::Usb,
                All({SystemDisk(kNotResizableDisk), PackageKey("extractsize", "254802")}), 16, kSysPartText,
                {kStart, FailedLine(16)},
                {"System Partition is not resizeable. (1333331)",
                 "System Partition is not sufficient. (265041 < 265042)"}),

        // The volume rule: more than twice the package files' size, here
        // 600000 KiB, on some internal volume.
        Refused("volume with exactly the needed space", sim::Model::Flash,
                All({PackageKey("packageextractsize", "300000"), Volume1Avail(600000)}), 16, kVolumeText,
                versionsThenFail16,
                {"[CheckPackageSize] Find [1] internal volume, external volume count= [0]",
                 "CheckPackageSize, err=-1"}),
        Passes("volume with one block more", sim::Model::Flash,
               All({PackageKey("packageextractsize", "300000"), Volume1Avail(600004)})),
        Passes("a second volume with room", sim::Model::Flash,
               All({PackageKey("packageextractsize", "300000"), Volume1Avail(600000),
                    [](Setup &s) {
                        // Only the size is set here. The row passes on this second volume, while
                        // /volume1 at exactly 600000 KiB alone is refused.
                        sim::Volume v{"/volume2"};
                        v.size_kib = 700000;
                        s.opts.AddVolume(v);
                    }})),
        Refused("build 7277 still needs the room", sim::Model::Flash,
                All({InstalledBuild(7277), PackageKey("packageextractsize", "300000"), Volume1Avail(600000)}),
                16, kVolumeText, {kStart, "Upgrade from version 6.2.7277 to version 6.2.1.7321", FailedLine(16)}),
        Passes("build 7278 needs no room", sim::Model::Flash,
               All({InstalledBuild(7278), PackageKey("packageextractsize", "300000"), Volume1Avail(600000)}),
               {kStart, "Upgrade from version 6.2.7278 to version 6.2.1.7321", kCongrats}),
        Passes("only external volumes", sim::Model::Flash,
               All({PackageKey("packageextractsize", "300000"),
                    [](Setup &s) {
                        // The preset volumes are removed, so the updater directory has to move
                        // onto the USB volume that remains.
                        s.opts.volumes.clear();
                        s.opts.AddVolume("/volumeUSB1", 256);
                        s.update.updater_dir = "/volumeUSB1/upd@te";
                        // Not a mount: only the placement's target.
                        s.opts.MakeDir("/volume1");
                    }})),
        Passes("no volume at all", sim::Model::Flash,
               All({PackageKey("packageextractsize", "300000"),
                    [](Setup &s) {
                        // With no volume left, the updater runs from /var instead.
                        s.opts.volumes.clear();
                        s.update.updater_dir = "/var/upd@te";
                        // Not a mount: only the placement's target.
                        s.opts.MakeDir("/volume1");
                    }})),
        Refused("read-only volume does not count", sim::Model::Flash,
                All({PackageKey("packageextractsize", "300000"), Volume1Avail(1000),
                     [](Setup &s) {
                         // The second volume is added read-only, and /volume1's 1000 KiB is far
                         // too small, so the row is refused.
                         sim::Volume v{"/volume2", 1024};
                         v.read_only = true;
                         s.opts.AddVolume(v);
                     }}),
                16, kVolumeText, versionsThenFail16),
    };
    // Where every listed volume is external the rule passes without a word.
    for (Scenario &row : rows) {
        // Passes leaves logged empty; only these two rows also need the volume check's success
        // line, so it is set after construction.
        if (row.name == "only external volumes" || row.name == "no volume at all")
            row.logged = {"CheckPackageSize, err=0"};
    }
    return rows;
}

// Runs each row in the normal environment, with DeviceTest as the fixture.
class Analysis : public sim::test::DeviceTest, public ::testing::WithParamInterface<Scenario> {};

// The device is handed back through dev so a test can still look into it after the run, as the
// installer suite does with /proc/mounts.
sim::UpdateOutcome RunScenario(const Scenario &row, bool installer, std::unique_ptr<sim::Device> *dev)
{
    sim::DeviceOptions opts;
    opts.model = row.model;
    // True makes the run take the installer environment, where the version policy is checked again
    // against the system on the disk.
    opts.installer = installer;
    sim::PackageSpec package = sim::SamplePackageFor(row.model);
    package.noflashupdate = true;
    sim::UpdateSetup update;
    Setup setup{opts, package, update};
    // Prepare must run before package is stored in update and before PrepareUpdate and the device
    // read opts; otherwise its changes would miss the run.
    if (row.prepare)
        row.prepare(setup);
    update.package = package;
    sim::PrepareUpdate(opts, update);
    *dev = std::make_unique<sim::Device>(opts);
    // The updater is started from update.updater_dir, which the external-volume and no-volume rows
    // move.
    return sim::RunUpdate(**dev, row.args, {}, {}, update.updater_dir + "/updater");
}

void Judge(const Scenario &row, const sim::UpdateOutcome &o)
{
    // The dump is attached to the failing checks to show the whole run.
    const std::string dump = sim::test::Dump(o.run);
    EXPECT_EQ(o.exit, row.exit) << dump;
    EXPECT_EQ(o.progress_final, row.progress) << dump;
    if (row.extramsg) {
        EXPECT_EQ(o.message.count("extramsg") ? o.message.at("extramsg") : "<none>", *row.extramsg);
    } else {
        // The streamed text is built only when the check fails, that is when the key exists, so
        // at() finds it.
        EXPECT_EQ(o.message.count("extramsg"), 0u) << o.message.at("extramsg");
    }
    EXPECT_EQ(o.history, row.history) << dump;
    for (const std::string &text : row.logged) {
        EXPECT_TRUE(std::any_of(o.syslog.begin(), o.syslog.end(),
                                [&](const std::string &l) { return l.find(text) != std::string::npos; }))
            << "not logged: " << text << "\n" << dump;
    }
}

TEST_P(Analysis, Scenario)
{
    std::unique_ptr<sim::Device> dev;
    // dev keeps the device alive until Judge has read the outcome.
    Judge(GetParam(), RunScenario(GetParam(), false, &dev));
}

// Scenarios() is evaluated once, at registration, and RowName turns each row's name into its test
// name.
INSTANTIATE_TEST_SUITE_P(Rows, Analysis, ::testing::ValuesIn(Scenarios()),
                         varn::test::RowName<Scenario>);

// The installer environment (no /initrd): the version policy is checked
// again against the system found on the system partition, mounted at
// /tmpRoot for the check and unmounted after it.
class InstallerAnalysis : public sim::test::DeviceTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(InstallerAnalysis, Scenario)
{
    std::unique_ptr<sim::Device> dev;
    const sim::UpdateOutcome o = RunScenario(GetParam(), true, &dev);
    Judge(GetParam(), o);
    // dev still holds the device, so its mount table can be read after the updater has finished.
    const sim::RunResult mounts = dev->Run({"/bin/cat", "/proc/mounts"});
    // The spaces on both sides match only a whole mount-point field, so the check requires that
    // /tmpRoot was unmounted after the check.
    EXPECT_EQ(mounts.stdout_text.find(" /tmpRoot "), std::string::npos) << mounts.stdout_text;
}

std::vector<Scenario> InstallerScenarios()
{
    return {
        // A freshly initialised system partition holds no system.
        Passes("blank md0", sim::Model::Flash, nullptr),
        Passes("blank sda1", sim::Model::Usb, nullptr),
        // An old installed system below 5565 is no obstacle here.
        Passes("old running system", sim::Model::Flash, Installed(5, 0, 5000),
               {kStart, "Upgrade from version 6.2.5000 to version 6.2.1.7321", kCongrats}),
        Passes("older system on md0", sim::Model::Flash, SystemOnDisk("/dev/md0", 7100),
               {kStart, kVersionsLine, "Upgrade from version 6.2.7100 to version 6.2.1.7321", kCongrats}),
        Passes("older system on sda1", sim::Model::Usb,
               All({SystemDisk(kPlainDisk), SystemOnDisk("/dev/sda1", 7100)}),
               {kStart, kVersionsLine, "Upgrade from version 6.2.7100 to version 6.2.1.7321", kCongrats}),
        Passes("equal system on the disk", sim::Model::Flash, SystemOnDisk("/dev/md0", 7321),
               {kStart, kVersionsLine, "Upgrade from version 6.2.7321 to version 6.2.1.7321", kCongrats}),
        Refused("newer system on the disk", sim::Model::Flash, SystemOnDisk("/dev/md0", 7400), 10,
                std::nullopt, {kStart, kVersionsLine, FailedLine(10)},
                {"orgBuildNumber = 7400, newBuildNumber=7321"}),
        Refused("system partition that cannot be mounted", sim::Model::Usb,
                [](Setup &s) {
                    // A partition with no file system on it cannot be mounted at /tmpRoot, which
                    // ends the analysis with code 5.
                    s.opts.AddDisk({"sda", kPlainDisk});  // no file system on it
                },
                5, std::nullopt, {kStart, kVersionsLine, FailedLine(5)},
                {"mount root partition failed. devPath=/dev/sda1, path=/tmpRoot",
                 "fail to mount root partition at /tmpRoot"}),
    };
}

INSTANTIATE_TEST_SUITE_P(Rows, InstallerAnalysis, ::testing::ValuesIn(InstallerScenarios()),
                         varn::test::RowName<Scenario>);

}  // namespace
}  // namespace e2e
