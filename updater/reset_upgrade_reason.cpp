// The upgrade-reason reset of the failure tail: on the one installed build
// that needs it, a failed update takes the "kxo-upgrade" mark off the run
// layer's custom list of every package service.
#include <cstring>

#include "updater_internal.h"
#include "varnsdk.h"
#include "vlibc_cxx.h"

namespace {
constexpr char kSrc[] = "updater";
constexpr char kVersionFile[] = "/etc.defaults/VERSION";
// Only this exact build number matters: strcmp compares the whole string, so a build such as
// "71350" would be left untouched.
constexpr char kAffectedBuild[] = "7135";
constexpr char kUpgradeMark[] = "kxo-upgrade";
constexpr int kListSize = 1024;

#define UPDT_LOG_LAST_ERROR(fmt, ...) \
    UPDT_LOG(fmt " [0x%04X %s:%d]", ##__VA_ARGS__, VLIBCErrorGetCode(), vlibc::LastErrorFile(), VLIBCErrorGetLine())

// One entries list is shared by all services. It is cleared first so that items left over from the
// previous service are never written into this service's custom list.
void ResetService(const char *service, vlibc::UniqueList &entries)
{
    VLIBCListClear(entries.get());
    if (VARNServiceCfgConfigInfoGet(service, VARN_SERVICECFG_CUSTOM, entries.addr()) != 0) {
        UPDT_LOG_LAST_ERROR("Failed to get info of %s", service);
        return;
    }
    // A negative index means the mark is absent, and nothing is written back.
    const int index = VLIBCListFind(entries.get(), kUpgradeMark);
    if (index < 0)
        return;
    // The && evaluates left to right, so a failed removal skips the write and is logged as the
    // same failure.
    if (!VLIBCListRemove(entries.get(), index) ||
        VARNServiceCfgConfigInfoSet(service, VARN_SERVICECFG_CUSTOM, entries.get()) != 0)
        UPDT_LOG_LAST_ERROR("Failed to reset %s", service);
}
}  // namespace

extern "C" void UPDTResetUpgradeReason(void)
{
    char build[16] = "";
    if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof build, 0) < 0) {
        UPDT_LOG_LAST_ERROR("Failed to get build number");
        return;
    }
    if (std::strcmp(build, kAffectedBuild) != 0) {
        UPDT_LOG("No need to reset reason for v.%s ", build);
        return;
    }
    UPDT_LOG("Start reset reason for v.%s ", build);
    // Both lists are allocated once per reset. Each service reuses the entries list.
    vlibc::UniqueList services(kListSize);
    vlibc::UniqueList entries(kListSize);
    if (!services || !entries) {
        UPDT_LOG_LAST_ERROR("Failed to alloc list");
        return;
    }
    if (VARNServiceEnum(services.addr()) != 0) {
        UPDT_LOG_LAST_ERROR("Failed to enum service");
        return;
    }
    for (int i = 0; i < services->nItem; ++i) {
        const char *service = VLIBCListGet(services.get(), i);
        // Null items and services that are not packages are skipped.
        if (!service || !VARNServiceIsPackage(service))
            continue;
        ResetService(service, entries);
    }
}
