// Removes the results of the system archive placement from the volume: after
// a failed placement and on the roll-back path of the run. The checksum list
// stays; a failure is logged and the other results are still removed.
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";

constexpr const char *kResults[] = {
    UPDT_RESULT_TAR, UPDT_RESULT_TGZ, UPDT_RESULT_PACKAGES, UPDT_RESULT_INDEXDB, UPDT_RESULT_HDPACK,
};

}  // namespace

void UPDTRemoveVolumeResult(const char *szName)
{
    const std::string path = std::string(gszVolumePath) + "/" + szName;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (VLIBCExec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr) != 0)
            UPDT_LOG("remove %s fail [%m]", path.c_str());
    } else if (unlink(path.c_str()) != 0) {
        UPDT_LOG("unlink %s fail [%m]", path.c_str());
    }
}

extern "C" void UPDTRemoveUpgradeFiles(void)
{
    for (const char *name : kResults)
        UPDTRemoveVolumeResult(name);
}
