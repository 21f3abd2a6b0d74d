// Whether the device is a dual-head model. The answer is kept in the
// process and, through marker files in /tmp, for every later process, so
// the configuration file is read only while neither marker exists.
#include <unistd.h>

#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "conf_support_dual_head";
constexpr char kVarninfoConf[] = "/etc.defaults/varninfo.conf";
constexpr char kDualHeadMarker[] = "/tmp/.dualhead";
constexpr char kNotDualHeadMarker[] = "/tmp/.not.dualhead";

int gConfDualHead = -1;  // -1 until decided

bool Exists(const char *path) { return access(path, F_OK) == 0; }

}  // namespace

extern "C" int VLIBCConfSupportDualHead(void)
{
    if (gConfDualHead != -1)
        return gConfDualHead;

    int answer;
    if (Exists(kDualHeadMarker)) {
        answer = 1;
    } else if (Exists(kNotDualHeadMarker)) {
        answer = 0;
    } else {
        answer = VLIBCFileCheckKeyValue(kVarninfoConf, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
        const char *marker = answer ? kDualHeadMarker : kNotDualHeadMarker;
        // Without the marker the next process reads the file again; the
        // answer itself stands.
        if (VLIBCFileTouch(marker) != 0)
            VLIBC_LOG("Failed to touch '%s'", marker);
    }
    gConfDualHead = answer;
    return answer;
}
