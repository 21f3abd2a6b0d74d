// Stand-in until the package analysis is built; it checks nothing and says
// so in the system log. Replace with the real CheckPackageSize.
#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
}

extern "C" int CheckPackageSize(int blNetworkInstall, UPDT_PATCH_VERSION *pPatch)
{
    (void)blNetworkInstall;
    (void)pPatch;
    UPDT_LOG("CheckPackageSize: package analysis not available in this build");
    return 0;
}
