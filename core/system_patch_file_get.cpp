// The patch files of an update directory: its regular files other than the
// package's standard ones, listed into the caller's 64-byte slots.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string_view>

#include "vlibc_cxx.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "lib/system/system_patch_file_get";
constexpr std::size_t kSlot = 64;

bool IsExcluded(std::string_view name)
{
    for (const auto &excluded : VLIBC_PATCH_EXCLUDE)
        if (name == excluded)
            return true;
    return false;
}

// Some file systems leave the type unfilled; ask the inode then, without
// following a link, so that only a real regular file counts.
bool IsRegularEntry(DIR *dir, const struct dirent &entry)
{
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_REG;
    struct stat st {};
    return fstatat(dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

extern "C" const char VLIBC_PATCH_EXCLUDE[VLIBC_PATCH_EXCLUDE_COUNT][64] = {
    "hda1.tgz", "indexdb.txz", "varnhdpack_img.txz", "checksum.varn", "RedBoot.msys",
};

extern "C" int VLIBCSystemPatchFileGet(const char *dir, char rgszPathInfo[][64], int size, int *count)
{
    if (!dir || !rgszPathInfo || !count || size <= 0) {
        VLIBC_LOG("parameter cannot be NULL");
        return -1;
    }
    vlibc::UniqueDir d(opendir(dir));
    if (!d) {
        VLIBC_LOG("failed to open %s directory", dir);
        return -5;
    }
    *count = 0;
    const std::size_t slots = static_cast<std::size_t>(size) / kSlot;
    while (const struct dirent *entry = readdir(d.get())) {
        const std::string_view name(entry->d_name);
        if (!IsRegularEntry(d.get(), *entry) || IsExcluded(name))
            continue;
        // A name cut to its slot would name another file (or none): the
        // caller copies by these names, so leave such a file out and say so.
        if (name.size() >= kSlot) {
            VLIBC_LOG("name too long for rgszPathInfo[][]: %s", entry->d_name);
            continue;
        }
        if (static_cast<std::size_t>(*count) >= slots) {
            VLIBC_LOG("not enough space for rgszPathInfo[][]");
            return -7;
        }
        std::memcpy(rgszPathInfo[*count], name.data(), name.size() + 1);
        ++*count;
    }
    return 0;
}
