// Listing the valid service definitions; the invalid ones are moved aside
// into the error directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "servicecfg_internal.h"
#include "varnsdk_internal.h"
#include "vlibc_cxx.h"

namespace {
constexpr char kSrc[] = "servicecfg_enum";
// Definition and error paths are built in buffers of this size.
constexpr int kPathSize = 255;
constexpr int kScratchSize = 1024;

using namespace varn_servicecfg;

void MoveAside(const char *name, const char *path)
{
    char target[kPathSize];
    // A target cut short would rename the file onto another name.
    if (!vlibc::FormatInto(target, "%s/%s", kErrorDir, name)) {
        VARN_LOG("Path of [%s] too long to move it into [%s], skipped", name, kErrorDir);
        return;
    }
    if (mkdir(kErrorDir, 0755) != 0)
        VARN_LOG("Failed to mkdir [%s] errno=%d/%m", kErrorDir, errno);
    if (rename(path, target) != 0)
        VARN_LOG("Failed to move file [%s] to [%s] errno=%d/%m", path, target, errno);
}
}  // namespace

extern "C" int VARNServiceCfgEnum(VLIBC_LIST **ppList)
{
    if (!ppList || !*ppList) {
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueList names(kScratchSize);
    if (!names || VLIBCFileEnumDir(kDefinitionDir, nullptr, names.addr(), VLIBC_ENUM_REG) < 0)
        return -1;

    for (int i = 0; i < names->nItem; ++i) {
        const char *name = VLIBCListGet(names.get(), i);
        if (!name || !std::string_view(name).ends_with(kDefinitionSuffix))
            continue;
        char path[kPathSize];
        // A path cut short would validate, list or move another file.
        if (!vlibc::FormatInto(path, "%s/%s", kDefinitionDir, name)) {
            VARN_LOG("Path of [%s] too long, skipped", name);
            continue;
        }
        if (VARNServiceCfgValidate(path) != 0)
            MoveAside(name, path);
        else if (VLIBCListAdd(ppList, path) < 0)
            return -1;  // a list short of a service would pass for all of them
    }
    return 0;
}
