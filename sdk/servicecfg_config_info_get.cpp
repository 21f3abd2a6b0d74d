// Reading one list of a service's configuration in force.
#include "servicecfg_internal.h"
#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "servicecfg_config_info_get";

using namespace varn_servicecfg;

bool KnownType(uint32_t type)
{
    for (const VARN_SERVICECFG_INFO *row = VARNServiceCfgConfigInfoTableGet(); row->szKey; ++row)
        if (row->nInfoType == type)
            return true;
    return false;
}
}  // namespace

extern "C" int VARNServiceCfgConfigInfoGet(const char *szServ, uint32_t nType, VLIBC_LIST **ppList)
{
    if (!szServ || !ppList || !*ppList || !KnownType(nType)) {
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const JsonPtr config(VARNServiceCfgRootObjectGet(szServ));
    if (!config)
        return -1;
    if (!IsObject(config.get())) {
        VARN_SET_ERROR(VLIBC_ERR_JSON);
        return -1;
    }
    for (const VARN_SERVICECFG_INFO *row = VARNServiceCfgConfigInfoTableGet(); row->szKey; ++row) {
        if (row->nInfoType != nType)
            continue;
        json_object *holder = config.get();
        if (row->szParent && !json_object_object_get_ex(config.get(), row->szParent, &holder))
            continue;
        if (!IsObject(holder)) {
            VARN_SET_ERROR(VLIBC_ERR_JSON);
            return -1;
        }
        if (VARNServiceCfgListGetFromArray(holder, row->szKey, ppList) < 0)
            return -1;
    }
    return 0;
}
