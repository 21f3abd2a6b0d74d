// Stand-in until the recovery-patch backup is built; it copies nothing and
// says so. Replace with the real backup.
#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
}

extern "C" int UPDTBackupRecoverPatch(void)
{
    UPDT_LOG("UPDTBackupRecoverPatch: recovery-patch backup not available in this build");
    return 0;
}
