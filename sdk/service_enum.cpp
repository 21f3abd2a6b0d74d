// The names of the services with a valid definition.
#include <cstdio>
#include <cstring>

#include "servicecfg_internal.h"
#include "varnsdk_internal.h"
#include "vlibc_cxx.h"

namespace {
constexpr char kSrc[] = "service_enum";
constexpr int kScratchSize = 512;
constexpr int kNameSize = 255;
}  // namespace

extern "C" int VARNServiceEnum(VLIBC_LIST **ppList)
{
    if (!ppList || !*ppList) {
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueList paths(kScratchSize);
    if (!paths || VARNServiceCfgEnum(paths.addr()) != 0)
        return -1;
    const std::size_t suffix = std::strlen(varn_servicecfg::kDefinitionSuffix);
    for (int i = 0; i < paths->nItem; ++i) {
        const char *path = VLIBCListGet(paths.get(), i);
        if (!path)
            continue;
        const char *slash = std::strrchr(path, '/');
        char name[kNameSize] = {};
        std::snprintf(name, sizeof name, "%s", slash ? slash + 1 : path);
        const std::size_t len = std::strlen(name);
        name[len >= suffix ? len - suffix : 0] = '\0';
        if (VLIBCListAdd(ppList, name) < 0)
            return -1;  // a list short of a service would pass for all of them
    }
    return 0;
}
