// The library's start-up constructors are part of every program that links
// it, even one that calls nothing of their files, and run in a fixed order.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "support/build_dir.h"
#include "vlibc.h"

extern "C" {
// Bounds of the executable's constructor list, from the linker.
extern void (*__init_array_start[])(void) __attribute__((weak));
extern void (*__init_array_end[])(void) __attribute__((weak));
}

namespace {

long IndexInInitArray(void (*fn)(void))
{
    if (!fn || !__init_array_start)
        return -1;
    for (auto *p = __init_array_start; p != __init_array_end; ++p) {
        if (*p == fn)
            return p - __init_array_start;
    }
    return -1;
}

}  // namespace

TEST(Startup, LockTableConstructorRunsAfterThePipeList)
{
    const long lockTable = IndexInInitArray(VLIBCFileLockTableKeyInit);
    const long popen = IndexInInitArray(VLIBCProcPopenForkInit);
    ASSERT_GE(lockTable, 0) << "lock-table constructor not in this program";
    ASSERT_GE(popen, 0) << "pipe-list constructor not in this program";
    EXPECT_LT(popen, lockTable);
}

// The updater calls nothing of these files directly; the anchors in the
// library's link options must still bring their constructors in.
TEST(Startup, UpdaterHasTheConstructors)
{
    const std::string updater = sim::test::BuildDir() + "/updater/updater";
    ASSERT_TRUE(std::filesystem::is_regular_file(updater)) << "the updater is not built: " << updater;
    const std::string cmd = "nm '" + updater + "' 2>/dev/null";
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
