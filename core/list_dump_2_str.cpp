// Joining the items of a string list into one text.
#include <cstring>

#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "list_dump_2_str";
}

extern "C" int VLIBCListDump2Str(const VLIBC_LIST *list, const char *sep, char *buf, int buflen)
{
    if (!sep || !list || !buf || buflen <= 0) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        VLIBC_LOG("Parameter error");
        return -1;
    }
    // Zeroing the whole buffer keeps the result NUL-terminated, because the checks below always
    // leave at least one byte unused.
    std::memset(buf, 0, static_cast<std::size_t>(buflen));
    const std::size_t room = static_cast<std::size_t>(buflen);
    const std::size_t seplen = std::strlen(sep);
    std::size_t total = 0;
    for (int i = 0; i < list->nItem; ++i) {
        const char *item = list->rgszItem[i];
        const std::size_t len = std::strlen(item);
        // The separator goes only between items: with sep ", " and items a and bc, buflen 6 gives
        // "a, bc" and 5, while buflen 5 fails.
        const std::size_t gap = i > 0 ? seplen : 0;
        // total stays below room, so neither sum can wrap.
        if (gap >= room - total || len >= room - total - gap) {
            // Items copied before the overflow stay in the buffer.
            VLIBC_SET_ERROR(VLIBC_ERR_TOO_LONG);
            return -1;
        }
        std::memcpy(buf + total, sep, gap);
        std::memcpy(buf + total + gap, item, len);
        total += gap + len;
    }
    return static_cast<int>(total);
}
