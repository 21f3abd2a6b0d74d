// The strings of a JSON array, added to a string list without repeats.
#include "servicecfg_internal.h"
#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "servicecfg_list_get_from_array";
}

extern "C" int VARNServiceCfgListGetFromArray(json_object *pObj, const char *szKey, VLIBC_LIST **ppList)
{
    if (!pObj || !szKey || !ppList || !*ppList) {
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    json_object *array = nullptr;
    if (!json_object_object_get_ex(pObj, szKey, &array) || !json_object_is_type(array, json_type_array))
        return 0;
    const std::size_t count = json_object_array_length(array);
    for (std::size_t i = 0; i < count; ++i) {
        json_object *item = json_object_array_get_idx(array, i);
        if (!json_object_is_type(item, json_type_string))
            continue;
        const char *text = json_object_get_string(item);
        // A list short of an item would pass for the whole one.
        if (VLIBCListFind(*ppList, text) < 0 && VLIBCListAdd(ppList, text) < 0)
            return -1;
    }
    return (*ppList)->nItem;
}
