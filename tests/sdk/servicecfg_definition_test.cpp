// Service definitions: validation by the key table, and the enumeration that
// lists the valid ones and moves the invalid ones aside. The definitions live
// at fixed device paths, so the calls run inside the simulated device.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sdk/servicecfg_fixture.h"
#include "support/device_test.h"

namespace {

using servicecfg_test::kDefDir;
using servicecfg_test::kValidDefinition;
using servicecfg_test::Names;
using servicecfg_test::ServiceCfgTest;
using servicecfg_test::Sorted;

class ServiceDefinition : public ServiceCfgTest {};

TEST_F(ServiceDefinition, ValidationByTheKeyTable)
{
    struct Case {
        const char *name;
        std::string content;
        const char *log;  // the line before "CheckFromat failed"; nullptr: valid
    };
    const std::vector<Case> cases = {
        {"minimal", kValidDefinition, nullptr},
        {"extra-members",
         R"({"auto_start":"yes","is_package":"yes","anything":[],"init_job_map":{"upstart":["u"],"x":1}})", nullptr},
        {"all-optional-present",
         R"({"auto_start":"no","service_name":"s","display_name":"d","stop_hook":"h",
             "required_resource":{"volume":["v"],"share":["s"],"custom":["c"]},
             "init_job_map":{"upstart":["u"],"sysv":["s"]},"required_varnservice":["r"],
             "request_service":["q"],"firewall_section_map":["f"],"set_stop_on_bootup":"yes"})",
         nullptr},
        {"auto-start-bool", R"({"auto_start":true,"init_job_map":{"upstart":["u"]}})",
         "[auto_start] json type is not correct"},
        {"no-auto-start", R"({"init_job_map":{"upstart":["u"]}})", "required key [auto_start] not exist"},
        {"no-init-job-map", R"({"auto_start":"yes"})", "required key [init_job_map] not exist"},
        {"init-job-map-array", R"({"auto_start":"yes","init_job_map":["u"]})",
         "[init_job_map] json type is not correct"},
        {"empty-upstart", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})", "[upstart] json array is empty"},
        {"no-upstart", R"({"auto_start":"yes","init_job_map":{"sysv":["s"]}})", "required key [upstart] not exist"},
        {"empty-optional-array", R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"request_service":[]})",
         "[request_service] json array is empty"},
        {"resource-string", R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"required_resource":"x"})",
         "[required_resource] is not a json type object"},
        {"hook-number", R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"start_hook":1})",
         "[start_hook] json type is not correct"},
        {"null-member", R"({"auto_start":null,"init_job_map":{"upstart":["u"]}})",
         "[auto_start] json type is not correct"},
        {"top-level-array", R"([1,2])", "[/tmp/defs/top-level-array.cfg] is not a json type object"},
    };
    for (const Case &c : cases)
        opts_.Put(std::string("/tmp/defs/") + c.name + ".cfg", c.content);
    opts_.Put("/tmp/defs/not-json.cfg", "{auto_start: yes");
    opts_.Put("/tmp/defs/file", "x");
    sim::Device dev(opts_);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/tmp/defs/") + c.name + ".cfg";
        const sim::RunResult r = dev.RunFunction([&] {
            VLIBCErrorSet(0, nullptr, 0);
            const int rc = VARNServiceCfgValidate(path.c_str());
            EXPECT_EQ(rc, c.log ? -1 : 0);
            EXPECT_EQ(VLIBCErrorGetCode(), c.log ? VLIBC_ERR_JSON : 0);
        });
        EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
        if (!c.log) {
            EXPECT_TRUE(r.syslog.empty()) << sim::test::Dump(r);
            continue;
        }
        EXPECT_EQ(Texts(r), (Names{c.log, "[" + path + "] CheckFromat failed"})) << sim::test::Dump(r);
    }

    // Files that cannot be read or parsed.
    const sim::RunResult r = dev.RunFunction([] {
        EXPECT_EQ(VARNServiceCfgValidate("/tmp/defs/missing.cfg"), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_NOT_EXIST);
        EXPECT_EQ(VARNServiceCfgValidate("/tmp/defs/file/x.cfg"), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_EXEC);
        EXPECT_EQ(VARNServiceCfgValidate("/tmp/defs/not-json.cfg"), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_JSON);
        EXPECT_EQ(VARNServiceCfgValidate(nullptr), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_STREQ(VLIBCErrorGetFile(), "servicecfg_validate");
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_EQ(Texts(r), (Names{"[/tmp/defs/not-json.cfg] is not a json format file.", "Bad Parameters."}))
        << sim::test::Dump(r);
}

TEST_F(ServiceDefinition, EnumerationListsTheValidAndMovesTheInvalidAside)
{
    Define("smb", kValidDefinition);
    Define("", kValidDefinition);  // ".cfg": a service with an empty name
    Define("broken", R"({"auto_start":true})");
    Define("garbage", "not json");
    opts_.Put(std::string(kDefDir) + "/notes.txt", "{}");
    opts_.Put(std::string(kDefDir) + "/cfg", "{}");
    opts_.Put(std::string(kDefDir) + "/dir.cfg/inside", "x");
    sim::Device dev(opts_);

    const sim::RunResult r = dev.RunFunction([] {
        vlibc::UniqueList paths(512);
        ASSERT_EQ(VLIBCListAdd(paths.addr(), "kept"), 0);
        EXPECT_EQ(VARNServiceCfgEnum(paths.addr()), 0);
        Names got;
        for (int i = 0; i < paths->nItem; ++i)
            got.emplace_back(VLIBCListGet(paths.get(), i));
        EXPECT_EQ(Sorted(got), (Names{"/usr/varn/etc/varnservice.d/.cfg", "/usr/varn/etc/varnservice.d/smb.cfg",
                                      "kept"}));
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_EQ(dev.ListDir(std::string(kDefDir) + "/error"), (Names{"broken.cfg", "garbage.cfg"}));
    EXPECT_EQ(dev.ListDir(kDefDir), (Names{".cfg", "cfg", "dir.cfg", "error", "notes.txt", "smb.cfg"}));
    // The second invalid file finds the error directory there, says so and
    // is moved all the same.
    const auto texts = Texts(r);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string &t) {
                                return t == "Failed to mkdir [/usr/varn/etc/varnservice.d/error] errno=17/File exists";
                            }),
              1)
        << sim::test::Dump(r);

    // The service names: the valid definitions' names without ".cfg".
    const sim::RunResult names = dev.RunFunction([] {
        vlibc::UniqueList list(512);
        EXPECT_EQ(VARNServiceEnum(list.addr()), 0);
        Names got;
        for (int i = 0; i < list->nItem; ++i)
            got.emplace_back(VLIBCListGet(list.get(), i));
        EXPECT_EQ(Sorted(got), (Names{"", "smb"}));
    });
    EXPECT_TRUE(names.ok()) << sim::test::Dump(names);
}

TEST_F(ServiceDefinition, EnumerationMovesTheInvalidOneOfTwo)
{
    Define("good", kValidDefinition);
    Define("bad", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})");
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([] {
        vlibc::UniqueList list(512);
        EXPECT_EQ(VARNServiceEnum(list.addr()), 0);
        ASSERT_EQ(list->nItem, 1);
        EXPECT_STREQ(VLIBCListGet(list.get(), 0), "good");
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(dev.Exists(std::string(kDefDir) + "/error/bad.cfg"));
    EXPECT_FALSE(dev.Exists(std::string(kDefDir) + "/bad.cfg"));
    EXPECT_EQ(dev.Mode(std::string(kDefDir) + "/error").value_or(0) & 07777, 0755u);
}

// Paths are built in 255-byte buffers: a name too long for them would be
// cut to another file's name, validated or moved in its place.
TEST_F(ServiceDefinition, NamesTooLongForThePathBuffersAreSkipped)
{
    const std::string dir = std::string(kDefDir) + "/";
    // The definition's path does not fit: cut, it would name "<226 x>",
    // a valid definition, and list that one.
    const std::string longName(230, 'x');
    const std::string cutName = (dir + longName + ".cfg").substr(dir.size(), 254 - dir.size());
    ASSERT_EQ(cutName, std::string(226, 'x'));
    opts_.Put(dir + longName + ".cfg", R"({"auto_start":true})");
    opts_.Put(dir + cutName, kValidDefinition);
    // The definition's path fits, its place in the error directory does not:
    // cut, the invalid file would be moved under another name.
    const std::string errorLong(220, 'y');
    opts_.Put(dir + errorLong + ".cfg", "not json");
    Define("ok", kValidDefinition);
    sim::Device dev(opts_);

    const sim::RunResult r = dev.RunFunction([] {
        vlibc::UniqueList list(512);
        EXPECT_EQ(VARNServiceEnum(list.addr()), 0);
        ASSERT_EQ(list->nItem, 1);
        EXPECT_STREQ(VLIBCListGet(list.get(), 0), "ok");
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(dev.Exists(dir + longName + ".cfg"));
    EXPECT_TRUE(dev.Exists(dir + errorLong + ".cfg"));
    EXPECT_TRUE(dev.Exists(dir + cutName));
    EXPECT_FALSE(dev.Exists(dir + "error"));
    EXPECT_TRUE(r.SyslogContains("Path of [" + longName + ".cfg] too long, skipped")) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("Path of [" + errorLong + ".cfg] too long to move it into")) << sim::test::Dump(r);
}

TEST_F(ServiceDefinition, EnumerationWithoutTheDirectoryFails)
{
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([] {
        vlibc::UniqueList list(512);
        EXPECT_EQ(VARNServiceCfgEnum(list.addr()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN);
        EXPECT_EQ(VARNServiceEnum(list.addr()), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

}  // namespace
