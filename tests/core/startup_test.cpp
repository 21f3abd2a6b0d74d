// The library's start-up constructors are part of every program that links
// it, even one that calls nothing of their files, and run in a fixed order.
#include <gtest/gtest.h>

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
