// What the version policy (check_version) and the pre-check (pre_check)
// both know about installed systems the new version cannot take as they
// are: the intermediate version a too-old system must go to first, and the
// installed packages the new version drops. One definition, so that the
// pre-check tells the user what the update itself will decide.
#ifndef UPDATER_PACKAGE_POLICY_H
#define UPDATER_PACKAGE_POLICY_H

#include "vlibc_cxx.h"

// The text for the user with the name of that version in place of "%s".
#define UPDT_UPGRADE_FIRST_FORMAT "Please upgrade to %s first."

// The version an installed system below UPDT_BUILD_MIN_DIRECT must first be
// brought to, by its nVersion.
constexpr const char *UPDTIntermediateVersion(int nVersion)
{
    if (nVersion <= 200)
        return "2.1";
    if (nVersion <= 402)
        return "4.3";
    if (nVersion <= 499)
        return "5.0";
    return "5.2-5565";
}

// An installed package: its directory under /var/packages and the name the
// user knows.
struct UPDT_PACKAGE_ROW {
    const char *szDir;
    const char *szShown;
    // A second directory of the same package: MinimServer was once spelt
    // "MinumServer", and a marker there is still that package to the
    // pre-check.
    const char *szAlias = nullptr;
};

// Packages whose versions the new system cannot run.
inline constexpr UPDT_PACKAGE_ROW UPDT_INCOMPATIBLE_PKG_TABLE[] = {
    {"Symform", "Symform"},
    {"IDrive", "iDrive"},
    {"xCloud", "xCloud"},
    {"WonderBox", "WonderBox"},
    {"elephantdrive", "ElephantDrive"},
    {"XunleiYuanCheng", "Xunlei"},
    {"Zarafa", "Zarafa"},
    {"bittorrentsync", "BitTorrentSync"},
    {"CloudFleet", "CloudFleet"},
    {"MinimServer", "MinimServer", "MinumServer"},
};

// Packages the new system never supports. The pre-check lists them in this
// order; the version policy names them last to first.
inline constexpr UPDT_PACKAGE_ROW UPDT_NEVER_SUPPORT_PKG_TABLE[] = {
    {"Asterisk", "Asterisk"},
    {"LoadBalancer", "LoadBalancer"},
};

// Installed and enabled: its marker is a regular file.
inline bool UPDTPackageEnabled(const char *szDir)
{
    char marker[1024];
    return szDir && vlibc::FormatInto(marker, "/var/packages/%s/enabled", szDir) && VLIBCFileIsRegular(marker);
}

// Calls fn(row) for each enabled package of [first, last), in that order;
// with blAlias a marker under the row's second directory counts too.
template <class It, class Fn>
void UPDTForEachEnabledPackage(It first, It last, bool blAlias, Fn fn)
{
    for (; first != last; ++first) {
        if (UPDTPackageEnabled(first->szDir) || (blAlias && UPDTPackageEnabled(first->szAlias)))
            fn(*first);
    }
}

#endif
