// The named lists of a service configuration: read from the configuration in
// force, written to the layer of each list.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <string>
#include <vector>

#include "sdk/servicecfg_fixture.h"
#include "support/alloc_fault.h"
#include "support/device_test.h"

namespace {

using servicecfg_test::Items;
using servicecfg_test::kOverrideDir;
using servicecfg_test::kRunDir;
using servicecfg_test::kValidDefinition;
using servicecfg_test::Names;
using servicecfg_test::ServiceCfgTest;

// The file's JSON in one line (json-c's plain form), "(none)" when missing.
std::string Plain(sim::Device &dev, const std::string &path)
{
    // An empty optional means the file does not exist, which reads as "(none)".
    const auto text = dev.TryReadFile(path);
    if (!text)
        return "(none)";
    json_object *obj = json_tokener_parse(text->c_str());
    // Written back without slash escaping so paths such as "/volume2" compare as typed; text
    // json-c cannot parse comes back raw behind "(bad) " so a failed expectation shows it.
    const std::string out = obj ? json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE) : "(bad) " + *text;
    json_object_put(obj);
    return out;
}

class ServiceList : public ServiceCfgTest {};

TEST_F(ServiceList, ReadFromTheConfigurationInForce)
{
    // Three layers for "svc": the override replaces the whole "init_job_map" (u1 and u2 give way
    // to u3, and sysv appears), and the run layer's custom list holds a number that the read
    // drops.
    Define("svc", R"({"auto_start":"yes","init_job_map":{"upstart":["u1","u2"]},
                      "required_resource":{"volume":["v0"],"share":["s0"]}})");
    Override("svc", R"({"init_job_map":{"upstart":["u3"],"sysv":["s"]}})");
    RunLayer("svc", R"({"custom":["kxo-upgrade","other",1]})");
    Define("plain", kValidDefinition);
    Define("bad-holder", kValidDefinition);
    // A "required_resource" that is a string rather than an object, so reading a volume list from
    // it fails with VLIBC_ERR_JSON.
    Override("bad-holder", R"({"required_resource":"volume"})");
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([] {
        struct Case {
            const char *service;
            uint32_t type;
            Names items;
        };
        // Every list starts with "pre": a read appends after what the caller holds, so "pre" stays
        // first and an absent list or holder leaves just it.
        const Case cases[] = {
            {"svc", VARN_SERVICECFG_CUSTOM, {"pre", "kxo-upgrade", "other"}},
            {"svc", VARN_SERVICECFG_UPSTART, {"pre", "u3"}},  // the override's whole object
            {"svc", VARN_SERVICECFG_SYSV, {"pre", "s"}},
            {"svc", VARN_SERVICECFG_VOLUME, {"pre", "v0"}},
            {"svc", VARN_SERVICECFG_SHARE, {"pre", "s0"}},
            {"svc", VARN_SERVICECFG_REQUEST_SERVICE, {"pre"}},
            {"plain", VARN_SERVICECFG_CUSTOM, {"pre"}},  // no list: unchanged
            {"plain", VARN_SERVICECFG_VOLUME, {"pre"}},  // no holder: unchanged
        };
        for (const Case &c : cases) {
            vlibc::UniqueList list(512);
            ASSERT_EQ(VLIBCListAdd(list.addr(), "pre"), 0);
            EXPECT_EQ(VARNServiceCfgConfigInfoGet(c.service, c.type, list.addr()), 0) << c.service << c.type;
            EXPECT_EQ(Items(list.get()), c.items) << c.service << " " << c.type;
        }
        // A service with no definition file cannot be read and returns -1.
        vlibc::UniqueList list(512);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceCfgConfigInfoGet("bad-holder", VARN_SERVICECFG_VOLUME, list.addr()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_JSON);
        EXPECT_EQ(VARNServiceCfgConfigInfoGet("missing", VARN_SERVICECFG_CUSTOM, list.addr()), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(ServiceList, RemovingTheUpgradeMarkFromTheRunLayer)
{
    Define("two", kValidDefinition);
    // The run layers carry a member besides "custom" so the write must keep it.
    RunLayer("two", R"({"custom":["kxo-upgrade","keep"],"other":"x"})");
    Define("one", kValidDefinition);
    RunLayer("one", R"({"custom":["kxo-upgrade"],"other":"y"})");
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([] {
        for (const char *service : {"two", "one"}) {
            vlibc::UniqueList list(512);
            ASSERT_EQ(VARNServiceCfgConfigInfoGet(service, VARN_SERVICECFG_CUSTOM, list.addr()), 0);
            const int index = VLIBCListFind(list.get(), "kxo-upgrade");
            ASSERT_GE(index, 0);
            ASSERT_NE(VLIBCListRemove(list.get(), index), nullptr);
            // The custom list is written back to the run layer; "two" ends as
            // {"other":"x","custom":["keep"]}, the rewritten member now after "other".
            EXPECT_EQ(VARNServiceCfgConfigInfoSet(service, VARN_SERVICECFG_CUSTOM, list.get()), 0);
        }
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_EQ(Plain(dev, std::string(kRunDir) + "/two.cfg"), R"({"other":"x","custom":["keep"]})");
    // The last item gone: no empty array, no member.
    EXPECT_EQ(Plain(dev, std::string(kRunDir) + "/one.cfg"), R"({"other":"y"})");
}

TEST_F(ServiceList, WritingAListIntoTheOverrideLayer)
{
    // The definition holds both volume and share lists under "required_resource".
    const std::string def = R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},
                                "required_resource":{"volume":["v0"],"share":["s0"]}})";
    Define("fresh", def);
    Define("empty", def);
    Define("array", def);
    // Here the override's "required_resource" is an array, and "keep" is unrelated; the write
    // replaces the array with an object holding only the volume list and leaves "keep".
    Override("array", R"({"required_resource":["volume"],"keep":1})");
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([] {
        vlibc::UniqueList volumes(512);
        ASSERT_EQ(VLIBCListAdd(volumes.addr(), "/volume2"), 0);
        ASSERT_EQ(VLIBCListAdd(volumes.addr(), "/volume3"), 1);
        // VLIBCListAdd returned the new items' indices, 0 and 1.
        EXPECT_EQ(VARNServiceCfgConfigInfoSet("fresh", VARN_SERVICECFG_VOLUME, volumes.get()), 0);
        EXPECT_EQ(VARNServiceCfgConfigInfoSet("array", VARN_SERVICECFG_VOLUME, volumes.get()), 0);
        vlibc::UniqueList none(512);
        // An empty list still writes its holder, as an empty "required_resource" object.
        EXPECT_EQ(VARNServiceCfgConfigInfoSet("empty", VARN_SERVICECFG_VOLUME, none.get()), 0);

        // The override's "required_resource" replaces the definition's
        // whole object: its share list is no longer in force.
        vlibc::UniqueList shares(512);
        EXPECT_EQ(VARNServiceCfgConfigInfoGet("fresh", VARN_SERVICECFG_SHARE, shares.addr()), 0);
        // The read succeeds and adds nothing, rather than failing.
        EXPECT_EQ(shares->nItem, 0);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    const std::string dir = std::string(kOverrideDir) + "/";
    EXPECT_EQ(Plain(dev, dir + "fresh.cfg"), R"({"required_resource":{"volume":["/volume2","/volume3"]}})");
    EXPECT_EQ(Plain(dev, dir + "empty.cfg"), R"({"required_resource":{}})");
    EXPECT_EQ(Plain(dev, dir + "array.cfg"), R"({"keep":1,"required_resource":{"volume":["/volume2","/volume3"]}})");
}

TEST_F(ServiceList, CustomListOfAServiceWithoutDefinition)
{
    // No layer files are staged for "ghost".
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([] {
        vlibc::UniqueList list(512);
        ASSERT_EQ(VLIBCListAdd(list.addr(), "mark"), 0);
        EXPECT_EQ(VARNServiceCfgConfigInfoSet("ghost", VARN_SERVICECFG_CUSTOM, list.get()), 0);
        // The override layer of such a service reads as an empty object too.
        EXPECT_EQ(VARNServiceCfgConfigInfoSet("ghost", VARN_SERVICECFG_SYSV, nullptr), 0);
        // A definition layer it does not have cannot be read for writing.
        EXPECT_EQ(VARNServiceCfgConfigInfoGet("ghost", VARN_SERVICECFG_CUSTOM, list.addr()), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_EQ(Plain(dev, std::string(kRunDir) + "/ghost.cfg"), R"({"custom":["mark"]})");
    // The nullptr list given for the sysv type leaves an empty "init_job_map" object in the new
    // override file.
    EXPECT_EQ(Plain(dev, std::string(kOverrideDir) + "/ghost.cfg"), R"({"init_job_map":{}})");
}

// An append that finds no memory fails the call that makes it: a list short
// of an item must not pass for the whole one (the upgrade-reason reset would
// write such a custom list back).
TEST_F(ServiceList, AppendWithoutMemoryFailsTheCall)
{
    Define("svc", kValidDefinition);
    RunLayer("svc", R"({"custom":["kxo-upgrade","keep"]})");
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([] {
        struct Case {
            const char *what;
            int (*fill)(VLIBC_LIST **);
        };
        // Each filler appends into the list it is handed: the custom list, the paths of the
        // definitions and the names of the services.
        const Case cases[] = {
            {"custom list",
             [](VLIBC_LIST **list) { return VARNServiceCfgConfigInfoGet("svc", VARN_SERVICECFG_CUSTOM, list); }},
            {"definition paths", VARNServiceCfgEnum},
            {"service names", VARNServiceEnum},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // No room for another item: the next append grows the list to 1 KiB.
            vlibc::UniqueList list(512);
            // One more "x" takes 2 bytes (its text and terminator) plus a pointer slot; the loop
            // stops once nFree is below that.
            while (list->nFree >= static_cast<int>(2 + sizeof(char *)))
                ASSERT_GE(VLIBCListAdd(list.addr(), "x"), 0);
            // The size is still 512, so the next append is the one that must grow the buffer.
            ASSERT_EQ(list->nSize, 512);
            VLIBCErrorSet(0, nullptr, 0);
            // Allocations from 1 KiB up fail for the fill alone; the call with 0 right after ends
            // that before the expectations run.
            sim::test::FailMallocFrom(1024);
            const int rc = c.fill(list.addr());
            sim::test::FailMallocFrom(0);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_NO_MEMORY);
            // The recorded location is the list insertion itself, so the failure comes from the
            // append and not from a later step.
            EXPECT_STREQ(VLIBCErrorGetFile(), "list_insert");
        }
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(ServiceList, UnreadableLayerIsLoggedAndNotWritten)
{
    Define("svc", kValidDefinition);
    // The run layer parses as JSON but is a string, not an object.
    RunLayer("svc", R"("a string")");
    sim::Device dev(opts_);
    const sim::RunResult r = dev.RunFunction([] {
        // The write stops before anything reaches the run layer.
        EXPECT_EQ(VARNServiceCfgConfigInfoSet("svc", VARN_SERVICECFG_CUSTOM, nullptr), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    const Names texts = Texts(r);
    ASSERT_EQ(texts.size(), 2u) << sim::test::Dump(r);
    // The first message names the service and the numeric type; the second comes from the write
    // that gave up.
    EXPECT_TRUE(texts[0].starts_with("Incorrect object format on service [svc] type [2] config")) << texts[0];
    EXPECT_EQ(texts[1], "Failed to get json object for set service config info");
    // The refused write leaves the run layer's file absent.
    EXPECT_FALSE(dev.Exists(std::string(kRunDir) + "/svc.cfg"));
}

}  // namespace
