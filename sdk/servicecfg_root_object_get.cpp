// Reading a service's configuration: one layer, or the three merged into
// the configuration in force.
#include "servicecfg_internal.h"
#include "varnsdk_internal.h"

#include <unistd.h>

namespace {
constexpr char kSrc[] = "servicecfg_root_object_get";

using namespace varn_servicecfg;
}  // namespace

// Returns a new reference the caller must put. The default layer must exist as a regular file,
// parse to an object and pass validation. The other layers fall back to an empty object when their
// file is missing, so callers always have an object to merge or write into.
extern "C" json_object *VARNServiceCfgRootObjectGetByType(const char *szServ, int layer)
{
    if (!szServ) {
        VARN_LOG_BAD_ARG("((void *)0) != szServ");
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char path[kLayerPathSize];
    if (!LayerPath(layer, szServ, path)) {
        VARN_LOG("Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    // Anything not a regular file, such as a missing path or a directory, counts as absent.
    const bool regular = VLIBCFileIsRegular(path) == 1;
    if (layer == VARN_SERVICECFG_LAYER_DEFAULT && !regular) {
        VARN_LOG("service config for service [%s] is not exist", szServ);
        return nullptr;
    }
    // A file that fails to parse also ends up as an empty object; for the default layer, the file
    // must still pass VARNServiceCfgValidate afterwards.
    JsonPtr value(regular ? json_object_from_file(path) : nullptr);
    if (!value) {
        value.reset(json_object_new_object());
        if (!value) {
            VARN_LOG("Failed to create json object for service [%s]", szServ);
            return nullptr;
        }
    }
    if (layer == VARN_SERVICECFG_LAYER_DEFAULT) {
        if (!IsObject(value.get())) {
            VARN_LOG("Incorrect object format on service [%s]", szServ);
            return nullptr;
        }
        // Validation runs on the file on disk, not on the parsed object.
        if (VARNServiceCfgValidate(path) != 0) {
            VARN_LOG("Failed to validate service file [%s]", path);
            return nullptr;
        }
        return value.release();
    }
    if (!IsObject(value.get())) {
        // A layer over the definition must be an object; anything else
        // would hide the definition's members for good.
        VARN_LOG("Incorrect object format on service [%s] type [%d] config, remove file [%s]", szServ, layer,
                 path);
        // The file is deleted, so the next read of this layer finds it absent and returns an empty
        // object.
        unlink(path);
        return nullptr;
    }
    return value.release();
}

// The configuration in force is the default layer, then override, then run, each replacing
// top-level members whole. For example, default {"a":1,"b":2} with override {"b":3} gives
// {"a":1,"b":3}.
extern "C" json_object *VARNServiceCfgRootObjectGet(const char *szServ)
{
    if (!szServ) {
        VARN_LOG_BAD_ARG("((void *)0) != szServ");
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    JsonPtr config(VARNServiceCfgRootObjectGetByType(szServ, VARN_SERVICECFG_LAYER_DEFAULT));
    if (!config)
        return nullptr;
    for (int layer : {VARN_SERVICECFG_LAYER_OVERRIDE, VARN_SERVICECFG_LAYER_RUN}) {
        const JsonPtr over(VARNServiceCfgRootObjectGetByType(szServ, layer));
        // A layer that fails to load is skipped, and the remaining layers still merge.
        if (over)
            VARNServiceCfgObjectMerge(over.get(), config.get());
    }
    return config.release();
}
