// Stand-in until the update hooks are built.
#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
}

extern "C" int UPDTRunHooks(int blPre)
{
    UPDT_LOG("%s hooks (-k) not available in this build", blPre == 1 ? "pre-update" : "post-update");
    return -1;
}
