// Upper-casing UTF-8 text by full Unicode case mapping.
#include <cstring>

#include <unicode/ustring.h>

#include "unicode_internal.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "unicode_utf8str_upper";
}

using namespace vlibc_unicode;

extern "C" int VLIBCUnicodeUTF8StrUpper(const char *src, char *dst, int dstsize)
{
    if (!src || dstsize < 0 || (!dst && dstsize > 0)) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // An empty source returns 0 and writes an empty string when there is room; with dstsize 0, dst
    // may be null.
    if (*src == '\0') {
        if (dstsize != 0)
            dst[0] = '\0';
        return 0;
    }
    MallocPtr<UChar> upper;
    int32_t units = 0;
    if (const int rc = UpperUtf16FromUtf8(src, upper, units); rc != 0) {
        if (rc != kRecorded)
            VLIBC_SET_ERROR(rc);
        return -1;
    }
    if (!FitsInt32(static_cast<std::size_t>(units), 6, 1)) {
        VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        return -1;
    }
    // Six bytes per UTF-16 unit plus the NUL; 10 units give 61 bytes, which the check above keeps
    // within int32_t.
    const int32_t cap = 6 * units + 1;
    MallocPtr<char> utf8(static_cast<char *>(std::malloc(static_cast<std::size_t>(cap))));
    if (!utf8) {
        VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8(utf8.get(), cap, &len, upper.get(), units, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
        VLIBC_SET_ERROR(VLIBC_ERR_UNICODE);
        return -1;
    }
    // The text goes in whole with its NUL, or not at all.
    if (dstsize != 0) {
        // len excludes the NUL: with dstsize 5, "ABCD" (len 4) is copied and "ABCDE" leaves dst
        // empty.
        if (len < dstsize)
            std::memcpy(dst, utf8.get(), static_cast<std::size_t>(len) + 1);
        else
            dst[0] = '\0';
    }
    // The full length comes back even when it did not fit, so dstsize 0 measures the result.
    return len;
}
