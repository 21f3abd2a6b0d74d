// Doubling a string list's block, repacking the texts of its items.
#include <climits>
#include <cstdlib>

#include "list_internal.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "list_expand";
}

using namespace vlibc_list;

extern "C" VLIBC_LIST *VLIBCListExpand(VLIBC_LIST *list)
{
    if (!list) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // Sizes are ints: a block that cannot double within one is out of memory.
    if (list->nSize > INT_MAX / 2) {
        VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    const int size = list->nSize * 2;
    auto *grown = static_cast<VLIBC_LIST *>(std::malloc(static_cast<std::size_t>(size)));
    if (!grown) {
        VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    grown->nSize = size;
    grown->nItem = list->nItem;
    grown->nSortType = list->nSortType;
    grown->nFree = size - kHeader;
    grown->pchTop = BlockEnd(grown);
    grown->szEmpty = BlockEnd(grown) - 1;
    *grown->szEmpty = '\0';

    // Item 0 goes highest; texts of removed items are left behind.
    for (int i = 0; i < list->nItem; ++i) {
        const char *text = list->rgszItem[i];
        if (text == list->szEmpty) {
            grown->rgszItem[i] = grown->szEmpty;
            grown->nFree -= kSlot;
            continue;
        }
        const std::size_t len = std::strlen(text);
        // Each item owns its text, so the old block's contents always fit
        // twice its size; a block whose pointers were shared by hand might
        // not, and must not be written past.
        if (static_cast<long long>(len) + 1 + kSlot > grown->nFree) {
            std::free(grown);
            VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
            return nullptr;
        }
        grown->rgszItem[i] = PushText(grown, text, len);
        grown->nFree -= static_cast<int>(len) + 1 + kSlot;
    }
    std::free(list);
    return grown;
}
