// Removes the results of the system archive placement from the volume: after
// a failed placement and on the roll-back path of the run. The checksum list
// stays; a failure is logged and the other results are still removed.
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";

struct Result {
    const char *name;
    bool tree;  // a directory, removed with rm -rf
};

constexpr Result kResults[] = {
    {UPDT_RESULT_TAR, false},      {UPDT_RESULT_TGZ, false},     {UPDT_RESULT_PACKAGES, true},
    {UPDT_RESULT_INDEXDB, false},  {UPDT_RESULT_HDPACK, false},
};

}  // namespace

extern "C" void UPDTRemoveUpgradeFiles(void)
{
    for (const Result &r : kResults) {
        const std::string path = std::string(gszVolumePath) + "/" + r.name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (r.tree) {
            if (VLIBCExec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr) != 0)
                UPDT_LOG("remove %s fail [%m]", path.c_str());
        } else if (unlink(path.c_str()) != 0) {
            UPDT_LOG("unlink %s fail [%m]", path.c_str());
        }
    }
}
