// The pre-check for the user interface (-p) end to end: the real updater in
// the simulated device, one row per scenario, judged by the exit status and
// the whole of /tmp/customized_reason, in the package's texts of the chosen
// language.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/update_fixture.h"
#include "support/case_name.h"

namespace e2e {
namespace {

// The installed system's VERSION file: Installed writes its major, minor and build keys here, and
// the "installed VERSION unreadable" row unsets buildnumber so the pre-check cannot parse the
// system version and leaves no reason file.
constexpr char kVersionFile[] = "/etc.defaults/VERSION";
// The pre-check's verdict file, compared whole in each row; a row's nullopt means the file must
// not exist after the run, even where a prepare step wrote one there before it.
constexpr char kReasonFile[] = "/tmp/customized_reason";

using Texts = std::map<std::string, std::string>;

// The package's texts in two languages.
const Texts kEnglish = {
    {"not_enough_version", "<b>This system is too old.</b> Please install %s first."},
    {"incompatible_desc", "These packages stop working:"},
    {"never_support_desc", "These packages are no longer supported:"},
    {"full_volume_desc", "No volume has room for the update."},
    {"confirm_continue", "Do you want to continue?"},
};
// The same keys as kEnglish, picked with -l ger; rows in German check that every piece of the
// reason comes from this table and none falls back to English.
const Texts kGerman = {
    {"not_enough_version", "<b>Dieses System ist zu alt.</b> Bitte installieren Sie zuerst %s."},
    {"incompatible_desc", "Diese Pakete funktionieren nicht mehr:"},
    {"never_support_desc", "Diese Pakete werden nicht mehr unterst\xc3\xbctzt:"},
    {"full_volume_desc", "Kein Volume hat Platz f\xc3\xbcr das Update."},
    {"confirm_continue", "M\xc3\xb6" "chten Sie fortfahren?"},
};

// One package entry as the reason lists it, so expected reasons are built by concatenation; the
// shown name is the version policy's, not the directory's, e.g. Enabled("IDrive") yields
// Item("iDrive").
std::string Item(const std::string &name)
{
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// The reason file's two lines, each ending in a newline; Yes("") is the file of a run with nothing
// to tell, and rows pair Yes with exit 62 where the user is only informed.
std::string Yes(const std::string &reason) { return "can_continue=yes\nreason=" + reason + "\n"; }
std::string No(const std::string &reason) { return "can_continue=no\nreason=" + reason + "\n"; }

// Holds references, so each prepare step changes the very options and package spec that the test
// later copies into the update and the device; a change made after that copy would not reach the
// run.
struct Inputs {
    sim::DeviceOptions &opts;
    sim::PackageSpec &package;
};

// One parameterized row: how the device and package are prepared, the -l value, and the exit,
// reason file and log lines expected.
struct Scenario {
    std::string name;
    std::function<void(Inputs &)> prepare;
    std::string language;                // -l; empty: none given
    int exit = 0;
    std::optional<std::string> reason;   // the whole reason file; nullopt: none
    // Each text need only appear as a substring of some system log line; their order is not
    // checked.
    Lines logged;                        // texts the system log must hold
};

// Lets googletest print a row by its name instead of its bytes.
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

std::function<void(Inputs &)> All(std::vector<std::function<void(Inputs &)>> steps)
{
    // Runs the steps in the given order and skips empty ones, so a later step overrides an earlier
    // one on the same key, e.g. Text(...) after both replaces one of its texts; the steps are
    // captured by copy, so the function outlives its argument.
    return [=](Inputs &s) {
        for (const auto &step : steps)
            if (step)
                step(s);
    };
}
// Sets all three keys together; e.g. Installed(5, 1, 5000) is below 5.2-5565, so the pre-check
// blocks with 62 and names that version.
auto Installed(int major, int minor, int build)
{
    return [=](Inputs &s) {
        s.opts.Set(kVersionFile, "majorversion", std::to_string(major));
        s.opts.Set(kVersionFile, "minorversion", std::to_string(minor));
        s.opts.Set(kVersionFile, "buildnumber", std::to_string(build));
    };
}
auto Enabled(std::string dir)
{
    // An empty file named enabled marks the package as installed; a directory at the same path is
    // not counted.
    return [=](Inputs &s) { s.opts.Put("/var/packages/" + dir + "/enabled", ""); };
}
// The texts of the package, in their languages.
auto WithTexts(std::map<std::string, Texts> texts)
{
    // Replaces the whole table of each named language; languages not named keep what the sample
    // package had.
    return [=](Inputs &s) {
        for (const auto &[language, t] : texts)
            s.package.texts[language] = t;
    };
}
auto WithoutText(std::string language, std::string key)
{
    // operator[] creates an empty table for a language the package lacks, so erasing is harmless
    // there.
    return [=](Inputs &s) { s.package.texts[language].erase(key); };
}
auto Text(std::string language, std::string key, std::string value)
{
    return [=](Inputs &s) { s.package.texts[language][key] = value; };
}
// The package files need 2 x 300000 KiB; /volume1 (holding the package)
// has exactly that much free, which is not more.
auto Volume1Full()
{
    // Needed room is 2 x 300000 = 600000 KiB, exactly the free space, and the rows show equal is
    // not enough: the room must be strictly more; the volume's size is that free space plus 262144
    // KiB.
    return [](Inputs &s) {
        s.package.version_set["packageextractsize"] = "300000";
        sim::Volume v{"/volume1"};
        v.size_kib = 600000 + 262144;
        v.avail_kib = 600000;
        s.opts.AddVolume(v);
    };
}

// Keeps each table row on a few lines; logged defaults to no required texts.
Scenario Row(std::string name, std::function<void(Inputs &)> prepare, std::string language, int exit,
             std::optional<std::string> reason, Lines logged = {})
{
    return {std::move(name), std::move(prepare), std::move(language), exit, std::move(reason), std::move(logged)};
}

std::vector<Scenario> Scenarios()
{
    // English and German texts go into every row's package; single rows then remove or change one
    // key on top.
    const auto both = WithTexts({{"enu", kEnglish}, {"ger", kGerman}});
    // Only the prefix before %s is shared; each row appends the version that replaces %s and the
    // rest of the text, which differs per language.
    const std::string en = "<b>This system is too old.</b> Please install ";
    const std::string de = "<b>Dieses System ist zu alt.</b> Bitte installieren Sie zuerst ";
    const std::string enConfirm = kEnglish.at("confirm_continue");
    const std::string deConfirm = kGerman.at("confirm_continue");
    return {
        // Nothing to tell.
        Row("newer system, room, nothing installed", both, "", 0, Yes("")),
        Row("newer system in German", both, "ger", 0, Yes("")),
        // Too old a system blocks, naming the version to go to first.
        Row("build 5000 of 5.1", All({both, Installed(5, 1, 5000)}), "", 62, No(en + "KXO 5.2-5565 first."),
            {"orgKXOVersion=501", "Version not enough"}),
        Row("build 5000 of 5.1 in German", All({both, Installed(5, 1, 5000)}), "ger", 62,
            No(de + "KXO 5.2-5565."), {"Version not enough"}),
        Row("build 5564 of 4.2", All({both, Installed(4, 2, 5564)}), "", 62, No(en + "KXO 4.3 first.")),
        Row("build 5564 of 4.3", All({both, Installed(4, 3, 5564)}), "", 62, No(en + "KXO 5.0 first.")),
        Row("build 5564 of 2.0", All({both, Installed(2, 0, 5564)}), "", 62, No(en + "KXO 2.1 first.")),
        Row("build 5565 goes on", All({both, Installed(5, 2, 5565)}), "", 0, Yes("")),
        Row("system name from os_name", All({both, Installed(5, 1, 5000), [](Inputs &s) {
                                                 // The name os_name gives replaces KXO in the version
                                                 // the reason names.
                                                 s.opts.Set("/etc.defaults/varninfo.conf", "os_name", "NAS");
                                             }}),
            "", 62, No(en + "NAS 5.2-5565 first.")),
        // Without its text the verdict still blocks, told in the version
        // policy's own words.
        Row("too old without not_enough_version", All({both, Installed(5, 1, 5000), WithoutText("enu", "not_enough_version")}),
            "", 62, No("Please upgrade to KXO 5.2-5565 first."), {"Failed to find key [0x2000", "Version not enough"}),
        Row("too old with an empty not_enough_version",
            All({both, Installed(5, 1, 5000), Text("ger", "not_enough_version", "")}), "ger", 62,
            No("Please upgrade to KXO 5.2-5565 first.")),
        // The package's text is never a format: only its first %s is replaced.
        Row("text with other % sequences", All({both, Installed(5, 1, 5000),
                                                Text("enu", "not_enough_version", "100%% %n%x %s then %s %d")}),
            "", 62, No("100%% %n%x KXO 5.2-5565 then %s %d")),
        Row("text without %s", All({both, Installed(5, 1, 5000), Text("enu", "not_enough_version", "Too old.")}),
            "", 62, No("Too old.")),
        // Installed packages the new version drops only inform.
        Row("Asterisk installed", All({both, Enabled("Asterisk")}), "", 62,
            Yes(kEnglish.at("never_support_desc") + Item("Asterisk") + "<br><br>" + enConfirm),
            {"Inform user or block update flow"}),
        Row("Asterisk installed, in German", All({both, Enabled("Asterisk")}), "ger", 62,
            Yes(kGerman.at("never_support_desc") + Item("Asterisk") + "<br><br>" + deConfirm)),
        Row("both tables", All({both, Enabled("LoadBalancer"), Enabled("Asterisk"), Enabled("IDrive"), Enabled("Zarafa")}),
            "", 62,
            Yes(kEnglish.at("incompatible_desc") + Item("iDrive") + Item("Zarafa") + "<br>" +
                kEnglish.at("never_support_desc") + Item("Asterisk") + Item("LoadBalancer") + "<br><br>" + enConfirm)),
        Row("every incompatible package",
            All({both, Enabled("Symform"), Enabled("IDrive"), Enabled("xCloud"), Enabled("WonderBox"),
                 Enabled("elephantdrive"), Enabled("XunleiYuanCheng"), Enabled("Zarafa"), Enabled("bittorrentsync"),
                 Enabled("CloudFleet"), Enabled("MinimServer")}),
            "", 62,
            Yes(kEnglish.at("incompatible_desc") + Item("Symform") + Item("iDrive") + Item("xCloud") +
                Item("WonderBox") + Item("ElephantDrive") + Item("Xunlei") + Item("Zarafa") +
                Item("BitTorrentSync") + Item("CloudFleet") + Item("MinimServer") + "<br><br>" + enConfirm)),
        // MinimServer, as the version policy names it; a marker under the
        // old misspelt directory still counts as that package.
        Row("MinimServer installed", All({both, Enabled("MinimServer")}), "", 62,
            Yes(kEnglish.at("incompatible_desc") + Item("MinimServer") + "<br><br>" + enConfirm)),
        Row("MinumServer marker", All({both, Enabled("MinumServer")}), "", 62,
            Yes(kEnglish.at("incompatible_desc") + Item("MinimServer") + "<br><br>" + enConfirm)),
        Row("both MinimServer markers make one item", All({both, Enabled("MinumServer"), Enabled("MinimServer")}), "",
            62, Yes(kEnglish.at("incompatible_desc") + Item("MinimServer") + "<br><br>" + enConfirm)),
        Row("a marker that is a directory does not count",
            All({both, [](Inputs &s) { s.opts.MakeDir("/var/packages/Asterisk/enabled"); }}), "", 0, Yes("")),
        Row("packages without their headings", All({both, Enabled("Asterisk"), WithoutText("enu", "never_support_desc"),
                                                    WithoutText("enu", "confirm_continue")}),
            "", 62, Yes(Item("Asterisk") + "<br><br>")),
        // Packages are probed on builds the version policy leaves alone.
        Row("packages on build 7400", All({both, Installed(6, 2, 7400), Enabled("Asterisk")}), "", 62,
            Yes(kEnglish.at("never_support_desc") + Item("Asterisk") + "<br><br>" + enConfirm)),
        // Volumes short of room only inform.
        Row("volume full", All({both, Volume1Full()}), "", 62,
            Yes(kEnglish.at("full_volume_desc") + "<br>" + enConfirm),
            {"[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]",
             "CheckPackageSizeFullVolume, err=-1"}),
        Row("volume full, in German", All({both, Volume1Full()}), "ger", 62,
            Yes(kGerman.at("full_volume_desc") + "<br>" + deConfirm)),
        Row("volume full without full_volume_desc", All({both, Volume1Full(), WithoutText("enu", "full_volume_desc")}),
            "", 62, Yes("<br>" + enConfirm)),
        Row("volume full on build 7400", All({both, Installed(6, 2, 7400), Volume1Full()}), "", 62,
            Yes(kEnglish.at("full_volume_desc") + "<br>" + enConfirm)),
        Row("volume with room", All({both, Volume1Full(), [](Inputs &s) {
                                         // 2 x 299999 = 599998 KiB is less than the 600000 free,
                                         // so the same volume now has room and the run exits 0.
                                         s.package.version_set["packageextractsize"] = "299999";
                                     }}),
            "", 0, Yes(""), {"CheckPackageSizeFullVolume, err=0"}),
        Row("packages and a full volume", All({both, Enabled("IDrive"), Volume1Full()}), "ger", 62,
            Yes(kGerman.at("incompatible_desc") + Item("iDrive") + "<br>" + kGerman.at("full_volume_desc") +
                "<br>" + deConfirm)),
        // The check cannot be made: 62, and no reason file.
        Row("no texts for the language", both, "fre", 62, std::nullopt, {"Failed to get strings! /volume1/upd@te/texts/fre/strings[0x0000 :0]"}),
        Row("no texts at all", All({both, Installed(5, 1, 5000), [](Inputs &s) { s.package.texts.clear(); }}), "", 62,
            std::nullopt),
        Row("an old reason file is removed", All({both, [](Inputs &s) {
                                                      // Without any texts the check cannot be made, and
                                                      // the stale file written next must be gone
                                                      // afterwards, as the row's nullopt demands.
                                                      s.package.texts.clear();
                                                      s.opts.Put(kReasonFile, "can_continue=yes\nreason=\n");
                                                  }}),
            "", 62, std::nullopt),
        Row("package VERSION unreadable", All({both, Enabled("Asterisk"), [](Inputs &s) {
                                                   // Without extractsize the package's VERSION cannot
                                                   // be read: errorNum 7 is logged and no reason file
                                                   // is left, although Asterisk would otherwise be
                                                   // reported.
                                                   s.package.version_unset.push_back("extractsize");
                                               }}),
            "", 62, std::nullopt, {"Failed to get patch info, errorNum = 7", "soft check failed"}),
        Row("installed VERSION unreadable", All({both, [](Inputs &s) { s.opts.Unset(kVersionFile, "buildnumber"); }}), "",
            62, std::nullopt, {"Failed to get system info, errorNum = 6", "Failed to parse version to update"}),
    };
}

// Builds its own device per row from fresh options instead of using UpdateTest's shared fixture
// state.
class PreCheck : public sim::test::DeviceTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(PreCheck, Scenario)
{
    const Scenario &row = GetParam();
    sim::DeviceOptions opts;
    // The sample package is chosen for the model of the default options, so it matches the device
    // built below.
    sim::PackageSpec package = sim::SamplePackageFor(opts.model);
    sim::UpdateSetup update;
    Inputs inputs{opts, package};
    if (row.prepare)
        row.prepare(inputs);
    // The package is copied into the update only after prepare has run, and the device is
    // constructed from opts after PrepareUpdate; reordering these would drop the row's changes.
    update.package = package;
    sim::PrepareUpdate(opts, update);
    sim::Device dev(opts);

    // Without -l the updater picks its own default language, which the rows expect to be English.
    std::vector<std::string> args = {"-p"};
    if (!row.language.empty())
        args.insert(args.end(), {"-l", row.language});
    const sim::UpdateOutcome o = sim::RunUpdate(dev, args);
    // Attached to every failed expectation so the run's output is visible.
    const std::string dump = sim::test::Dump(o.run);

    EXPECT_EQ(o.exit, row.exit) << dump;
    // TryReadFile yields an optional, so a nullopt row asserts the file is absent and a string row
    // asserts its exact content.
    EXPECT_EQ(dev.TryReadFile(kReasonFile), row.reason) << dump;
    // The reason file is all it changes: no progress, no text under extramsg.
    EXPECT_TRUE(o.progress.empty()) << dump;
    EXPECT_FALSE(dev.Exists("/tmp/update.message")) << dump;
    // Only the start line: a pre-check never records an end or a failure line.
    EXPECT_EQ(o.history, Lines{kStart}) << dump;
    // A text passes if any log line contains it, so one log line may satisfy several texts.
    for (const std::string &text : row.logged)
        EXPECT_TRUE(std::any_of(o.syslog.begin(), o.syslog.end(),
                                [&](const std::string &l) { return l.find(text) != std::string::npos; }))
            << "not logged: " << text << "\n" << dump;
}

// ValuesIn takes the rows built once by Scenarios(); each test instance is named through RowName.
INSTANTIATE_TEST_SUITE_P(Rows, PreCheck, ::testing::ValuesIn(Scenarios()),
                         varn::test::RowName<Scenario>);

// -p in the installer environment is not honoured: the run is an update.
TEST_F(UpdateTest, PreCheckInInstallerEnvironmentIsAnUpdate)
{
    // With the installer environment set, -p is ignored and a full update runs: exit 0, a final
    // R:0 and no reason file.
    opts_.installer = true;
    // English texts are present so that the absent reason file cannot come from missing texts,
    // which the rows show also leave no file.
    spec_.texts["enu"] = kEnglish;
    const sim::UpdateOutcome o = Run({"-p"});
    EXPECT_EQ(o.exit, 0) << Describe(o);
    EXPECT_EQ(o.progress_final, "R:0") << Describe(o);
    EXPECT_FALSE(Device().Exists(kReasonFile));
}

}  // namespace
}  // namespace e2e
