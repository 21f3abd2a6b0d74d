// The entries of a directory, by kind and optionally by name pattern,
// appended to a string list.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "vlibc_cxx.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "file_enum_dir";
}

extern "C" int VLIBCFileEnumDir(const char *dir, const char *pattern, VLIBC_LIST **list, int flags)
{
    if (flags < 0 || !list || !*list || !dir) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueDir d(opendir(dir));
    if (!d) {
        VLIBC_SET_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    if (!(flags & (VLIBC_ENUM_DIR | VLIBC_ENUM_REG)))
        flags |= VLIBC_ENUM_DIR | VLIBC_ENUM_REG;

    while (const struct dirent *entry = readdir(d.get())) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // A path cut short would stat another file: such an entry is one
        // that cannot be examined.
        char path[4096];
        if (!vlibc::FormatInto(path, "%s/%s", dir, name))
            continue;
        struct stat st {};
        if (stat(path, &st) != 0)
            continue;
        const bool kind = ((flags & VLIBC_ENUM_DIR) && S_ISDIR(st.st_mode)) ||
                          ((flags & VLIBC_ENUM_REG) && S_ISREG(st.st_mode));
        if (!kind || (pattern && VLIBCFileLineMatch(name, pattern, flags) != 1))
            continue;
        // A failed append leaves the list as it was; the others still count.
        VLIBCListAdd(list, name);
    }
    return (*list)->nItem;
}
