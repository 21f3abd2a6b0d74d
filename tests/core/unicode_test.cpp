#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vlibc.h"

namespace {

// A caller-owned UTF-16 heap buffer of exactly cap units, as the routine
// expects; exact sizing lets AddressSanitizer see any read past it.
struct U16Buf {
    explicit U16Buf(int cap) : p(static_cast<UChar *>(std::malloc(sizeof(UChar) * cap))) {}
    ~U16Buf() { std::free(p); }
    UChar *p;
};

std::u16string Str(const UChar *s) { return std::u16string(s); }

}  // namespace

TEST(UnicodeUTF8StrUpper, EmptyTextAndMeasuring)
{
    char dst[8];
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("", dst, sizeof dst), 0);
    EXPECT_STREQ(dst, "");

    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("stra\xC3\x9F" "e", nullptr, 0), 7);  // measures only
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("abc", dst, 0), 3);
    EXPECT_EQ(dst[0], 'x');  // size 0: nothing stored
}

TEST(UnicodeUTF8StrUpper, TextGoesInWholeWithItsNulOrNotAtAll)
{
    const struct {
        const char *src;
        const char *upper;
    } texts[] = {
        {"stra\xC3\x9F" "e", "STRASSE"},                  // sharp s becomes two letters
        {"\xEF\xAC\x83", "FFI"},                           // one ligature, three letters
        {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},          // iota with dialytika and tonos
        {"\xEF\xAC\x83\xEF\xAC\x83", "FFIFFI"},            // beyond 2u+1 UTF-16 units
        {"mixed Case 123", "MIXED CASE 123"},
    };
    for (const auto &t : texts) {
        const int len = static_cast<int>(std::strlen(t.upper));
        for (int size : {len + 2, len + 1, len, len - 1, 1}) {
            SCOPED_TRACE(std::string(t.upper) + " in " + std::to_string(size));
            char *dst = static_cast<char *>(std::malloc(static_cast<std::size_t>(size)));
            std::memset(dst, 'x', static_cast<std::size_t>(size));
            EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(t.src, dst, size), len);
            EXPECT_STREQ(dst, size > len ? t.upper : "");
            std::free(dst);
        }
    }
}

TEST(UnicodeUTF8StrUpper, FailuresAreRecorded)
{
    char dst[8];
    const struct {
        const char *src;
        char *dst;
        int size;
        int code;
    } cases[] = {
        {nullptr, dst, 8, VLIBC_ERR_BAD_PARAMETER},
        {"a", dst, -1, VLIBC_ERR_BAD_PARAMETER},
        {"a", nullptr, 8, VLIBC_ERR_BAD_PARAMETER},
        {"\xFF", dst, 8, VLIBC_ERR_UNICODE},
        {"ok\xC3", dst, 8, VLIBC_ERR_UNICODE},  // cut in the middle of a character
    };
    for (const auto &c : cases) {
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(c.src, c.dst, c.size), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), c.code);
    }
}

// A result that exactly fills the buffer has no room for its NUL: it must
// be grown and redone, never handed back unterminated.
TEST(UnicodeUTF16StrUpper, ExactFillAndOverflowGrowTheBuffer)
{
    const struct {
        const UChar *src;
        int cap;
        const UChar *upper;
    } cases[] = {
        {u"\u0390", 3, u"\u0399\u0308\u0301"},  // fills 3 units exactly
        {u"abc", 3, u"ABC"},                    // fills exactly
        {u"abc", 1, u"ABC"},                    // overflows
        {u"\uFB03\uFB03", 5, u"FFIFFI"},        // overflows 2u+1
        {u"abc", 4, u"ABC"},                    // fits as is
        {u"", 1, u""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cap);
        U16Buf buf(c.cap);
        const int len = static_cast<int>(Str(c.upper).size());
        ASSERT_EQ(VLIBCUnicodeUTF16StrUpper(c.src, &buf.p, c.cap), len);
        EXPECT_EQ(buf.p[len], 0);
        EXPECT_EQ(Str(buf.p), Str(c.upper));
    }
}

TEST(UnicodeUTF16StrUpper, BadArgumentsAreRefused)
{
    U16Buf buf(4);
    UChar *none = nullptr;
    const struct {
        const UChar *src;
        UChar **dst;
        int cap;
    } cases[] = {
        {nullptr, &buf.p, 4}, {u"a", nullptr, 4}, {u"a", &buf.p, 0}, {u"a", &buf.p, -4}, {u"a", &none, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(&c - cases);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCUnicodeUTF16StrUpper(c.src, c.dst, c.cap), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    }
}

TEST(UnicodeUTF8StrCaseCmp, ComparesUpperCasedFormsByCollation)
{
    const struct {
        const char *a, *b;
        int want;
    } cases[] = {
        {"stra\xC3\x9F" "e", "STRASSE", 0},
        {"Stra\xC3\x9F" "e", "strasse", 0},
        {"Hello", "hELLO", 0},
        {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81", 0},  // its upper case fills 2u+1 exactly
        {"", "", 0},
        {"", "a", -1},
        {"a", "B", -1},  // bytes would say 'a' > 'B'
        {"b", "A", 1},
        {"\xC3\x84pfel", "apple", -1},  // A-umlaut sorts with A: APFEL < APPLE
        {"zebra", "\xC3\x84pfel", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(UnicodeUTF8StrCaseCmp, FailuresGiveMinusTwo)
{
    const struct {
        const char *a, *b;
        int code;
    } cases[] = {
        {nullptr, "a", VLIBC_ERR_BAD_PARAMETER},
        {"a", nullptr, VLIBC_ERR_BAD_PARAMETER},
        {"a", "\xFF", VLIBC_ERR_UNICODE},
        {"\xC3", "a", VLIBC_ERR_UNICODE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(&c - cases);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), -2);
        EXPECT_EQ(VLIBCErrorGetCode(), c.code);
    }
}

TEST(UnicodeOpenCollator, OpensOnceAndKeepsIt)
{
    UCollator *c = VLIBCUnicodeOpenCollator();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(gUnicodeCollator, c);
    EXPECT_EQ(VLIBCUnicodeOpenCollator(), c);
}
