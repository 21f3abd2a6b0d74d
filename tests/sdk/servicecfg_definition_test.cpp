// Service definitions: validation by the key table, and the enumeration that
// lists the valid ones and moves the invalid ones aside. The definitions live
// at fixed device paths, so the calls run inside the simulated device.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sdk/servicecfg_fixture.h"
#include "support/device_test.h"

namespace {

using servicecfg_test::Items;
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
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceCfgValidate("/tmp/defs/missing.cfg"), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_NOT_EXIST);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceCfgValidate("/tmp/defs/file/x.cfg"), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_EXEC);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceCfgValidate("/tmp/defs/not-json.cfg"), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_JSON);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceCfgValidate(nullptr), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_STREQ(VLIBCErrorGetFile(), "servicecfg_validate");
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_EQ(Texts(r), (Names{"[/tmp/defs/not-json.cfg] is not a json format file.", "Bad Parameters."}))
        << sim::test::Dump(r);
}

// The keys a definition may hold, as the system defines them: the member,
// the top-level object that holds it (nullptr: the top level), the type of
// its value, whether it is required.
struct KeyRule {
    const char *key;
    const char *parent;
    json_type type;
    bool required;
};
constexpr KeyRule kKeyTable[] = {
    {"service_name", nullptr, json_type_string, false},
    {"ip_sensitive", nullptr, json_type_string, false},
    {"mtu_sensitive", nullptr, json_type_string, false},
    {"link_sensitive", nullptr, json_type_string, false},
    {"hostname_sensitive", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_varnservice", nullptr, json_type_array, false},
    {"conflict_varnservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// A good value of the type: an array holds an item, as an empty one fails.
json_object *ValueOf(json_type type)
{
    if (type == json_type_object)
        return json_object_new_object();
    if (type == json_type_array) {
        json_object *array = json_object_new_array();
        json_object_array_add(array, json_object_new_string("x"));
        return array;
    }
    return json_object_new_string("x");
}

// A good value of another of the table's types.
json_object *WrongValueFor(json_type type)
{
    return ValueOf(type == json_type_array ? json_type_string : json_type_array);
}

// The row's holder in the definition, made when it is missing.
json_object *Holder(json_object *top, const KeyRule &row)
{
    json_object *holder = top;
    if (row.parent && !json_object_object_get_ex(top, row.parent, &holder)) {
        holder = json_object_new_object();
        json_object_object_add(top, row.parent, holder);
    }
    return holder;
}

// The text of a definition of the required keys, changed as the test says.
std::string Definition(const std::function<void(json_object *)> &change)
{
    json_object *top = json_object_new_object();
    for (const KeyRule &row : kKeyTable)
        if (row.required)
            json_object_object_add(Holder(top, row), row.key, ValueOf(row.type));
    change(top);
    std::string text = json_object_to_json_string_ext(top, JSON_C_TO_STRING_PLAIN);
    json_object_put(top);
    return text;
}

// One definition per row with a value of another type, one per required row
// without it: each is moved aside, and its log names that row's key. The one
// with only the required keys, and the one with every key, are valid.
TEST_F(ServiceDefinition, EveryRowOfTheKeyTableIsChecked)
{
    struct Case {
        std::string name;
        std::string json;
        std::string reason;  // the log line before "CheckFromat failed"; empty: valid
    };
    std::vector<Case> cases = {
        {"required-only", Definition([](json_object *) {}), ""},
        {"every-key", Definition([](json_object *top) {
             for (const KeyRule &row : kKeyTable)
                 json_object_object_add(Holder(top, row), row.key, ValueOf(row.type));
         }),
         ""},
    };
    for (const KeyRule &row : kKeyTable) {
        cases.push_back({std::string("wrong-type-") + row.key, Definition([&row](json_object *top) {
                             json_object_object_add(Holder(top, row), row.key, WrongValueFor(row.type));
                         }),
                         std::string("[") + row.key + "] json type is not correct"});
        if (row.required)
            cases.push_back({std::string("without-") + row.key, Definition([&row](json_object *top) {
                                 json_object_object_del(Holder(top, row), row.key);
                             }),
                             std::string("required key [") + row.key + "] not exist"});
    }
    Names invalid;
    for (const Case &c : cases) {
        Define(c.name, c.json);
        if (!c.reason.empty())
            invalid.push_back(c.name + ".cfg");
    }
    sim::Device dev(opts_);

    const sim::RunResult r = dev.RunFunction([] {
        vlibc::UniqueList list(512);
        EXPECT_EQ(VARNServiceEnum(list.addr()), 0);
        EXPECT_EQ(Sorted(Items(list.get())), (Names{"every-key", "required-only"}));
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_EQ(dev.ListDir(std::string(kDefDir) + "/error"), Sorted(invalid));
    const Names texts = Texts(r);
    for (const Case &c : cases) {
        if (c.reason.empty())
            continue;
        const std::string failed = "[" + std::string(kDefDir) + "/" + c.name + ".cfg] CheckFromat failed";
        const auto at = std::find(texts.begin(), texts.end(), failed);
        EXPECT_TRUE(at != texts.begin() && at != texts.end() && *(at - 1) == c.reason)
            << c.name << ": no \"" << c.reason << "\" before \"" << failed << "\"\n" << sim::test::Dump(r);
    }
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
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceCfgEnum(list.addr()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceEnum(list.addr()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

}  // namespace
