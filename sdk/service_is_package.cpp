// Whether a service is marked as a package.
#include <cstring>

#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "service_is_package";
}

// Gives 1 only when the "is_package" value is read back (result 1) and equals "yes" exactly; a
// null name gives 0, not -1, with the bad-parameter error set.
extern "C" int VARNServiceIsPackage(const char *szService)
{
    if (!szService) {
        VARN_LOG_BAD_ARG("((void *)0) != szService");
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    char value[32] = {};
    return VARNServiceCfgStringValueGet(szService, "is_package", value, sizeof value) == 1 &&
           std::strcmp(value, "yes") == 0;
}
