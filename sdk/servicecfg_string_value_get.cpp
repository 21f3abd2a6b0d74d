// The string value of a top-level key of a service's configuration in force.
#include <cstdio>

#include "servicecfg_internal.h"
#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "servicecfg_string_value_get";

using namespace varn_servicecfg;
}  // namespace

extern "C" int VARNServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf)
{
    if (!szServ || !szKey || !szBuf || cbBuf <= 0) {
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // VARNServiceCfgRootObjectGet returns the three layers merged, or NULL on failure; that
    // failure answers -1 without setting an error here.
    const JsonPtr config(VARNServiceCfgRootObjectGet(szServ));
    if (!config)
        return -1;
    json_object *value = nullptr;
    // An absent key and a key holding JSON null both answer 0, and szBuf is left untouched.
    if (!json_object_object_get_ex(config.get(), szKey, &value) || !value)
        return 0;
    if (!json_object_is_type(value, json_type_string)) {
        VARN_SET_ERROR(VLIBC_ERR_JSON);
        return -1;
    }
    // snprintf cuts the value to cbBuf - 1 characters plus the NUL, and the call still answers 1.
    // For example, cbBuf 4 and "enabled" give "ena".
    std::snprintf(szBuf, static_cast<std::size_t>(cbBuf), "%s", json_object_get_string(value));
    return 1;
}
