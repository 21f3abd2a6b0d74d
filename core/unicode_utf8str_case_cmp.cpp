// Case-insensitive comparison of UTF-8 texts by the root collation.
#include <unicode/ucol.h>

#include "unicode_internal.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "unicode_utf8str_case_cmp";
}

using namespace vlibc_unicode;

extern "C" int VLIBCUnicodeUTF8StrCaseCmp(const char *text1, const char *text2)
{
    if (!text1 || !text2) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -2;
    }
    UCollator *collator = VLIBCUnicodeOpenCollator();
    if (!collator)
        return -2;

    // Both sides are compared in their upper-cased forms, so texts that
    // differ only in case (by full mapping: ß and SS) are equal.
    MallocPtr<UChar> upper1, upper2;
    int32_t len1 = 0, len2 = 0;
    if (const int rc = UpperUtf16FromUtf8(text1, upper1, len1); rc != 0) {
        if (rc != kRecorded)
            VLIBC_SET_ERROR(rc);
        return -2;
    }
    if (const int rc = UpperUtf16FromUtf8(text2, upper2, len2); rc != 0) {
        if (rc != kRecorded)
            VLIBC_SET_ERROR(rc);
        return -2;
    }
    const UCollationResult r = ucol_strcoll(collator, upper1.get(), -1, upper2.get(), -1);
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}
