// Helpers shared by the Unicode source files; not public.
#ifndef VLIBC_UNICODE_INTERNAL_H
#define VLIBC_UNICODE_INTERNAL_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unicode/ustring.h>

#include "vlibc.h"
#include "vlibc_cxx.h"

namespace vlibc_unicode {

// Working buffers come from malloc: VLIBCUnicodeUTF16StrUpper may realloc them.
template <class T>
using MallocPtr = vlibc::UniqueMalloc<T>;

// Returned instead of a code when the callee has recorded its own.
inline constexpr int kRecorded = -1;

// ICU counts in int32_t: a length whose buffer would not fit one is refused
// as a lack of memory rather than wrapped.
inline bool FitsInt32(std::size_t n, std::size_t per, std::size_t extra)
{
    return n <= (static_cast<std::size_t>(INT32_MAX) - extra) / per;
}

// text (UTF-8) to its upper-cased UTF-16 form in out, of len units.
// Returns 0, an error code for the caller to record at its own line, or
// kRecorded.
inline int UpperUtf16FromUtf8(const char *text, MallocPtr<UChar> &out, int32_t &len)
{
    const std::size_t n = std::strlen(text);
    if (!FitsInt32(n, 2, 1))
        return VLIBC_ERR_NO_MEMORY;
    const auto cap = static_cast<int32_t>(2 * n + 1);
    MallocPtr<UChar> utf16(static_cast<UChar *>(std::malloc(sizeof(UChar) * cap)));
    if (!utf16)
        return VLIBC_ERR_NO_MEMORY;
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8(utf16.get(), cap, &units, text, -1, &status);
    // units <= n < cap, so the text is always terminated; a missing NUL is
    // never accepted as a result all the same.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING)
        return VLIBC_ERR_UNICODE;
    const int32_t upcap = 2 * units + 1;
    UChar *upper = static_cast<UChar *>(std::malloc(sizeof(UChar) * upcap));
    if (!upper)
        return VLIBC_ERR_NO_MEMORY;
    const int32_t m = VLIBCUnicodeUTF16StrUpper(utf16.get(), &upper, upcap);
    out.reset(upper);
    if (m < 0)
        return kRecorded;
    len = m;
    return 0;
}

}  // namespace vlibc_unicode

#endif
