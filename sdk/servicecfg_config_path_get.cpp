// The file of one configuration layer of a service.
#include <cstdio>

#include "servicecfg_internal.h"
#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "servicecfg_config_path_get";

// Indexed by the layer value itself, so the order must follow the layer constants from
// VARN_SERVICECFG_LAYER_DEFAULT up to VARN_SERVICECFG_LAYER_RUN.
constexpr const char *kLayerTemplates[] = {
    "/usr/varn/etc/varnservice.d/%s.cfg",
    "/usr/varn/etc/varnservice.override/%s.cfg",
    "/run/varnservice/service/%s.cfg",
};

// Gives nullptr for any layer outside DEFAULT..RUN; both functions below rely on that to reject
// the layer.
const char *Template(int layer)
{
    if (layer < VARN_SERVICECFG_LAYER_DEFAULT || layer > VARN_SERVICECFG_LAYER_RUN)
        return nullptr;
    return kLayerTemplates[layer];
}
}  // namespace

namespace varn_servicecfg {

// Builds the path, then measures the full length with a size-only snprintf. A length of 4095 or
// more fails with TOO_LONG, since the terminator needs one more byte than a 4095-long string
// leaves.
bool LayerPath(int layer, const char *service, char (&path)[kLayerPathSize])
{
    if (VARNServiceCfgConfigPathGet(layer, service, path, kLayerPathSize) != 0)
        return false;
    // Template(layer) is non-null here, because the call above would have failed for an unknown
    // layer.
    const int need = std::snprintf(nullptr, 0, Template(layer), service);
    if (need < 0 || need >= kLayerPathSize) {
        VARN_SET_ERROR(VLIBC_ERR_TOO_LONG);
        return false;
    }
    return true;
}

}  // namespace varn_servicecfg

extern "C" int VARNServiceCfgConfigPathGet(int layer, const char *szServ, char *szPath, int cbPath)
{
    if (!szServ) {
        VARN_LOG_BAD_ARG("((void *)0) != szServ");
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!szPath) {
        VARN_LOG_BAD_ARG("((void *)0) != szPath");
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (cbPath <= 0) {
        VARN_LOG_BAD_ARG("0 < cbPath");
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *tmpl = Template(layer);
    if (!tmpl) {
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // A buffer that is too small truncates silently and still returns 0; only LayerPath detects
    // the cut.
    std::snprintf(szPath, static_cast<std::size_t>(cbPath), tmpl, szServ);
    return 0;
}
