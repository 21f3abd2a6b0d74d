// Replacing one list of a service's configuration in the layer that takes it.
#include "servicecfg_internal.h"
#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "servicecfg_config_info_set";

using namespace varn_servicecfg;

// A new JSON array of the list's strings, in list order.
json_object *ArrayOf(const VLIBC_LIST *list)
{
    // The JsonPtr frees the partly built array on each early return.
    JsonPtr array(json_object_new_array());
    if (!array)
        return nullptr;
    for (int i = 0; i < list->nItem; ++i) {
        JsonPtr text(json_object_new_string(VLIBCListGet(list, i)));
        // When the add fails, text is still owned by its JsonPtr and is freed together with the
        // array.
        if (!text || json_object_array_add(array.get(), text.get()) != 0)
            return nullptr;
        text.release();  // the array holds it now
    }
    return array.release();
}
}  // namespace

// Read, modify, write on one layer: it loads the row's layer, replaces one key under its parent,
// and writes the whole layer back. A null or empty pList only removes the key.
extern "C" int VARNServiceCfgConfigInfoSet(const char *szServ, uint32_t nType, const VLIBC_LIST *pList)
{
    if (!szServ) {
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const VARN_SERVICECFG_INFO *row = InfoRow(nType);
    if (!row) {
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const JsonPtr layer(VARNServiceCfgRootObjectGetByType(szServ, row->nLayer));
    if (!layer) {
        VARN_LOG("Failed to get json object for set service config info");
        return -1;
    }
    if (!IsObject(layer.get())) {
        VARN_SET_ERROR(VLIBC_ERR_JSON);
        return -1;
    }
    json_object *holder = layer.get();
    if (row->szParent) {
        json_object *parent = nullptr;
        // A parent that exists but is not an object (a string, say) is deleted and replaced by a
        // fresh empty object, so the key always has an object to live in.
        if (json_object_object_get_ex(layer.get(), row->szParent, &parent) && IsObject(parent)) {
            holder = parent;
        } else {
            json_object_object_del(layer.get(), row->szParent);
            holder = json_object_new_object();
            if (!holder || json_object_object_add(layer.get(), row->szParent, holder) != 0) {
                // Once it is added, layer owns holder; if the add failed, this put drops the new
                // object.
                json_object_put(holder);
                VARN_SET_ERROR(VLIBC_ERR_NO_MEMORY);
                return -1;
            }
        }
    }
    // Deleting first makes the write a replacement, not a merge with the old array.
    json_object_object_del(holder, row->szKey);
    if (pList && pList->nItem > 0) {
        json_object *array = ArrayOf(pList);
        if (!array || json_object_object_add(holder, row->szKey, array) != 0) {
            // The array is not owned by holder unless the add succeeded, so it is dropped here.
            json_object_put(array);
            VARN_SET_ERROR(VLIBC_ERR_NO_MEMORY);
            return -1;
        }
    }
    return VARNServiceCfgRootObjectSet(szServ, layer.get(), row->nLayer) == 0 ? 0 : -1;
}
