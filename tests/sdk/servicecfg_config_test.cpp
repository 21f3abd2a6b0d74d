// Service configuration in three layers: reading a layer, the merge into the
// configuration in force, the safe write, and the two questions on a
// service. The layers live at fixed device paths, so the calls run inside the
// simulated device.
#include <gtest/gtest.h>

#include <json-c/json.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sdk/servicecfg_fixture.h"
#include "support/device_test.h"
#include "support/host_files.h"
#include "support/syscall_fault.h"

namespace {

using servicecfg_test::kDefDir;
using servicecfg_test::kOverrideDir;
using servicecfg_test::kRunDir;
using servicecfg_test::Json;
using servicecfg_test::kValidDefinition;
using servicecfg_test::Names;
using servicecfg_test::ServiceCfgTest;

// Files placed with Define, Override, RunLayer or opts_ are read when sim::Device is built from
// opts_. Each test therefore places them before making the device.
class ServiceConfig : public ServiceCfgTest {};

TEST_F(ServiceConfig, ConfigurationInForceIsTheLayersMergedKeyByKey)
{
    // The definition has both required keys, auto_start and init_job_map, so it is a valid base
    // for the two layers above it.
    Define("svc", R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},
                      "required_resource":{"volume":["v0"],"share":["s0"]},"display_name":"Def"})");
    // This required_resource has no "share" member. Because the whole object is replaced, the
    // merged value keeps only volume v1 and loses share s0.
    Override("svc", R"({"auto_start":"yes","required_resource":{"volume":["v1"]},"display_name":"Over"})");
    RunLayer("svc", R"({"auto_start":"no"})");
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([] {
        // The result is compared as exact serialized text, so the order of members is part of what
        // is checked.
        const Json config(VARNServiceCfgRootObjectGet("svc"));
        // The run layer wins over the override, which wins over the
        // definition; the whole "required_resource" object is replaced, and
        // a replaced member moves to the end.
        EXPECT_EQ(config.Text(),
                  R"({"init_job_map":{"upstart":["job"]},"required_resource":{"volume":["v1"]},)"
                  R"("display_name":"Over","auto_start":"no"})");
        char value[16];
        // The call returns 1 when the member is a string and was copied into the buffer.
        EXPECT_EQ(VARNServiceCfgStringValueGet("svc", "auto_start", value, sizeof value), 1);
        EXPECT_STREQ(value, "no");
        // A size of 4 leaves room for three characters and the terminator, so "Over" comes back as
        // "Ove" and the call still returns 1.
        EXPECT_EQ(VARNServiceCfgStringValueGet("svc", "display_name", value, 4), 1);
        EXPECT_STREQ(value, "Ove");  // cut to the buffer
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    // A merge of valid layers writes nothing to syslog.
    EXPECT_TRUE(r.syslog.empty()) << sim::test::Dump(r);
}

// A run layer on its own gives a service no configuration. Without a valid definition, the root
// object, string values and the package mark all fail.
TEST_F(ServiceConfig, MissingOrInvalidDefinitionGivesNoConfiguration)
{
    // There are three ways for a definition to fail: "garbled" does not parse, "invalid" lacks
    // init_job_map, and "array" is not an object.
    Define("garbled", "{not json");
    Define("invalid", R"({"auto_start":"yes"})");
    Define("array", R"(["auto_start"])");
    RunLayer("nodef", R"({"is_package":"yes"})");
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([] {
        // Each of the three "nodef" calls logs the same "not exist" line once. That is why it
        // appears three times in the expected list.
        EXPECT_EQ(VARNServiceCfgRootObjectGet("nodef"), nullptr);
        char value[8];
        EXPECT_EQ(VARNServiceCfgStringValueGet("nodef", "is_package", value, sizeof value), -1);
        EXPECT_EQ(VARNServiceIsPackage("nodef"), 0);
        EXPECT_EQ(VARNServiceCfgRootObjectGet("garbled"), nullptr);
        EXPECT_EQ(VARNServiceCfgRootObjectGet("invalid"), nullptr);
        EXPECT_EQ(VARNServiceCfgRootObjectGet("array"), nullptr);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    const std::string garbled = std::string(kDefDir) + "/garbled.cfg";
    const Names texts = Texts(r);
    // The log lines follow the order of the calls. "garbled" gives a parse line and then a
    // validation line. "invalid" gives the missing key, the format failure and the validation
    // failure. "array" gives one format line only.
    const Names expected = {
        "service config for service [nodef] is not exist",
        "service config for service [nodef] is not exist",
        "service config for service [nodef] is not exist",
        "[" + garbled + "] is not a json format file.",
        "Failed to validate service file [" + garbled + "]",
        "required key [init_job_map] not exist",
        "[" + std::string(kDefDir) + "/invalid.cfg] CheckFromat failed",
        "Failed to validate service file [" + std::string(kDefDir) + "/invalid.cfg]",
        "Incorrect object format on service [array]",
    };
    EXPECT_EQ(texts, expected) << sim::test::Dump(r);
    // Reading never moves a definition.
    EXPECT_TRUE(dev.Exists(garbled));
}

// The override is an array, so it counts as a malformed layer and its file is deleted. The run
// layer does not parse, but its file is kept.
TEST_F(ServiceConfig, UpperLayerThatIsNoObjectIsRemovedOneThatDoesNotParseStays)
{
    Define("svc", R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"display_name":"Def"})");
    Override("svc", R"(["display_name","Over"])");
    RunLayer("svc", R"({"display_name": )");
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([] {
        // Reading the override by type returns nullptr and removes the file; the removal is logged
        // with type [1].
        EXPECT_EQ(VARNServiceCfgRootObjectGetByType("svc", VARN_SERVICECFG_LAYER_OVERRIDE), nullptr);
        // A run layer that does not parse comes back as an empty object, not as nullptr.
        const Json run(VARNServiceCfgRootObjectGetByType("svc", VARN_SERVICECFG_LAYER_RUN));
        EXPECT_EQ(run.Text(), "{}");
        // Neither upper layer gives display_name, so the merged value stays at the definition's
        // "Def".
        const Json config(VARNServiceCfgRootObjectGet("svc"));
        EXPECT_EQ(json_object_get_string(json_object_object_get(config.obj, "display_name")), std::string("Def"));
        EXPECT_EQ(VARNServiceCfgRootObjectGetByType("svc", 3), nullptr);
        EXPECT_EQ(VARNServiceCfgRootObjectGetByType(nullptr, 0), nullptr);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    const std::string over = std::string(kOverrideDir) + "/svc.cfg";
    EXPECT_FALSE(dev.Exists(over));
    EXPECT_TRUE(dev.Exists(std::string(kRunDir) + "/svc.cfg"));
    const Names texts = Texts(r);
    // Stops the test before indexing if fewer than three log lines came, so texts[0] to texts[2]
    // are in range.
    ASSERT_GE(texts.size(), 3u) << sim::test::Dump(r);
    EXPECT_EQ(texts[0], "Incorrect object format on service [svc] type [1] config, remove file [" + over + "]");
    EXPECT_EQ(texts[1], "Fail to get config for service [svc]");
    EXPECT_EQ(texts[2], "Invaild Argument (((void *)0) != szServ)=[0]");
}

// VARNServiceIsPackage answers 1 only for the exact JSON string "yes". A capital letter, a
// trailing blank, boolean true, "no" or a missing member all give 0.
TEST_F(ServiceConfig, PackageMarkAndStringValues)
{
    struct Case {
        const char *service, *isPackage;  // the member's JSON text; nullptr: absent
        int answer;
    };
    const Case cases[] = {
        {"pkg", R"("yes")", 1},   {"capital", R"("Yes")", 0}, {"blank", R"("yes ")", 0},
        {"bool", "true", 0},      {"no", R"("no")", 0},       {"absent", nullptr, 0},
    };
    for (const Case &c : cases) {
        // Each definition holds both required keys, so it validates and only is_package differs
        // between cases.
        std::string def = R"({"auto_start":"yes","init_job_map":{"upstart":["j"]})";
        if (c.isPackage)
            def += std::string(R"(,"is_package":)") + c.isPackage;
        Define(c.service, def + "}");
    }
    // The run layer can mark a service as well.
    Define("late", kValidDefinition);
    // "count" is a number and "nothing" is null. Together they exercise the non-string results of
    // StringValueGet.
    RunLayer("late", R"({"is_package":"yes","count":3,"nothing":null})");
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([&] {
        for (const Case &c : cases)
            EXPECT_EQ(VARNServiceIsPackage(c.service), c.answer) << c.service;
        EXPECT_EQ(VARNServiceIsPackage("late"), 1);
        char value[8] = "x";
        VLIBCErrorSet(0, nullptr, 0);
        // A number member is not a string, so the call gives -1 with VLIBC_ERR_JSON.
        EXPECT_EQ(VARNServiceCfgStringValueGet("late", "count", value, sizeof value), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_JSON);
        // A null member and a missing key both return 0. That keeps them apart from a copied
        // string (1) and an error (-1).
        EXPECT_EQ(VARNServiceCfgStringValueGet("late", "nothing", value, sizeof value), 0);
        EXPECT_EQ(VARNServiceCfgStringValueGet("late", "absent", value, sizeof value), 0);
        // With a size of 0, the same key that gave a JSON error is refused as a bad parameter
        // instead.
        EXPECT_EQ(VARNServiceCfgStringValueGet("late", "count", value, 0), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
        // A null service is answered 0, like a service that is not a package. The refusal is the
        // syslog line checked below.
        EXPECT_EQ(VARNServiceIsPackage(nullptr), 0);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("service_is_package:")) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains(" Invaild Argument (((void *)0) != szService)=[0]")) << sim::test::Dump(r);
}

TEST_F(ServiceConfig, LayerPaths)
{
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([] {
        char path[64];
        // Layers 0, 1 and 2 name the definition, override and run directories; the path is that
        // directory, "/", the service and ".cfg".
        EXPECT_EQ(VARNServiceCfgConfigPathGet(0, "smb", path, sizeof path), 0);
        EXPECT_STREQ(path, "/usr/varn/etc/varnservice.d/smb.cfg");
        EXPECT_EQ(VARNServiceCfgConfigPathGet(1, "smb", path, sizeof path), 0);
        EXPECT_STREQ(path, "/usr/varn/etc/varnservice.override/smb.cfg");
        EXPECT_EQ(VARNServiceCfgConfigPathGet(2, "smb", path, sizeof path), 0);
        EXPECT_STREQ(path, "/run/varnservice/service/smb.cfg");
        // With a size of 10 the path keeps 9 characters and the terminator, and the call still
        // returns 0.
        EXPECT_EQ(VARNServiceCfgConfigPathGet(2, "smb", path, 10), 0);
        EXPECT_STREQ(path, "/run/varn");  // cut silently
        const struct {
            int layer;
            const char *service;
            char *path;
            int size;
        } refused[] = {
            {3, "smb", path, sizeof path},  // no such layer
            {-1, "smb", path, sizeof path},
            {0, nullptr, path, sizeof path},
            {0, "smb", nullptr, sizeof path},
            {0, "smb", path, 0},
        };
        for (const auto &c : refused) {
            // The row index comes from pointer subtraction within the array.
            SCOPED_TRACE(&c - refused);
            VLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(VARNServiceCfgConfigPathGet(c.layer, c.service, c.path, c.size), -1);
            EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
        }
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    // Only three of the five refusals log a line: the null service, the null path and the zero
    // size. Layers 3 and -1 are refused silently.
    EXPECT_EQ(Texts(r), (Names{"Invaild Argument (((void *)0) != szServ)=[0]",
                               "Invaild Argument (((void *)0) != szPath)=[0]", "Invaild Argument (0 < cbPath)=[0]"}))
        << sim::test::Dump(r);
}

// The run write must replace the plain file at /run/varnservice with a directory. Both
// /run/varnservice and its service subdirectory are expected to end up with mode 0755.
TEST_F(ServiceConfig, WriteMakesTheDirectoryAndReplacesTheFileWhole)
{
    // A plain file stands where the run layer's directory belongs.
    opts_.Put("/run/varnservice", "in the way");
    Override("svc", R"({"old":true})");
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([] {
        // The expected modes, 0755 and 0644, hold under umask 077, so the written modes do not
        // depend on the process umask.
        umask(077);
        const Json obj(json_tokener_parse(R"({"custom":["a","b"]})"));
        EXPECT_EQ(VARNServiceCfgRootObjectSet("svc", obj.obj, VARN_SERVICECFG_LAYER_RUN), 0);
        // The override already holds {"old":true}. The written text afterwards has only "custom",
        // which shows the file is replaced rather than merged.
        EXPECT_EQ(VARNServiceCfgRootObjectSet("svc", obj.obj, VARN_SERVICECFG_LAYER_OVERRIDE), 0);
        // Layer 7 is refused, and so is a null object. The two ObjectWrite refusals are the only
        // ones that log, as the last check shows.
        EXPECT_EQ(VARNServiceCfgRootObjectSet("svc", obj.obj, 7), -1);
        EXPECT_EQ(VARNServiceCfgRootObjectSet("svc", nullptr, 2), -1);
        EXPECT_EQ(VARNServiceCfgObjectWrite(nullptr, obj.obj), -1);
        EXPECT_EQ(VARNServiceCfgObjectWrite("/run/x.cfg", nullptr), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    for (const char *dir : {"/run/varnservice", "/run/varnservice/service"}) {
        EXPECT_TRUE(dev.IsDir(dir)) << dir;
        EXPECT_EQ(dev.Mode(dir).value_or(0) & 07777, 0755u) << dir;
    }
    for (const std::string &file : {std::string(kRunDir) + "/svc.cfg", std::string(kOverrideDir) + "/svc.cfg"}) {
        const Json written(json_tokener_parse(dev.ReadFile(file).c_str()));
        EXPECT_EQ(written.Text(), R"({"custom":["a","b"]})") << file;
        EXPECT_EQ(dev.Mode(file).value_or(0) & 07777, 0644u) << file;
    }
    // Only svc.cfg remains, so nothing else written during the write is left beside it.
    EXPECT_EQ(dev.ListDir(kRunDir), (Names{"svc.cfg"}));  // no temporary file left
    EXPECT_EQ(dev.ListDir(kOverrideDir), (Names{"svc.cfg"}));
    EXPECT_EQ(Texts(r), (Names{"Invaild Argument (((void *)0) != szPath)=[0]", "Invaild Argument (NULL != pObj)=[0]"}))
        << sim::test::Dump(r);
}

// A write that fails after the temporary file was made must not leave it
// behind in the layer's directory.
TEST_F(ServiceConfig, FailedWriteLeavesTheOldFileAndNoTemporary)
{
    // full.cfg holds {"old":1}. Each of the three failures below must leave it unchanged, as the
    // last line checks.
    RunLayer("full", R"({"old":1})");
    // rename cannot replace a directory that is not empty, so a write to dir.cfg fails at the
    // rename with VLIBC_ERR_RENAME.
    opts_.MakeDir(std::string(kRunDir) + "/dir.cfg");
    opts_.Put(std::string(kRunDir) + "/dir.cfg/inside", "x");
    // Limits the run file system to 1 MiB so that the filler loop can exhaust it.
    opts_.run_size_mib = 1;
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([] {
        // Rename onto a directory that is not empty.
        const Json small(json_tokener_parse(R"({"a":1})"));
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceCfgObjectWrite("/run/varnservice/service/dir.cfg", small.obj), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_RENAME);

        // A write into a full file system.
        FILE *fill = std::fopen("/run/filler", "w");
        ASSERT_NE(fill, nullptr);
        const std::string block(4096, 'f');
        // Writes and flushes 4096-byte blocks until a write or a flush fails, which leaves the
        // file system full.
        while (std::fwrite(block.data(), 1, block.size(), fill) == block.size() && std::fflush(fill) == 0) {
        }
        std::fclose(fill);
        Json big(json_object_new_object());
        // A 256 KiB value cannot fit in the space that remains after the filler.
        json_object_object_add(big.obj, "blob", json_object_new_string(std::string(256 * 1024, 'b').c_str()));
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceCfgRootObjectSet("full", big.obj, VARN_SERVICECFG_LAYER_RUN), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_WRITE);
        // Removing the filler gives the next write room, so its failure comes only from fsync.
        std::remove("/run/filler");

        // Written, but the medium does not take it: the old file stays.
        ASSERT_TRUE(sim::test::FailSyscall(SYS_fsync, EIO));
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceCfgRootObjectSet("full", small.obj, VARN_SERVICECFG_LAYER_RUN), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_WRITE);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    // Only dir.cfg and full.cfg remain, so none of the three failed writes left a file behind.
    EXPECT_EQ(dev.ListDir(kRunDir), (Names{"dir.cfg", "full.cfg"}));
    EXPECT_EQ(dev.ReadFile(std::string(kRunDir) + "/full.cfg"), R"({"old":1})");
}

}  // namespace
