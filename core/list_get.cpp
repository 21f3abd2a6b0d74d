// Reading one item of a string list.
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "list_get";
}

extern "C" const char *VLIBCListGet(const VLIBC_LIST *list, int index)
{
    if (!list || index < 0 || index >= list->nItem) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return list->rgszItem[index];
}
