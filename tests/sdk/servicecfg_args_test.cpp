// Service-configuration calls refused for their arguments before any layer
// or definition is read: no device needed.
#include <gtest/gtest.h>

#include <cstdint>

#include "varnsdk.h"
#include "vlibc_cxx.h"

namespace {

TEST(ServiceCfgArgs, UnknownTypesAndMissingArgumentsAreRefused)
{
    vlibc::UniqueList list(512);
    for (uint32_t type : {0x3u, 0x200u, 0u}) {
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceCfgConfigInfoGet("svc", type, list.addr()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceCfgConfigInfoSet("svc", type, list.get()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    }
    EXPECT_EQ(VARNServiceCfgConfigInfoGet(nullptr, VARN_SERVICECFG_CUSTOM, list.addr()), -1);
    EXPECT_EQ(VARNServiceCfgConfigInfoGet("svc", VARN_SERVICECFG_CUSTOM, nullptr), -1);
    EXPECT_EQ(VARNServiceCfgConfigInfoSet(nullptr, VARN_SERVICECFG_CUSTOM, list.get()), -1);

    EXPECT_EQ(VARNServiceEnum(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VARNServiceCfgEnum(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
}

}  // namespace
