// The argument checks of the directory-tree function, whose log lines are
// read on the simulated device.
#include <gtest/gtest.h>

#include "support/device_test.h"
#include "varnsdk.h"

TEST(MkdirPDevice, BadArgumentsAreLoggedAndRecorded)
{
    VARN_REQUIRE_DEVICE();
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        // pos starts as a non-null marker so the final check can tell that neither refused call
        // wrote a fail position through it.
        char *pos = reinterpret_cast<char *>(1);
        // The error is cleared before each call so the code check after it reflects only that
        // call.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNFSMkdirP(nullptr, &pos, 0, -1, -1, -1), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VARNFSMkdirP("", &pos, 0, -1, -1, -1), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_EQ(pos, reinterpret_cast<char *>(1));  // not stored
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    const auto texts = r.SyslogTexts();
    // Each refused call logs one line, in call order, so texts[0] belongs to the null path and
    // texts[1] to the empty one.
    ASSERT_EQ(texts.size(), 2u) << sim::test::Dump(r);
    EXPECT_TRUE(texts[0].starts_with("fs_mkdir_p:")) << texts[0];
    EXPECT_TRUE(texts[0].ends_with(" Invaild Argument (((void *)0) != szPath)=[0]")) << texts[0];
    EXPECT_TRUE(texts[1].ends_with(" Invaild Argument (0 != *szPath)=[0]")) << texts[1];
}
