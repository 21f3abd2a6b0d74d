// Writing a configuration layer of a service, safely: a temporary file
// beside it, flushed to the medium, then rename, so that readers (and the
// device after a power loss) see the old file or the new one whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <libgen.h>

#include "servicecfg_internal.h"
#include "varnsdk_internal.h"
#include "vlibc_cxx.h"

namespace {
constexpr char kSrc[] = "servicecfg_root_object_set";

using namespace varn_servicecfg;
}  // namespace

extern "C" int VARNServiceCfgObjectWrite(const char *szPath, json_object *pObj)
{
    if (!szPath) {
        VARN_LOG_BAD_ARG("((void *)0) != szPath");
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!pObj) {
        VARN_LOG_BAD_ARG("NULL != pObj");
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueMalloc<char> copy(strdup(szPath));
    const char *dir = copy ? dirname(copy.get()) : nullptr;
    if (!dir) {
        VARN_LOG("faild to get dir path [%s]", szPath);
        return -1;
    }
    if (VARNFSMkdirP(dir, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        VARN_LOG("VARNFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", dir, VLIBCErrorGetCode(), vlibc::LastErrorFile(),
                 VLIBCErrorGetLine());
        return -1;
    }

    char temp[kLayerPathSize];
    if (!vlibc::FormatInto(temp, "%s.XXXXXX", szPath)) {
        VARN_SET_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    // json-c writes by name; the descriptor that claimed the name is kept
    // to flush the written file to the medium.
    vlibc::UniqueFd fd(mkostemp(temp, O_CLOEXEC));
    if (!fd) {
        VARN_SET_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    vlibc::TempFileGuard guard(temp);
    if (json_object_to_file_ext(temp, pObj, JSON_C_TO_STRING_PRETTY) != 0) {
        VARN_SET_ERROR(VLIBC_ERR_WRITE);
        return -1;
    }
    // Renamed before it is on the medium, a power loss could leave an empty
    // or partial configuration in place of the old one.
    if (fsync(fd.get()) != 0 || close(fd.release()) != 0) {
        VARN_SET_ERROR(VLIBC_ERR_WRITE);
        return -1;
    }
    if (rename(temp, szPath) != 0) {
        VARN_SET_ERROR(VLIBC_ERR_RENAME);
        return -1;
    }
    guard.Commit();
    if (chmod(szPath, 0644) != 0) {
        VARN_LOG("Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    return 0;
}

extern "C" int VARNServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int layer)
{
    if (!szServ || !pObj) {
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char path[kLayerPathSize];
    if (!LayerPath(layer, szServ, path))
        return -1;
    return VARNServiceCfgObjectWrite(path, pObj);
}
