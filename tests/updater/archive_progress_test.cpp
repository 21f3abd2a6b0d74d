// The progress value of the system archive's decompression.
#include <gtest/gtest.h>

#include <cstdint>

#include "updater.h"

namespace {

// The expected values stop at 70. Half of the KiB extracted (50 of 100) expects 35, and anything
// from the whole size up stays 70. Less than 1 KiB, a zero or negative extract size, and negative
// bytes all expect 0.
TEST(PlacementProgress, FollowsTheResultWithinItsRange)
{
    struct Case {
        int64_t bytes, extractKib;
        int want;
    };
    const Case cases[] = {
        {0, 100, 0},          {1023, 100, 0},      {50 * 1024, 100, 35}, {100 * 1024, 100, 70},
        {101 * 1024, 100, 70}, {300 * 1024, 100, 70}, {INT64_MAX, 1, 70},   {1 << 20, 0, 0},
        {1 << 20, -5, 0},      {-1, 100, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(UPDTExtractProgress(c.bytes, c.extractKib), c.want) << c.bytes << " of " << c.extractKib;
}

}  // namespace
