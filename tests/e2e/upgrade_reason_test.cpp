// The upgrade-reason reset of the failure tail, end to end: a failed run on
// installed build 7135 takes "kxo-upgrade" off the run layer's custom list
// of every package service and leaves everything else alone; on any other
// build it only says so.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <map>
#include <string>

#include "e2e/update_fixture.h"

namespace e2e {
namespace {

constexpr char kDefDir[] = "/usr/varn/etc/varnservice.d/";
constexpr char kOverrideDir[] = "/usr/varn/etc/varnservice.override/";
constexpr char kRunDir[] = "/run/varnservice/service/";
constexpr char kVersion[] = "/etc.defaults/VERSION";

std::string Definition(bool package)
{
    return std::string(R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})") +
           (package ? R"(,"is_package":"yes"})" : "}");
}

// The JSON of a file in one line, "(none)" when it is missing.
std::string Plain(sim::Device &dev, const std::string &path)
{
    const auto text = dev.TryReadFile(path);
    if (!text)
        return "(none)";
    json_object *obj = json_tokener_parse(text->c_str());
    const std::string out = obj ? json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN) : "(bad) " + *text;
    json_object_put(obj);
    return out;
}

class UpgradeReason : public UpdateTest {
protected:
    // Services of every kind the reset must tell apart; the run layers as
    // laid in.
    void LayServices()
    {
        auto service = [&](const std::string &name, const std::string &def, const std::string &run) {
            opts_.Put(kDefDir + name + ".cfg", def);
            opts_.Put(kRunDir + name + ".cfg", run);
            runLayers_[name] = run;
        };
        service("pkg-two", Definition(true), R"({"custom":["kxo-upgrade","keep"],"other":"x"})");
        service("pkg-only", Definition(true), R"({"custom":["kxo-upgrade"],"state":"s"})");
        service("pkg-override", Definition(false), R"({"custom":["a","kxo-upgrade"]})");
        opts_.Put(std::string(kOverrideDir) + "pkg-override.cfg", R"({"is_package":"yes"})");
        service("pkg-unmarked", Definition(true), R"({"custom":["x"]})");
        service("plain", Definition(false), R"({"custom":["kxo-upgrade"]})");
        service("broken", R"({"is_package":"yes","auto_start":true})", R"({"custom":["kxo-upgrade"]})");
    }

    void ExpectRunLayersAsLaidIn(const std::vector<std::string> &names)
    {
        for (const std::string &name : names)
            EXPECT_EQ(Device().ReadFile(kRunDir + name + ".cfg"), runLayers_.at(name)) << name;
    }

    std::map<std::string, std::string> runLayers_;
};

TEST_F(UpgradeReason, FailedRunOnBuild7135TakesTheMarkOffEveryPackageService)
{
    opts_.Set(kVersion, "buildnumber", "7135");
    LayServices();

    // A good run leaves the marks.
    const sim::UpdateOutcome ok = Run({"-g"});
    ASSERT_EQ(ok.exit, 0) << Describe(ok);
    ExpectRunLayersAsLaidIn({"pkg-two", "pkg-only", "pkg-override", "pkg-unmarked", "plain", "broken"});

    const sim::UpdateOutcome o = Run({"-g"}, {"syscall405.0=ENOMEM"});
    ASSERT_EQ(o.exit, 23) << Describe(o);
    EXPECT_EQ(Plain(Device(), kRunDir + std::string("pkg-two.cfg")), R"({"other":"x","custom":["keep"]})");
    EXPECT_EQ(Plain(Device(), kRunDir + std::string("pkg-only.cfg")), R"({"state":"s"})");
    EXPECT_EQ(Plain(Device(), kRunDir + std::string("pkg-override.cfg")), R"({"custom":["a"]})");
    // Not a package, no mark, no valid definition: untouched.
    ExpectRunLayersAsLaidIn({"pkg-unmarked", "plain", "broken"});
    // Listing the services moved the invalid definition aside.
    EXPECT_TRUE(Device().Exists(kDefDir + std::string("error/broken.cfg")));
    EXPECT_EQ(Plain(Device(), kOverrideDir + std::string("pkg-override.cfg")), R"({"is_package":"yes"})");

    const int start = LogIndex(o, "Start reset reason for v.7135 ");
    ASSERT_GE(start, 0) << Describe(o);
    EXPECT_LT(start, LogIndex(o, FailedLine(23)));
    EXPECT_FALSE(Logged(o, "Failed to reset")) << Describe(o);
    EXPECT_FALSE(Logged(o, "Failed to get info")) << Describe(o);
    EXPECT_EQ(o.progress.back(), "R:-23");
    EXPECT_EQ(o.history.back(), FailedLine(23));
}

TEST_F(UpgradeReason, OtherBuildsOnlyLog)
{
    struct Case {
        const char *build;  // nullptr: no buildnumber key
        const char *line;
    };
    for (const Case &c : {Case{"7136", "No need to reset reason for v.7136 "},
                          Case{nullptr, "No need to reset reason for v. "}}) {
        SCOPED_TRACE(c.line);
        dev_.reset();
        opts_ = sim::DeviceOptions();
        runLayers_.clear();
        if (c.build)
            opts_.Set(kVersion, "buildnumber", c.build);
        else
            opts_.Unset(kVersion, "buildnumber");
        LayServices();
        const sim::UpdateOutcome o = Run({"-g"}, {"syscall405.0=ENOMEM"});
        ASSERT_EQ(o.exit, 23) << Describe(o);
        EXPECT_EQ(Texts(o)[Texts(o).size() - 2], c.line) << Describe(o);
        ExpectRunLayersAsLaidIn({"pkg-two", "pkg-only", "pkg-override", "pkg-unmarked", "plain", "broken"});
        EXPECT_FALSE(Device().Exists(kDefDir + std::string("error")));
    }
}

TEST_F(UpgradeReason, FailuresOfTheResetAreLoggedAndTheTailGoesOn)
{
    opts_.Set(kVersion, "buildnumber", "7135");
    // No definitions at all: the services cannot be listed.
    const sim::UpdateOutcome o = Run({"-g"}, {"syscall405.0=ENOMEM"});
    ASSERT_EQ(o.exit, 23) << Describe(o);
    const int failed = LogIndex(o, "Failed to enum service [0x0900 file_enum_dir:");
    ASSERT_GE(failed, 0) << Describe(o);
    EXPECT_LT(failed, LogIndex(o, FailedLine(23)));
    EXPECT_EQ(o.progress.back(), "R:-23");
}

TEST_F(UpgradeReason, AServiceThatCannotBeResetIsLoggedAndTheOthersAreReset)
{
    opts_.Set(kVersion, "buildnumber", "7135");
    LayServices();
    // Marked in its override layer, but a directory stands where its run
    // layer file belongs: the list cannot be written back.
    opts_.Put(kDefDir + std::string("pkg-blocked.cfg"), Definition(true));
    opts_.Put(kOverrideDir + std::string("pkg-blocked.cfg"), R"({"custom":["kxo-upgrade"]})");
    opts_.Put(kRunDir + std::string("pkg-blocked.cfg/inside"), "x");
    const sim::UpdateOutcome o = Run({"-g"}, {"syscall405.0=ENOMEM"});
    ASSERT_EQ(o.exit, 23) << Describe(o);
    EXPECT_TRUE(Logged(o, "Failed to reset pkg-blocked [0x2800 servicecfg_root_object_set:")) << Describe(o);
    EXPECT_EQ(Plain(Device(), kRunDir + std::string("pkg-two.cfg")), R"({"other":"x","custom":["keep"]})");
    EXPECT_EQ(Plain(Device(), kRunDir + std::string("pkg-only.cfg")), R"({"state":"s"})");
    EXPECT_EQ(Device().ListDir(kRunDir + std::string("pkg-blocked.cfg")), (Lines{"inside"}));
    EXPECT_EQ(o.progress.back(), "R:-23");
}

}  // namespace
}  // namespace e2e
