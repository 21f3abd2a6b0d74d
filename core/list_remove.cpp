// Removing an item from a string list: at an index, the head, the tail.
#include <cstring>

#include "list_internal.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "list_remove";
}

extern "C" char *VLIBCListRemove(VLIBC_LIST *list, int index)
{
    if (!list || index < 0 || index >= list->nItem) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // Only the pointer slot comes back; the text stays readable in the
    // block until the next growth or clear.
    char *text = list->rgszItem[index];
    --list->nItem;
    list->nFree += vlibc_list::kSlot;
    std::memmove(&list->rgszItem[index], &list->rgszItem[index + 1],
                 static_cast<std::size_t>(list->nItem - index) * sizeof(char *));
    return text;
}

extern "C" char *VLIBCListRemoveHead(VLIBC_LIST *list)
{
    if (!list) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return VLIBCListRemove(list, 0);
}

extern "C" char *VLIBCListRemoveTail(VLIBC_LIST *list)
{
    if (!list) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return VLIBCListRemove(list, list->nItem - 1);
}
