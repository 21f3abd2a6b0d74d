// The recovery-patch check (-a): is the copy of the system patch files kept
// on a system partition, in .varn/patch under its mount point, still what
// its checksum list says?
#include <cstdio>

#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";
constexpr char kRecoverDir[] = "/.varn/patch";

}  // namespace

extern "C" int UPDTRecoverPatchCheck(const char *szRootMountPoint)
{
    char dir[1024];
    std::snprintf(dir, sizeof dir, "%s%s", szRootMountPoint ? szRootMountPoint : "", kRecoverDir);
    if (VARNBootVerifyPatch(dir) == 0)
        return 0;
    UPDT_LOG("fail to verify recover patch at %s", dir);
    return -1;
}
