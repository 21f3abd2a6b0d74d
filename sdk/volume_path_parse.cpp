// Volume paths: which kind of volume a path lies on, and the root directory
// of the volume, snapshot or removable share that holds it.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "varnsdk_internal.h"

namespace {

constexpr char kSrc[] = "volume_path_parse";

struct Prefix {
    std::string_view text;
    int type;
    bool digitsOnly;  // only digits may follow, up to the first '/' or the end
};

// "/volume" comes last: every longer prefix of the family must be tried
// before it, so that /volumeUSB1 is never taken for an internal volume.
constexpr Prefix kPrefixes[] = {
    {"/volumeX", VARN_VOL_TYPE_VOLUMEX, true},
    {"/volumeUSB", VARN_VOL_TYPE_USB, false},
    {"/volumeSATA", VARN_VOL_TYPE_SATA, false},
    {"/volumeGluster", VARN_VOL_TYPE_GLUSTER, false},
    {"/volume", VARN_VOL_TYPE_VOLUME, true},
};

// atoi as the device's 32-bit C library has it, without its undefined
// behaviour on overflow: the same digits, a value beyond int held at
// INT_MAX (INT_MIN), whatever the width of long on the build host.
int ToInt(const char *text)
{
    const long long v = std::strtoll(text, nullptr, 10);
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

constexpr std::string_view kSataShareRoot = "/volumeSATA/satashare";

// The root path, cut to the record's field as snprintf cuts.
__attribute__((format(printf, 2, 3))) void SetRoot(VARN_VOLUME_ROOT_INFO *pInfo, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(pInfo->szRootPath, sizeof pInfo->szRootPath, fmt, ap);
    va_end(ap);
}

}  // namespace

extern "C" int VARNVolumePathParse(const char *szPath, VARN_VOLUME_PATH_INFO *pInfo)
{
    if (!szPath || !pInfo) {
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const std::string_view path(szPath);
    for (const Prefix &prefix : kPrefixes) {
        if (!path.starts_with(prefix.text))
            continue;
        const std::string_view rest = path.substr(prefix.text.size());
        if (prefix.digitsOnly) {
            for (const char c : rest) {
                if (c == '/')
                    break;
                if (c < '0' || c > '9') {
                    VARN_LOG_DEBUG("NOT supported volume path: %s", szPath);
                    return 0;
                }
            }
        }
        pInfo->nNumber = ToInt(szPath + prefix.text.size());
        pInfo->nType = prefix.type;
        return 1;
    }
    VARN_LOG_DEBUG("NOT supported volume path: %s", szPath);
    return 0;
}

extern "C" int VARNVolumeRootPathParse(const char *szPath, VARN_VOLUME_ROOT_INFO *pInfo)
{
    if (!szPath || !pInfo) {
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int n = 0;
    int a = 0;
    int b = 0;
    // One path component; the width keeps a longer component inside the
    // buffer (it is then cut, and the root path is cut far sooner anyway).
    char component[4096];

    if (std::sscanf(szPath, "/volume%d.snap_%d/%*s", &n, &a) == 2) {
        SetRoot(pInfo, "%s%d.snap_%d", "/volume", n, a);
        pInfo->nType = VARN_VOL_TYPE_VOLUME;
        return 0;
    }
    if (std::sscanf(szPath, "/volume%d/%*s", &n) == 1) {
        SetRoot(pInfo, "%s%d", "/volume", n);
        pInfo->nType = VARN_VOL_TYPE_VOLUME;
        return 0;
    }
    if (std::sscanf(szPath, "/volumeGluster%d/%*s", &n) == 1) {
        SetRoot(pInfo, "%s%d", "/volumeGluster", n);
        pInfo->nType = VARN_VOL_TYPE_GLUSTER;
        return 0;
    }
    if (std::sscanf(szPath, "/volumeX%d/%*s", &n) == 1) {
        SetRoot(pInfo, "%s%d", "/volumeX", n);
        pInfo->nType = VARN_VOL_TYPE_VOLUMEX;
        return 0;
    }
    if (std::sscanf(szPath, "/volumeUSB%d/usbshare%d-%d/%*s", &n, &a, &b) == 3) {
        SetRoot(pInfo, "%s%d/%s%d-%d", "/volumeUSB", n, "usbshare", a, b);
        pInfo->nType = VARN_VOL_TYPE_USB;
        return 0;
    }
    if (std::sscanf(szPath, "/volumeUSB%d/%4095[^/]*/%*s", &n, component) == 2 &&
        std::strncmp(component, "usbshare", 8) == 0) {
        SetRoot(pInfo, "%s%d/%s", "/volumeUSB", n, component);
        pInfo->nType = VARN_VOL_TYPE_USB;
        return 0;
    }
    if (std::sscanf(szPath, "/volumeSATA%d/satashare%d-%d/%*s", &n, &a, &b) == 3) {
        SetRoot(pInfo, "%s%d/%s%d-%d", "/volumeSATA", n, "satashare", a, b);
        pInfo->nType = VARN_VOL_TYPE_SATA;
        return 0;
    }
    if (std::sscanf(szPath, "/volumeSATA%d/%4095[^/]*/%*s", &n, component) == 2 &&
        std::strcmp(component, "satashare") == 0) {
        SetRoot(pInfo, "%s%d/%s", "/volumeSATA", n, "satashare");
        pInfo->nType = VARN_VOL_TYPE_SATA;
        return 0;
    }
    const bool sataShare = std::string_view(szPath).starts_with(kSataShareRoot);
    if (std::sscanf(szPath, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2 && sataShare) {
        SetRoot(pInfo, "%s/%s%d-%d", "/volumeSATA", "satashare", a, b);
        pInfo->nType = VARN_VOL_TYPE_SATA;
        return 0;
    }
    if (sataShare) {
        SetRoot(pInfo, "%s/%s", "/volumeSATA", "satashare");
        pInfo->nType = VARN_VOL_TYPE_SATA;
        return 0;
    }
    return -1;
}
