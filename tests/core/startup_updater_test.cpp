// The library's start-up constructors in the built updater. The updater is
// found in the build tree through the device helper, so this file is left
// out of the cross build, as the device tests are.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/device_test.h"

// The updater calls nothing of these files directly; the anchors in the
// library's link options must still bring their constructors in.
TEST(Startup, UpdaterHasTheConstructors)
{
    const std::string cmd = "nm '" + sim::test::UpdaterPath() + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE *)> nm(popen(cmd.c_str(), "r"), pclose);
    ASSERT_NE(nm, nullptr);
    bool keyInit = false;
    bool popenInit = false;
    char line[512];
    while (std::fgets(line, sizeof(line), nm.get())) {
        const std::string s(line);
        keyInit |= s.find(" T VLIBCFileLockTableKeyInit\n") != std::string::npos;
        popenInit |= s.find(" T VLIBCProcPopenForkInit\n") != std::string::npos;
    }
    EXPECT_TRUE(keyInit);
    EXPECT_TRUE(popenInit);
}
