// Helpers shared by the service-configuration source files; not public.
#ifndef VARNSDK_SERVICECFG_INTERNAL_H
#define VARNSDK_SERVICECFG_INTERNAL_H

#include <json-c/json.h>

#include <memory>

#include "varnsdk.h"

namespace varn_servicecfg {

inline constexpr char kDefinitionDir[] = "/usr/varn/etc/varnservice.d";
inline constexpr char kErrorDir[] = "/usr/varn/etc/varnservice.d/error";
inline constexpr char kDefinitionSuffix[] = ".cfg";
// Layer paths are built in buffers of this size.
inline constexpr int kLayerPathSize = 4095;

// One reference to a JSON value, released once.
struct JsonPut {
    void operator()(json_object *obj) const { json_object_put(obj); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

inline bool IsObject(json_object *obj) { return obj && json_object_is_type(obj, json_type_object); }

// The row of a list type; nullptr for a value that is no one type of the table.
inline const VARN_SERVICECFG_INFO *InfoRow(uint32_t type)
{
    for (const VARN_SERVICECFG_INFO *row = VARNServiceCfgConfigInfoTableGet(); row->szKey; ++row)
        if (row->nInfoType == type)
            return row;
    return nullptr;
}

// The layer's path for the service; false for an unknown layer or a path
// that does not fit (a path cut short would name another file).
bool LayerPath(int layer, const char *service, char (&path)[kLayerPathSize]);

}  // namespace varn_servicecfg

#endif
