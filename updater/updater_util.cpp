// The version records that every package check compares: the installed
// system's, read under a root directory, and the package's, read from the
// VERSION file of a directory.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater_util";

// A key counts as read only when the reader found a value that fits: a
// missing key (0) and a value too long for the buffer (-1) are both "not
// read".
bool ReadKey(const char *path, const char *key, char *buf, int size)
{
    // Cleared first, so the buffer starts empty and terminated whatever the reader leaves in it;
    // the caller gets a usable string only when the reader's count is above zero.
    std::memset(buf, 0, static_cast<size_t>(size));
    return VLIBCFileGetKeyValue(path, key, buf, size, 0) > 0;
}

// Bounded copy that always terminates, cutting to the field's width.
template <size_t N>
void CopyField(char (&dst)[N], const char *src)
{
    // The "%s" format copies src as text, so a '%' in a value is not treated as a directive.
    // Anything past N-1 characters is cut: osName[9] keeps at most 8.
    std::snprintf(dst, N, "%s", src);
}

int32_t ToInt(const char *text)
{
    // Base 10, stopping at the first non-digit: "12rc" gives 12, and text with no leading digits
    // gives 0.
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

// Example: major 7, minor 2 gives 702. Minor 123 gives 723, and minor -5 gives 695.
int32_t VersionOf(int32_t major, int32_t minor)
{
    // C's remainder truncates toward zero and keeps the sign of minor.
    return major * 100 + minor % 100;
}

// Since minor is reduced modulo 100, version > 99 comes down to major being at least 1. Major 0
// with minor 99 gives 99 and fails; major 1 with minor 0 gives 100 and passes. Build text with no
// digits reads as 0 and fails too.
bool IsValid(int32_t build, int32_t version)
{
    return build != 0 && version > 99;
}

}  // namespace

// Reads the conf and version files under szRoot. On a read or validity failure it sets *pErr and
// returns -1. With a null argument it returns -1 without touching *pErr.
extern "C" int UPDTGetSystemVersionInfo(const char *szRoot, UPDT_SYSTEM_INFO *pInfo, int *pErr)
{
    if (!szRoot || !pInfo || !pErr) {
        UPDT_LOG("bad parameters");
        return -1;
    }

    char confPath[128];
    char versionPath[128];
    std::snprintf(confPath, sizeof confPath, "%s/%s", szRoot, UPDT_SYS_CONF_FILE);
    std::snprintf(versionPath, sizeof versionPath, "%s/%s", szRoot, UPDT_SYS_VERSION_FILE);

    // Each buffer is its field width plus one. A longer value makes ReadKey fail, so a five-digit
    // majorversion is reported as UPDT_ERR_SYS_VERSION.
    char unique[129];
    char osName[9];
    char major[5];
    char minor[5];
    char phase[17];
    char product[33] = {};
    char build[9];

    // A missing unique has its own code, UPDT_ERR_SYS_UNIQUE, apart from the version errors.
    if (!ReadKey(confPath, "unique", unique, sizeof unique)) {
        UPDT_LOG("fail to read company in %s", confPath);
        *pErr = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }
    // os_name is optional: when it is missing or too long, the default is used, cut to 8
    // characters.
    if (!ReadKey(confPath, "os_name", osName, sizeof osName))
        CopyField(osName, UPDT_DEFAULT_OS_NAME);
    if (!ReadKey(versionPath, "majorversion", major, sizeof major)) {
        UPDT_LOG("fail to read major version in %s", versionPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (!ReadKey(versionPath, "minorversion", minor, sizeof minor)) {
        UPDT_LOG("fail to read minor version in %s", versionPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (!ReadKey(versionPath, "buildphase", phase, sizeof phase)) {
        UPDT_LOG("fail to read buildphase in %s", versionPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    // Optional: a missing key leaves it empty silently, a bad one is logged.
    if (VLIBCFileGetKeyValue(versionPath, "productversion", product, sizeof product, 0) < 0) {
        UPDT_LOG("fail to read porduct version in %s", versionPath);
        // A value that did not fit leaves the product version empty instead of partly filled.
        product[0] = '\0';
    }
    if (!ReadKey(versionPath, "buildnumber", build, sizeof build)) {
        UPDT_LOG("fail to read buildnumber in %s", versionPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }

    // pInfo is written only after every required key was read. When the validity check below
    // fails, pInfo stays filled even though -1 is returned.
    pInfo->nMajor = ToInt(major);
    pInfo->nMinor = ToInt(minor);
    pInfo->nVersion = VersionOf(pInfo->nMajor, pInfo->nMinor);
    pInfo->nBuildNumber = ToInt(build);
    pInfo->nBuildPhase = ToInt(phase);
    CopyField(pInfo->szProductVersion, product);
    CopyField(pInfo->szUnique, unique);
    CopyField(pInfo->szOSName, osName);

    if (!IsValid(pInfo->nBuildNumber, pInfo->nVersion)) {
        UPDT_LOG("bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, build, major,
                 minor);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}

// Reads the package's VERSION file in szDir. It has the same error contract as
// UPDTGetSystemVersionInfo, with the UPDT_ERR_PATCH_* codes.
extern "C" int UPDTGetPatchVersionInfo(const char *szDir, UPDT_PATCH_VERSION *pVer, int *pErr)
{
    if (!szDir || !pVer || !pErr) {
        UPDT_LOG("bad parameters");
        return -1;
    }

    char path[512];
    std::snprintf(path, sizeof path, "%s/%s", szDir, UPDT_PATCH_VERSION_NAME);

    struct stat st {};
    // stat follows symbolic links. The file must be a regular file, non-empty, and have its
    // owner-read bit set before any key is read.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || !(st.st_mode & S_IRUSR)) {
        UPDT_LOG("the file [%s]", path);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    char unique[129];
    char major[5];
    char minor[5];
    char phase[17];
    char product[33] = {};
    char build[9];
    char extract[128];
    char packageExtract[128];
    char indexdbExtract[128];
    char hdpackExtract[128];

    if (!ReadKey(path, "unique", unique, sizeof unique)) {
        *pErr = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }
    // Each entry pairs a key with its buffer and the line logged when it is missing. The loops
    // stop at the first entry that fails.
    struct Required {
        const char *key;
        char *buf;
        int size;
        const char *what;
    };
    const Required first[] = {
        {"majorversion", major, sizeof major, "Fail to read new major version"},
        {"minorversion", minor, sizeof minor, "Fail to read new minor version"},
        {"buildphase", phase, sizeof phase, "Fail to read new build phase"},
    };
    for (const auto &r : first) {
        if (!ReadKey(path, r.key, r.buf, r.size)) {
            UPDT_LOG("%s", r.what);
            *pErr = UPDT_ERR_PATCH_VERSION;
            return -1;
        }
    }
    // productversion is optional: a missing key leaves it empty. Only a value that the reader
    // rejects is logged.
    if (VLIBCFileGetKeyValue(path, "productversion", product, sizeof product, 0) < 0) {
        UPDT_LOG("Fail to read new product version");
        product[0] = '\0';
    }
    const Required rest[] = {
        {"buildnumber", build, sizeof build, "Fail to read new build number"},
        {"extractsize", extract, sizeof extract, "Fail to get patch size"},
        {"packageextractsize", packageExtract, sizeof packageExtract, "Fail to get package size"},
        {"indexdbextractsize", indexdbExtract, sizeof indexdbExtract, "Fail to get indexdb size"},
        {"varnhdpackimgextractsize", hdpackExtract, sizeof hdpackExtract,
         "Fail to get varnhdpack size"},
    };
    for (const auto &r : rest) {
        if (!ReadKey(path, r.key, r.buf, r.size)) {
            UPDT_LOG("%s", r.what);
            *pErr = UPDT_ERR_PATCH_VERSION;
            return -1;
        }
    }

    CopyField(pVer->szUnique, unique);
    CopyField(pVer->szProductVersion, product);
    pVer->nMajor = ToInt(major);
    pVer->nMinor = ToInt(minor);
    pVer->nBuildPhase = ToInt(phase);
    pVer->nBuildNumber = ToInt(build);
    pVer->nVersion = VersionOf(pVer->nMajor, pVer->nMinor);
    // Base 10. Text with no leading digits gives 0, and the sizes themselves are not checked; only
    // the build number and version are.
    pVer->llExtractSize = std::strtoll(extract, nullptr, 10);
    pVer->llPackageExtractSize = std::strtoll(packageExtract, nullptr, 10);
    pVer->llIndexdbExtractSize = std::strtoll(indexdbExtract, nullptr, 10);
    pVer->llVarnhdpackImgExtractSize = std::strtoll(hdpackExtract, nullptr, 10);

    // Example: majorversion 0, minorversion 5 and buildnumber 42 give version 5, which fails, so
    // *pErr is set to UPDT_ERR_PATCH_VERSION.
    if (!IsValid(pVer->nBuildNumber, pVer->nVersion)) {
        UPDT_LOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build, major, minor);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}
