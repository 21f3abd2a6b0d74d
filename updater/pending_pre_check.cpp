// Stand-in until the pre-check for the user interface is built.
#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
}

extern "C" int UPDTPreCheck(void)
{
    UPDT_LOG("pre-check (-p) not available in this build");
    return -1;
}
