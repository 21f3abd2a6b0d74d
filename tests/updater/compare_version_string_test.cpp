/*
 * Checks how UPDTCompareVersionString orders version texts. A parameterized table runs every pair
 * in both directions, so each case also proves that the result flips sign when the arguments swap.
 * Separate tests cover null arguments and the 31-character read limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/case_name.h"
#include "updater.h"

namespace {

struct Case {
    const char *a;
    const char *b;
    int expected;
};

class CompareVersionString : public ::testing::TestWithParam<Case> {};

TEST_P(CompareVersionString, OrdersAndIsAntisymmetric)
{
    const Case &c = GetParam();
    // Swapping the arguments must negate the result, so for equal pairs both orders must give 0.
    EXPECT_EQ(UPDTCompareVersionString(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(UPDTCompareVersionString(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
}

// The rows fix the edge cases. A trailing dot counts as a zero part ("6." equals both "6.0" and
// "6"), yet a missing part sorts below an explicit zero ("6" is below "6.0"). "6.10" beats "6.9",
// so numeric parts compare as numbers, not text.
INSTANTIATE_TEST_SUITE_P(
    Texts, CompareVersionString,
    ::testing::Values(Case{"6.1", "6.0.9", 1}, Case{"6.beta", "6.rc", -1},
                      Case{"6.alpha", "6.beta", -1}, Case{"6.alpha", "6.x", -1},
                      Case{"6.RC", "6.x", -1},  // words ignore case
                      Case{"", "1", -1}, Case{"6", "6.0", -1}, Case{"6.", "6.0", 0},
                      Case{"6.", "6.2", -1}, Case{"6.", "6", 0}, Case{"", "", 0},
                      Case{"6.alpha", "6", 1}, Case{"6.2beta", "6.2", 0},
                      Case{"6.10", "6.9", 1}, Case{"5.2.5565", "5.2.5565", 0},
                      Case{"6.0", "6.", 0}, Case{"7", "6.99.99", 1}),
    [](const ::testing::TestParamInfo<Case> &info) {
        return varn::test::CaseName(info.param.a) + "_vs_" + varn::test::CaseName(info.param.b);
    });

TEST(CompareVersionStringArgs, NullGivesEqual)
{
    EXPECT_EQ(UPDTCompareVersionString(nullptr, "1"), 0);
    EXPECT_EQ(UPDTCompareVersionString("1", nullptr), 0);
    EXPECT_EQ(UPDTCompareVersionString(nullptr, nullptr), 0);
}

TEST(CompareVersionStringArgs, OnlyTheFirst31CharactersCount)
{
    // 31 characters of "1.1.1..." end in "1"; what follows is not read.
    std::string base;
    // Each pass adds two characters to an odd length, so the loop ends at exactly 31 (1 + 15 × 2)
    // with "1" as the last character.
    while (base.size() < 31)
        base += base.empty() ? "1" : ".1";
    ASSERT_EQ(base.size(), 31u);
    EXPECT_EQ(UPDTCompareVersionString((base + ".9").c_str(), base.c_str()), 0);
    EXPECT_EQ(UPDTCompareVersionString((base + "9").c_str(), base.c_str()), 0);
    // A very long text is read only that far and causes no harm.
    const std::string huge(5000, '7');
    EXPECT_EQ(UPDTCompareVersionString(huge.c_str(), huge.c_str()), 0);
}

}  // namespace
