// The board controller's argument checks, which come before the serial line
// or the driver is opened: no device needed.
#include <gtest/gtest.h>

#include "varnsdk.h"

namespace {

TEST(BoardControllerArgs, RefusedBeforeAnythingIsOpened)
{
    EXPECT_EQ(VARNUartLineSetup(-1), -1);
    // A payload length without a payload.
    EXPECT_EQ(VARNHWCommandSend(0x5400, 4, nullptr), -1);

    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VARNHWCommandSend(0x5400, -1, "x"), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorGetFile(), "external/external_hw_command_send");

    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VARNExternalAutoPowerOnHwSet(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorGetFile(), "external/external_auto_power_on_hw_set");
}

}  // namespace
