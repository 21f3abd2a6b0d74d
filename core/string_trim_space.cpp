// Trims blanks and one pair of enclosing double quotes.
#include <cstring>

#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "string_trim_space";

constexpr bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
}  // namespace

extern "C" int VLIBCStringTrimSpace(char *src, char *dst)
{
    if (!src) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t srcLen = std::strlen(src);
    if (!dst)
        dst = src;
    // A destination inside the source text would be overwritten while it is
    // still being read.
    if (dst > src && dst <= src + srcLen) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }

    const char *begin = src;
    const char *end = src + srcLen;
    while (begin < end && IsBlank(*begin))
        ++begin;
    while (end > begin && IsBlank(end[-1]))
        --end;
    if (end - begin >= 2 && *begin == '"' && end[-1] == '"') {
        ++begin;
        --end;
    }
    const size_t len = static_cast<size_t>(end - begin);
    // memmove: in place the text moves towards the start of its own buffer.
    std::memmove(dst, begin, len);
    dst[len] = '\0';
    return static_cast<int>(len);
}
