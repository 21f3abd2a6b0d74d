// Creating, emptying and freeing a string list.
#include <algorithm>
#include <cstdlib>

#include "list_internal.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "list_alloc";
}

using namespace vlibc_list;

extern "C" VLIBC_LIST *VLIBCListAlloc(int size)
{
    // Any smaller request, zero or negative included, is raised to kMinSize, so every block holds
    // the header with room to spare.
    size = std::max(size, kMinSize);
    auto *list = static_cast<VLIBC_LIST *>(std::calloc(1, static_cast<std::size_t>(size)));
    if (!list) {
        VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    list->nSize = size;
    list->nItem = 0;
    list->nFree = size - kHeader;
    list->nSortType = VLIBC_LIST_SORT_NONE;
    // Texts are pushed downward from the block's end, while each item costs one pointer slot of
    // the room after the header.
    list->pchTop = BlockEnd(list);
    list->szEmpty = BlockEnd(list) - 1;
    *list->szEmpty = '\0';
    return list;
}

extern "C" void VLIBCListFree(VLIBC_LIST *list)
{
    // Header, pointers and texts share one block, so this single free releases them all.
    std::free(list);
}

extern "C" VLIBC_LIST *VLIBCListClear(VLIBC_LIST *list)
{
    if (!list)
        return nullptr;
    // A grown block stays grown; the old texts become free room.
    list->nItem = 0;
    list->nFree = list->nSize - kHeader;
    list->pchTop = BlockEnd(list);
    return list;
}
