// The version policy of the analysis: major versions, the oldest build that
// may be updated directly, installed packages the new version drops, and
// growing build numbers; the small update's unique-identifier check; and
// the ordering of dotted version texts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include <strings.h>
#include <sys/stat.h>

#include "package_policy.h"
#include "updater_internal.h"
#include "vlibc_cxx.h"

namespace {

constexpr char kSrc[] = "updater";
constexpr int kLowestMajor = 2;

// The whole text for the user holds at most 1023 characters; what the
// header leaves is for the names.
constexpr size_t kMessageSize = 1024;
constexpr size_t kHeaderLength = sizeof(UPDT_UNSUPPORTED_PKG_HEADER) - 1;
static_assert(kHeaderLength == 176);
constexpr size_t kNamesSize = kMessageSize - kHeaderLength;  // 847 characters and the NUL

int WriteExtraMessage(const char *text)
{
    return VLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MSG_KEY_EXTRA, text, UPDT_MSG_LINE_FORMAT);
}

}  // namespace

extern "C" int UPDTCheckVersion(const UPDT_SYSTEM_INFO *pSys, const UPDT_PATCH_VERSION *pPatch,
                                int blNetworkInstall, int blOnDisk, int *pErr)
{
    if (!pSys || !pPatch || !pErr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    vlibc::UniqueList names(512);
    if (!names) {
        UPDT_LOG("Failed to allocate list");
        *pErr = UPDT_ERR_MAJOR_VERSION;
        return -1;
    }

    if (pSys->nMajor < kLowestMajor || pPatch->nMajor < kLowestMajor) {
        UPDT_LOG("orgMajorVersion=%d, patch version: %d", pSys->nMajor, pPatch->nMajor);
        *pErr = UPDT_ERR_MAJOR_VERSION;
        return -1;
    }

    if (!blNetworkInstall) {
        if (pSys->nBuildNumber < UPDT_BUILD_MIN_DIRECT) {
            UPDT_LOG("orgKXOVersion=%d", pSys->nVersion);
            char name[32];
            std::snprintf(name, sizeof name, "KXO %s", UPDTIntermediateVersion(pSys->nVersion));
            char text[64];
            std::snprintf(text, sizeof text, UPDT_UPGRADE_FIRST_FORMAT, name);
            if (WriteExtraMessage(text) < 0)
                UPDT_LOG("Failed to VLIBCFileSetKeyValue[0x%04X %s:%d]", VLIBCErrorGetCode(),
                         vlibc::LastErrorFile(), VLIBCErrorGetLine());
            *pErr = UPDT_ERR_VERSION_POLICY;
            return -1;
        }
        if (pSys->nBuildNumber <= UPDT_BUILD_MAX_PKG_CHECK) {
            // A failed append is logged and the probe goes on.
            auto append = [&names](const UPDT_PACKAGE_ROW &pkg) {
                if (VLIBCListAdd(names.addr(), pkg.szShown) < 0)
                    UPDT_LOG("Failed to append %s to list", pkg.szShown);
            };
            UPDTForEachEnabledPackage(std::begin(UPDT_INCOMPATIBLE_PKG_TABLE), std::end(UPDT_INCOMPATIBLE_PKG_TABLE),
                                      false, append);
            UPDTForEachEnabledPackage(std::rbegin(UPDT_NEVER_SUPPORT_PKG_TABLE),
                                      std::rend(UPDT_NEVER_SUPPORT_PKG_TABLE), false, append);
            if (names->nItem > 0) {
                char joined[kNamesSize];
                if (VLIBCListDump2Str(names.get(), "<br>", joined, sizeof joined) < 0)
                    UPDT_LOG("Failed to dump list to string");  // keeps what was joined
                char text[kMessageSize];
                std::snprintf(text, sizeof text, "%s%s", UPDT_UNSUPPORTED_PKG_HEADER, joined);
                WriteExtraMessage(text);
                *pErr = UPDT_ERR_VERSION_POLICY;
                return -1;
            }
        }
    }

    const bool allowEqual = blNetworkInstall || blOnDisk;
    const bool newer = allowEqual ? pPatch->nBuildNumber >= pSys->nBuildNumber
                                  : pPatch->nBuildNumber > pSys->nBuildNumber;
    UPDT_LOG("orgBuildNumber = %d, newBuildNumber=%d", pSys->nBuildNumber, pPatch->nBuildNumber);
    if (!newer) {
        *pErr = UPDT_ERR_BUILD_NOT_NEWER;
        return -1;
    }

    char history[1024];
    if (pSys->szProductVersion[0] != '\0')
        std::snprintf(history, sizeof history, "Upgrade from version %s.%d to version %s.%d",
                      pSys->szProductVersion, pSys->nBuildNumber, pPatch->szProductVersion,
                      pPatch->nBuildNumber);
    else
        std::snprintf(history, sizeof history, "Upgrade from version %d.%d.%d.%d to version %s.%d",
                      pSys->nMajor, pSys->nMinor, pSys->nBuildPhase, pSys->nBuildNumber,
                      pPatch->szProductVersion, pPatch->nBuildNumber);
    UPDTWriteUpdateLog(history);
    return 0;
}

namespace {

// One dot-separated field of a version text.
struct Field {
    std::string_view text;
    bool dotEnded = false;   // a "." ended it
    bool last = false;       // no "." ended it, or nothing follows that "."
};

Field NextField(std::string_view *rest)
{
    Field f;
    const size_t dot = rest->find('.');
    if (dot == std::string_view::npos) {
        f.text = *rest;
        *rest = rest->substr(rest->size());
        f.last = true;
        return f;
    }
    f.text = rest->substr(0, dot);
    f.dotEnded = true;
    *rest = rest->substr(dot + 1);
    f.last = rest->empty();
    return f;
}

// The leading decimal number; a field whose number is 0 counts as a word:
// pre-release words order below every release, any other word as 0.
long FieldValue(std::string_view text)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*s", static_cast<int>(text.size()), text.data());
    const long number = std::strtol(buf, nullptr, 10);
    if (number != 0)
        return number;
    if (strcasecmp(buf, "alpha") == 0)
        return -30;
    if (strcasecmp(buf, "beta") == 0)
        return -20;
    if (strcasecmp(buf, "rc") == 0)
        return -10;
    return 0;
}

}  // namespace

extern "C" int UPDTCompareVersionString(const char *a, const char *b)
{
    if (!a || !b)
        return 0;
    if (a[0] == '\0' && b[0] != '\0')
        return -1;
    if (b[0] == '\0' && a[0] != '\0')
        return 1;

    // Only the first 31 characters of each text take part.
    constexpr size_t kMaxLength = 31;
    std::string_view restA(a, strnlen(a, kMaxLength));
    std::string_view restB(b, strnlen(b, kMaxLength));
    for (;;) {
        const Field fa = NextField(&restA);
        const Field fb = NextField(&restB);
        const long va = FieldValue(fa.text);
        const long vb = FieldValue(fb.text);
        if (va > vb)
            return 1;
        if (va < vb)
            return -1;
        if (fa.last) {
            if (fb.last)
                return 0;
            // "6." against "6.2": the missing field counts as 0.
            if (!fa.dotEnded)
                return -1;
            continue;
        }
        if (!fb.dotEnded)
            return 1;
        // Both go on; a "." of b with nothing after it gives b an empty field.
    }
}

extern "C" int UPDTCheckSmallUpdateUnique(const char *szUpdaterDir)
{
    // Every failure shares one code: the package cannot be shown to be
    // built for this model.
    auto fail = [] {
        UPDT_LOG("fail to analyze smallupdate Unique");
        return static_cast<int>(UPDT_ERR_UNIQUE_MISMATCH);
    };
    UPDT_SYSTEM_INFO sys{};
    int err = 0;
    if (UPDTGetSystemVersionInfo("/", &sys, &err) != 0)
        return fail();
    if (!szUpdaterDir)
        return fail();

    char path[4096];
    if (std::snprintf(path, sizeof path, "%s/%s", szUpdaterDir, UPDT_PATCH_VERSION_NAME) >=
        static_cast<int>(sizeof path)) {
        // A cut path would name another file.
        UPDT_LOG("the file [%s] is not exist", path);
        return fail();
    }
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || !(st.st_mode & S_IRUSR)) {
        UPDT_LOG("the file [%s] is not exist", path);
        return fail();
    }
    char unique[129] = {};
    if (VLIBCFileGetKeyValue(path, "unique", unique, sizeof unique, 0) <= 0) {
        UPDT_LOG("Fail to Read Patch Unique");
        return fail();
    }
    if (strncasecmp(sys.szUnique, unique, 128) != 0) {
        UPDT_LOG("Org Unique = [%s], New Unique=[%s]", sys.szUnique, unique);
        return fail();
    }
    return 0;
}
