// Stand-in until the upgrade-reason reset is built; it changes nothing and
// says so. Replace with the real reset.
#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
}

extern "C" void UPDTResetUpgradeReason(void)
{
    UPDT_LOG("UPDTResetUpgradeReason: not available in this build");
}
