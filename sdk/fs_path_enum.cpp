// The mount directories of the kernel's mount table, optionally only those
// under a path prefix and mounted read-write or read-only.
#include <cstdio>
#include <cstring>
#include <string_view>

#include <mntent.h>

#include "varnsdk_internal.h"
#include "vlibc_cxx.h"

namespace {

constexpr char kSrc[] = "fs_path_enum";
constexpr char kMountTable[] = "/proc/mounts";
constexpr int kMountLineSize = 4096;

bool Keeps(const VARN_FS_PATH_FILTER *filter, const struct mntent &entry)
{
    if (!filter)
        return true;
    if (filter->szPrefix && filter->szPrefix[0] != '\0' &&
        std::strncmp(entry.mnt_dir, filter->szPrefix, std::strlen(filter->szPrefix)) != 0)
        return false;
    if (filter->nFlags == 0)
        return true;
    const std::string_view opts(entry.mnt_opts ? entry.mnt_opts : "");
    return (opts.starts_with("ro") && (filter->nFlags & VARN_FS_PATH_RO)) ||
           (opts.starts_with("rw") && (filter->nFlags & VARN_FS_PATH_RW));
}

}  // namespace

extern "C" int VARNFSPathEnum(const VARN_FS_PATH_FILTER *pFilter, VLIBC_LIST **ppList)
{
    if (!ppList || !*ppList) {
        VARN_LOG_DEBUG("bad parameter");
        return -1;
    }
    vlibc::UniqueMountTable table(setmntent(kMountTable, "r"));
    if (!table) {
        VARN_LOG_DEBUG("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    struct mntent entry {};
    char line[kMountLineSize];
    while (getmntent_r(table.get(), &entry, line, sizeof line)) {
        if (std::strcmp(entry.mnt_type, "aufs") == 0 || !Keeps(pFilter, entry))
            continue;
        // A failed append leaves the list as it was; the others still count.
        VLIBCListAdd(ppList, entry.mnt_dir);
    }
    return 0;
}
