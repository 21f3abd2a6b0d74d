// Finding an item of a string list: a scan, or a binary search in a
// sorted list.
#include <cstring>

#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "list_find";
}

extern "C" int VLIBCListBSearch(const VLIBC_LIST *list, int hi, int lo, const char *key, int nocase)
{
    if (hi == -1)
        return -1;
    // The bounds index the item pointers: outside the items they would read
    // past them, and a negative lo would turn a miss into a valid index.
    if (!list || !key || lo < 0 || hi >= list->nItem) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        int cmp;
        if (nocase) {
            cmp = VLIBCUnicodeUTF8StrCaseCmp(key, list->rgszItem[mid]);
            // A failed comparison is no order: stop where the search stands.
            if (cmp == -2)
                break;
        } else {
            cmp = std::strcmp(key, list->rgszItem[mid]);
        }
        if (cmp < 0)
            hi = mid - 1;
        else if (cmp > 0)
            lo = mid + 1;
        else
            return mid;
    }
    return ~lo;
}

extern "C" int VLIBCListFind(const VLIBC_LIST *list, const char *text)
{
    if (!list || !text || list->nSortType == VLIBC_LIST_SORT_UNICODE_NOCASE) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (list->nSortType == VLIBC_LIST_SORT_STRCMP) {
        const int found = VLIBCListBSearch(list, list->nItem - 1, 0, text, 0);
        return found >= 0 ? found : -1;
    }
    for (int i = 0; i < list->nItem; ++i) {
        const char *item = list->rgszItem[i];
        if (item != list->szEmpty && std::strcmp(item, text) == 0)
            return i;
    }
    return -1;
}
