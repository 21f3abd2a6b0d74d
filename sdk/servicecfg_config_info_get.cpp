// Reading one list of a service's configuration in force.
#include "servicecfg_internal.h"
#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "servicecfg_config_info_get";

using namespace varn_servicecfg;
}  // namespace

// Reads from the merged configuration of all layers, while the setter writes to a single layer.
// Items are appended without repeats to whatever *ppList already holds.
extern "C" int VARNServiceCfgConfigInfoGet(const char *szServ, uint32_t nType, VLIBC_LIST **ppList)
{
    const VARN_SERVICECFG_INFO *row = InfoRow(nType);
    if (!szServ || !ppList || !*ppList || !row) {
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
    json_object *holder = config.get();
    // A missing parent is not an error: the list stays as it was and the result is 0. For example,
    // a service with no "required_resource" yields no volumes.
    if (row->szParent && !json_object_object_get_ex(config.get(), row->szParent, &holder))
        return 0;
    if (!IsObject(holder)) {
        VARN_SET_ERROR(VLIBC_ERR_JSON);
        return -1;
    }
    return VARNServiceCfgListGetFromArray(holder, row->szKey, ppList) < 0 ? -1 : 0;
}
