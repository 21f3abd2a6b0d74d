// Inserting into a string list: at an index, at the end, at the head.
#include <climits>
#include <cstdlib>

#include "list_internal.h"
#include "vlibc_cxx.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "list_insert";
}  // namespace

using namespace vlibc_list;

extern "C" int VLIBCListInsert(VLIBC_LIST **plist, int index, const char *text)
{
    if (!plist || !*plist || index < 0 || !text) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VLIBC_LIST *list = *plist;

    // A sorted list chooses the place itself; an equal text goes before
    // its equal.
    if (list->nSortType == VLIBC_LIST_SORT_STRCMP ||
        list->nSortType == VLIBC_LIST_SORT_UNICODE_NOCASE) {
        const int found = VLIBCListBSearch(list, list->nItem - 1, 0, text,
                                           list->nSortType == VLIBC_LIST_SORT_UNICODE_NOCASE);
        index = found >= 0 ? found : ~found;
    }

    // The text plus its NUL, and one pointer slot per item created: one for
    // an insert among the items, or the new item with the empty ones before it.
    const std::size_t len = std::strlen(text);
    const long long slots = index < list->nItem ? 1 : static_cast<long long>(index) - list->nItem + 1;
    const long long need = static_cast<long long>(len) + 1 + slots * kSlot;
    if (need > INT_MAX - kHeader) {
        VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        return -1;
    }
    const int cost = static_cast<int>(need);

    if (list->nFree < cost) {
        // A block that would have to grow past an int can never hold the
        // item: refuse before doubling in vain (on a 32-bit system a far
        // index costs less than an int, yet its block does not fit one). The
        // header, the slots of the items and the cost are the least the grown
        // block holds.
        const long long least = kHeader + static_cast<long long>(list->nItem) * kSlot + cost;
        long long size = list->nSize;
        while (size < least)
            size *= 2;
        if (size > INT_MAX) {
            VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
            return -1;
        }

        // Growth frees the block, and the text may lie inside it (an item
        // read back with VLIBCListGet, a removed text): copy it out first.
        vlibc::UniqueMalloc<char> copy;
        if (InBlock(list, text)) {
            copy.reset(static_cast<char *>(std::malloc(len + 1)));
            if (!copy) {
                VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
                return -1;
            }
            std::memcpy(copy.get(), text, len + 1);
            text = copy.get();
        }
        while (list->nFree < cost) {
            VLIBC_LIST *grown = VLIBCListExpand(list);
            if (!grown) {
                VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
                return -1;
            }
            *plist = list = grown;
        }
        char *stored = PushText(list, text, len);
        copy.reset();
        text = stored;
    } else {
        text = PushText(list, text, len);
    }

    if (index < list->nItem) {
        std::memmove(&list->rgszItem[index + 1], &list->rgszItem[index],
                     static_cast<std::size_t>(list->nItem - index) * sizeof(char *));
        ++list->nItem;
    } else {
        for (int i = list->nItem; i < index; ++i)
            list->rgszItem[i] = list->szEmpty;
        list->nItem = index + 1;
    }
    list->rgszItem[index] = const_cast<char *>(text);
    list->nFree -= cost;
    return index;
}

extern "C" int VLIBCListAdd(VLIBC_LIST **plist, const char *text)
{
    if (!plist || !*plist || !text) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return VLIBCListInsert(plist, (*plist)->nItem, text);
}

extern "C" int VLIBCListAddHead(VLIBC_LIST **plist, const char *text)
{
    if (!plist || !*plist || !text) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return VLIBCListInsert(plist, 0, text);
}
