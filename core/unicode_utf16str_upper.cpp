// Upper-casing UTF-16 text into a caller's heap buffer that may be grown.
#include <climits>
#include <cstdlib>

#include <unicode/ustring.h>

#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "unicode_utf16str_upper";

// A result that exactly fills the buffer comes back as a success with a
// warning and without its NUL: that is a lack of room, not a result.
bool Complete(UErrorCode status)
{
    return U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING;
}
}  // namespace

extern "C" int VLIBCUnicodeUTF16StrUpper(const UChar *src, UChar **dst, int dstcap)
{
    if (!dst || !*dst || dstcap <= 0 || !src) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToUpper(*dst, dstcap, src, -1, "", &status);
    if (Complete(status))
        return len;
    if (U_FAILURE(status) && len < dstcap) {
        VLIBC_SET_ERROR(VLIBC_ERR_UNICODE);
        return -1;
    }
    // Lack of room: one regrowth to the reported length plus the NUL.
    if (len < 0 || len >= INT_MAX) {
        VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        return -1;
    }
    const int32_t cap = len + 1;
    auto *grown = static_cast<UChar *>(std::realloc(*dst, sizeof(UChar) * static_cast<std::size_t>(cap)));
    if (!grown) {
        VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        return -1;
    }
    *dst = grown;
    status = U_ZERO_ERROR;
    len = u_strToUpper(*dst, cap, src, -1, "", &status);
    if (!Complete(status)) {
        VLIBC_SET_ERROR(VLIBC_ERR_UNICODE);
        return -1;
    }
    return len;
}
