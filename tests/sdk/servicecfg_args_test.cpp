// Service-configuration calls refused for their arguments before any layer
// or definition is read: no device needed.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "varnsdk.h"
#include "vlibc_cxx.h"

namespace {

// Each call here must be refused with -1 and VLIBC_ERR_BAD_PARAMETER. This happens on the host,
// because none of these calls touches a layer or definition file.
TEST(ServiceCfgArgs, UnknownTypesAndMissingArgumentsAreRefused)
{
    vlibc::UniqueList list(512);
    // 0x3, 0x200 and 0 are all type values that the get call and the set call refuse in the same
    // way.
    for (uint32_t type : {0x3u, 0x200u, 0u}) {
        // The error slot is cleared before each call, so the following check sees the code set by
        // that call and not one left over from an earlier refusal.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceCfgConfigInfoGet("svc", type, list.addr()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNServiceCfgConfigInfoSet("svc", type, list.get()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    }
    // Each entry pairs a label with a lambda, so one loop can run calls with different signatures.
    // The label goes into SCOPED_TRACE so that a failure names its call.
    const struct {
        const char *what;
        std::function<int()> call;
    } missing[] = {
        {"get, no service", [&] { return VARNServiceCfgConfigInfoGet(nullptr, VARN_SERVICECFG_CUSTOM, list.addr()); }},
        {"get, no list", [] { return VARNServiceCfgConfigInfoGet("svc", VARN_SERVICECFG_CUSTOM, nullptr); }},
        {"set, no service", [&] { return VARNServiceCfgConfigInfoSet(nullptr, VARN_SERVICECFG_CUSTOM, list.get()); }},
        {"service names, no list", [] { return VARNServiceEnum(nullptr); }},
        {"definition paths, no list", [] { return VARNServiceCfgEnum(nullptr); }},
    };
    for (const auto &c : missing) {
        SCOPED_TRACE(c.what);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    }
}

}  // namespace
