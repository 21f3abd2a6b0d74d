// The pre-check for the user interface (-p): may the update go ahead, and
// what should the user be told first? A softer variant of the analysis: too
// old an installed system blocks; installed packages the new version drops
// and a lack of volume space only inform. The texts come with the package,
// in the chosen language; the verdict and the HTML reason go to
// /tmp/customized_reason, the only file this changes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include <unistd.h>

#include "package_policy.h"
#include "updater_internal.h"
#include "vlibc_cxx.h"

namespace {

constexpr char kSrc[] = "updater_util";
constexpr char kFullVolumeTag[] = "CheckPackageSizeFullVolume";

constexpr char kKeyCanContinue[] = "can_continue";
constexpr char kKeyReason[] = "reason";

// Sizes of the texts, with their NUL.
constexpr size_t kStringsPathSize = 1024;
constexpr size_t kTextSize = 512;     // one text of the package
constexpr size_t kNameSize = 128;     // system name and intermediate version
constexpr size_t kItemSize = 1024;    // one list item
constexpr size_t kJoinedSize = 2048;  // the items of one table, joined
constexpr size_t kReasonSize = 4096;  // the package part, and the reason

// The package directory: the program path up to its last "/", or "." when
// it has none.
std::string PackageDir(std::string_view argv0)
{
    const size_t slash = argv0.rfind('/');
    return slash == std::string_view::npos ? std::string(".") : std::string(argv0.substr(0, slash));
}

// A copy of gszArgv0, made as the check's first step: when not even that
// can be had, the check cannot be made.
bool Argv0Copy(vlibc::UniqueMalloc<char> *copy)
{
    copy->reset(strdup(gszArgv0));
    if (!*copy) {
        UPDT_LOG("Failed to strdup, err=%m");
        return false;
    }
    return true;
}

void LogMissingKey()
{
    UPDT_LOG("Failed to find key [0x%04X %s:%d]", VLIBCErrorGetCode(), vlibc::LastErrorFile(),
             VLIBCErrorGetLine());
}

// One text of the package; a missing key (or one too long to be read) is
// logged and stands as an empty text.
std::string ReadText(const char *stringsPath, const char *key)
{
    char value[kTextSize] = {};
    if (VLIBCFileGetKeyValue(stringsPath, key, value, sizeof value, 0) <= 0) {
        LogMissingKey();
        return {};
    }
    return value;
}

// The text with `name` in place of its first "%s", cut to the reason's
// size. The text is the package's: it is never used as a format, so any
// other "%" in it stays as it is.
std::string WithName(const std::string &text, const std::string &name)
{
    std::string out = text;
    const size_t at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, name);
    if (out.size() > kReasonSize - 1)
        out.resize(kReasonSize - 1);
    return out;
}

void SetKey(const char *key, const char *value, bool logFailure)
{
    if (VLIBCFileSetKeyValue(UPDT_REASON_FILE, key, value, nullptr) < 0 && logFailure)
        UPDT_LOG("Failed to set key value [0x%04X %s:%d]", VLIBCErrorGetCode(), vlibc::LastErrorFile(),
                 VLIBCErrorGetLine());
}

// Too old an installed system blocks the update. The reason is the
// package's not_enough_version text with the name of the version to go to
// first; without that text the user is still told, in the words of the
// version policy, and the verdict stays "no" either way.
int BlockTooOld(const char *stringsPath, const UPDT_SYSTEM_INFO &sys)
{
    UPDT_LOG("orgKXOVersion=%d", sys.nVersion);
    const std::string text = ReadText(stringsPath, "not_enough_version");

    char name[kNameSize];
    std::snprintf(name, sizeof name, "%s %s", sys.szOSName, UPDTIntermediateVersion(sys.nVersion));
    std::string reason = WithName(text, name);
    if (reason.empty())
        reason = WithName(UPDT_UPGRADE_FIRST_FORMAT, name);

    SetKey(kKeyCanContinue, "no", false);
    SetKey(kKeyReason, reason.c_str(), true);
    UPDT_LOG("Version not enough");
    return UPDT_PRECHECK_INFORM;
}

// Appends one item per enabled package of the table.
template <size_t N>
void ProbePackages(const UPDT_PACKAGE_ROW (&rows)[N], vlibc::UniqueList &list)
{
    UPDTForEachEnabledPackage(std::begin(rows), std::end(rows), true, [&list](const UPDT_PACKAGE_ROW &row) {
        char item[kItemSize];
        std::snprintf(item, sizeof item, UPDT_PKG_ITEM_FORMAT, row.szShown);
        if (VLIBCListAdd(list.addr(), item) < 0)
            UPDT_LOG("Failed to append %s to list", item);
    });
}

// The items of a list joined without a separator; a join that does not fit
// keeps the items that did.
std::string Joined(const VLIBC_LIST *list, const char *failure)
{
    char joined[kJoinedSize] = {};
    if (VLIBCListDump2Str(list, "", joined, sizeof joined) < 0)
        UPDT_LOG("%s", failure);
    return joined;
}

// The part of the reason on installed packages; empty when none is found.
std::string PackagePart(const char *stringsPath, const VLIBC_LIST *incompatible, const VLIBC_LIST *never)
{
    if (incompatible->nItem == 0 && never->nItem == 0)
        return {};
    const std::string incompatibleDesc = ReadText(stringsPath, "incompatible_desc");
    const std::string neverDesc = ReadText(stringsPath, "never_support_desc");
    const std::string incompatibleItems = Joined(incompatible, "Failed to dump incompatible list to string");
    const std::string neverItems = Joined(never, "Failed to dump never_support list to string");

    char part[kReasonSize];
    if (incompatible->nItem > 0 && never->nItem > 0)
        std::snprintf(part, sizeof part, "%s%s<br>%s%s<br>", incompatibleDesc.c_str(), incompatibleItems.c_str(),
                      neverDesc.c_str(), neverItems.c_str());
    else if (incompatible->nItem > 0)
        std::snprintf(part, sizeof part, "%s%s<br>", incompatibleDesc.c_str(), incompatibleItems.c_str());
    else
        std::snprintf(part, sizeof part, "%s%s<br>", neverDesc.c_str(), neverItems.c_str());
    return part;
}

int CheckNewerSystem(const char *stringsPath)
{
    vlibc::UniqueList incompatible(512);
    vlibc::UniqueList never(512);
    if (!incompatible || !never) {
        UPDT_LOG("Failed to allocate list");
        UPDT_LOG("soft check failed");
        return UPDT_PRECHECK_INFORM;
    }
    ProbePackages(UPDT_INCOMPATIBLE_PKG_TABLE, incompatible);
    ProbePackages(UPDT_NEVER_SUPPORT_PKG_TABLE, never);

    const std::string packagePart = PackagePart(stringsPath, incompatible.get(), never.get());

    vlibc::UniqueMalloc<char> argv0;
    if (!Argv0Copy(&argv0)) {
        UPDT_LOG("soft check failed");
        return UPDT_PRECHECK_INFORM;
    }
    UPDT_PATCH_VERSION patch{};
    int err = 0;
    if (UPDTGetPatchVersionInfo(PackageDir(argv0.get()).c_str(), &patch, &err) != 0) {
        UPDT_LOG("Failed to get patch info, errorNum = %d", err);
        UPDT_LOG("soft check failed");
        return UPDT_PRECHECK_INFORM;
    }

    const bool full = !CheckPackageSizeFullVolume(patch.llPackageExtractSize);
    const std::string fullDesc = full ? ReadText(stringsPath, "full_volume_desc") : std::string();

    char reason[kReasonSize] = "";
    if (!packagePart.empty() || full) {
        const std::string confirm = ReadText(stringsPath, "confirm_continue");
        std::snprintf(reason, sizeof reason, "%s%s<br>%s", packagePart.c_str(), fullDesc.c_str(),
                      confirm.c_str());
    }
    SetKey(kKeyCanContinue, "yes", true);
    SetKey(kKeyReason, reason, true);

    if (reason[0] == '\0')
        return 0;
    UPDT_LOG("Inform user or block update flow");
    return UPDT_PRECHECK_INFORM;
}

}  // namespace

extern "C" int CheckPackageSizeFullVolume(int64_t llPackageExtractSize)
{
    const uint64_t needKib = static_cast<uint64_t>(llPackageExtractSize) * 2u;
    return UPDTVolumeHasRoom(needKib, kSrc, kFullVolumeTag, false) ? 1 : 0;
}

extern "C" int UPDTPreCheck(void)
{
    vlibc::UniqueMalloc<char> argv0;
    if (!Argv0Copy(&argv0))
        return UPDT_PRECHECK_INFORM;

    char stringsPath[kStringsPathSize];
    std::snprintf(stringsPath, sizeof stringsPath, UPDT_STRINGS_FILE, PackageDir(argv0.get()).c_str(),
                  gszLanguage);
    if (unlink(UPDT_REASON_FILE) != 0 && errno != ENOENT)
        UPDT_LOG("Failed to remove %s, err=%m", UPDT_REASON_FILE);

    if (!VLIBCFileIsRegular(stringsPath)) {
        UPDT_LOG("Failed to get strings! %s[0x%04X %s:%d]", stringsPath, VLIBCErrorGetCode(),
                 vlibc::LastErrorFile(), VLIBCErrorGetLine());
        return UPDT_PRECHECK_INFORM;
    }

    UPDT_SYSTEM_INFO sys{};
    int err = 0;
    if (UPDTGetSystemVersionInfo("/", &sys, &err) != 0) {
        UPDT_LOG("Failed to get system info, errorNum = %d", err);
        UPDT_LOG("Failed to parse version to update");
        return UPDT_PRECHECK_INFORM;
    }
    if (sys.nBuildNumber < UPDT_BUILD_MIN_DIRECT)
        return BlockTooOld(stringsPath, sys);
    return CheckNewerSystem(stringsPath);
}
