// Stand-in until the small update's unique-identifier check is built; it
// checks nothing and says so. Replace with the real check.
#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
}

extern "C" int UPDTCheckSmallUpdateUnique(const char *szUpdaterDir)
{
    (void)szUpdaterDir;
    UPDT_LOG("UPDTCheckSmallUpdateUnique: unique check not available in this build");
    return 0;
}
