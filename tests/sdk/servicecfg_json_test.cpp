// The JSON side of the service configuration that needs no device: the
// merge of one layer over another, the strings of an array into a list, and
// the table of the lists.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <string>
#include <tuple>
#include <vector>

#include "sdk/servicecfg_json.h"
#include "varnsdk.h"
#include "vlibc_cxx.h"

namespace {

using servicecfg_test::Items;
using servicecfg_test::Json;
using servicecfg_test::Names;

TEST(ServiceConfigMerge, ShallowCopyOfTheTopLevelMembers)
{
    const Json dst(json_tokener_parse(R"({"a":1,"obj":{"x":1,"y":2},"keep":"k"})"));
    const Json src(json_tokener_parse(R"({"obj":{"z":3},"b":[1]})"));
    VARNServiceCfgObjectMerge(src.obj, dst.obj);
    EXPECT_EQ(dst.Text(), R"({"a":1,"keep":"k","obj":{"z":3},"b":[1]})");
    // The values are shared, not copied.
    EXPECT_EQ(json_object_object_get(dst.obj, "obj"), json_object_object_get(src.obj, "obj"));

    // Nothing happens for a missing object or one that is no object.
    const Json array(json_tokener_parse("[1]"));
    VARNServiceCfgObjectMerge(array.obj, dst.obj);
    VARNServiceCfgObjectMerge(src.obj, array.obj);
    VARNServiceCfgObjectMerge(nullptr, dst.obj);
    VARNServiceCfgObjectMerge(src.obj, nullptr);
    VARNServiceCfgObjectMerge(dst.obj, dst.obj);
    EXPECT_EQ(dst.Text(), R"({"a":1,"keep":"k","obj":{"z":3},"b":[1]})");
    EXPECT_EQ(array.Text(), "[1]");
}

TEST(ServiceListFromArray, StringsOnceEachInArrayOrder)
{
    json_object *obj = json_tokener_parse(R"({"l":["a","b","a",3,null,"c"],"s":"a","o":{"l":["x"]}})");
    vlibc::UniqueList list(512);
    EXPECT_EQ(VARNServiceCfgListGetFromArray(obj, "l", list.addr()), 3);
    EXPECT_EQ(Items(list.get()), (Names{"a", "b", "c"}));

    vlibc::UniqueList holding(512);
    ASSERT_EQ(VLIBCListAdd(holding.addr(), "b"), 0);
    EXPECT_EQ(VARNServiceCfgListGetFromArray(obj, "l", holding.addr()), 3);
    EXPECT_EQ(Items(holding.get()), (Names{"b", "a", "c"}));

    // No array of that name: nothing added, the count is 0.
    EXPECT_EQ(VARNServiceCfgListGetFromArray(obj, "s", holding.addr()), 0);
    EXPECT_EQ(VARNServiceCfgListGetFromArray(obj, "missing", holding.addr()), 0);
    EXPECT_EQ(holding->nItem, 3);

    VLIBC_LIST *none = nullptr;
    for (auto [o, key, l] : {std::tuple<json_object *, const char *, VLIBC_LIST **>{nullptr, "l", list.addr()},
                             {obj, nullptr, list.addr()},
                             {obj, "l", nullptr},
                             {obj, "l", &none}}) {
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceCfgListGetFromArray(o, key, l), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    }
    json_object_put(obj);
}

TEST(ServiceListTable, RowsInTableOrder)
{
    const VARN_SERVICECFG_INFO *row = VARNServiceCfgConfigInfoTableGet();
    ASSERT_EQ(row, VARN_SERVICECFG_INFO_TABLE);
    const uint32_t types[] = {0x1, 0x2, 0x80, 0x4, 0x8, 0x10, 0x20, 0x40, 0x100};
    for (uint32_t type : types) {
        EXPECT_EQ(row->nInfoType, type);
        EXPECT_EQ(row->nLayer, type == VARN_SERVICECFG_CUSTOM ? 2 : 1);
        ++row;
    }
    EXPECT_EQ(row->nInfoType, 0u);
    EXPECT_EQ(row->szKey, nullptr);
}

}  // namespace
