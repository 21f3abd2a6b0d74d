// Merging one configuration layer over another, top-level member by member.
#include "servicecfg_internal.h"

using varn_servicecfg::IsObject;

extern "C" void VARNServiceCfgObjectMerge(json_object *pSrc, json_object *pDst)
{
    // An object merged into itself is already what it would become.
    if (!IsObject(pSrc) || !IsObject(pDst) || pSrc == pDst)
        return;
    json_object_object_foreach(pSrc, key, value)
    {
        json_object_object_del(pDst, key);
        json_object *shared = json_object_get(value);
        if (json_object_object_add(pDst, key, shared) != 0)
            json_object_put(shared);
    }
}
