// What is mounted on given directories: device, sizes, status, type and
// inode counts, from the kernel's mount table and statfs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <mntent.h>
#include <sys/vfs.h>

#include "varnsdk_internal.h"
#include "vlibc_cxx.h"

namespace {

constexpr char kSrc[] = "fs_info_get";
constexpr char kMountTable[] = "/proc/mounts";
constexpr int kMountLineSize = 4096;

int StatusOf(const char *options)
{
    const std::string_view opts(options ? options : "");
    if (opts.starts_with("ro") || opts.find("corrupt") != std::string_view::npos)
        return FS_STATUS_RO;
    return FS_STATUS_RW;
}

struct Magic {
    uint32_t magic;
    int type;
};

// tmpfs counts with ext2/ext3, and every FUSE file system with NTFS (the
// usual way NTFS is mounted), as the rest of the system expects.
constexpr Magic kMagics[] = {
    {0x4D44, FS_TYPE_FAT},          {0xEF53, FS_TYPE_EXT3},     {0x01021994, FS_TYPE_EXT3},
    {0x9123683E, FS_TYPE_BTRFS},    {0x2FC12FC1, FS_TYPE_ZFS},  {0x5346544E, FS_TYPE_NTFS},
    {0x65735546, FS_TYPE_NTFS},     {0xFF534D42, FS_TYPE_CIFS}, {0x482B, FS_TYPE_HFSPLUS},
    {0x9660, FS_TYPE_ISO9660},      {0x15013346, FS_TYPE_UDF},  {0x24051905, FS_TYPE_UBIFS},
    {0x61756673, FS_TYPE_AUFS},     {0x6969, FS_TYPE_NFS},      {0x2011BAB0, FS_TYPE_EXFAT},
};

// The type code: the mount table's type name first, then the magic number;
// -1 for a magic number outside the table.
int TypeOf(const char *typeName, uint32_t magic)
{
    const std::string_view name(typeName ? typeName : "");
    if (name == "ext4")
        return FS_TYPE_EXT4;
    if (name == "fuse.glusterfs")
        return FS_TYPE_GLUSTERFS;
    for (const Magic &m : kMagics) {
        if (m.magic == magic)
            return m.type;
    }
    return -1;
}

void ReleaseAll(FS_INFO **slots, int count)
{
    for (int i = 0; i < count; ++i)
        FSInfoFree(slots[i]);
    std::free(slots);
}

}  // namespace

extern "C" void FSInfoFree(FS_INFO *pFSInfo)
{
    std::free(pFSInfo);
}

extern "C" int FSInfoGetAll(VLIBC_LIST *pList, FS_INFO ***prgpFSInfo)
{
    if (!pList || !prgpFSInfo) {
        VARN_LOG("null input found in FSInfoGetAll()");
        if (prgpFSInfo)
            *prgpFSInfo = nullptr;
        return -1;
    }
    vlibc::UniqueMountTable table(setmntent(kMountTable, "r"));
    if (!table) {
        VARN_LOG("Failed to open /proc/mounts, errno=%m");
        *prgpFSInfo = nullptr;
        return -1;
    }

    const int nSlots = pList->nItem > 0 ? pList->nItem : 0;
    // At least one slot, so that an empty list still gets a real array.
    auto **slots = static_cast<FS_INFO **>(std::calloc(nSlots > 0 ? nSlots : 1, sizeof(FS_INFO *)));
    if (!slots) {
        VARN_LOG("Failed to calloc for FS_INFO pointer array");
        VARN_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        *prgpFSInfo = nullptr;
        return -1;
    }

    int lastMatch = 0;
    struct mntent entry {};
    char line[kMountLineSize];
    while (getmntent_r(table.get(), &entry, line, sizeof line)) {
        if (std::strcmp(entry.mnt_type, "aufs") == 0)
            continue;

        // Lists in mount-table order find each line at the first try.
        int slot = -1;
        for (int tried = 0; tried < nSlots; ++tried) {
            const int i = (lastMatch + tried) % nSlots;
            const char *name = VLIBCListGet(pList, i);
            if (name && std::strcmp(name, entry.mnt_dir) == 0) {
                slot = i;
                break;
            }
        }
        if (slot < 0)
            continue;
        lastMatch = slot;

        // A later line for the same directory (a mount over a mount) decides.
        FSInfoFree(slots[slot]);
        slots[slot] = nullptr;

        auto *info = static_cast<FS_INFO *>(std::calloc(1, sizeof(FS_INFO)));
        if (!info) {
            VARN_LOG("Failed to calloc for %s", VLIBCListGet(pList, slot));
            VARN_SET_ERROR(VLIBC_ERR_NO_MEMORY);
            ReleaseAll(slots, nSlots);
            *prgpFSInfo = nullptr;
            return -1;
        }
        slots[slot] = info;
        std::snprintf(info->szMountPath, sizeof info->szMountPath, "%s", VLIBCListGet(pList, slot));
        std::snprintf(info->szDevice, sizeof info->szDevice, "%s", entry.mnt_fsname);
        info->nStatus = StatusOf(entry.mnt_opts);

        struct statfs st {};
        if (statfs(info->szMountPath, &st) != 0) {
            VARN_LOG("Failed to statfs %s", info->szMountPath);
            FSInfoFree(info);
            slots[slot] = nullptr;
            continue;
        }
        const auto blockSize = static_cast<int64_t>(st.f_bsize);
        info->ullAvail = static_cast<uint64_t>(blockSize) * static_cast<uint64_t>(st.f_bavail);
        info->ullTotal = static_cast<uint64_t>(blockSize) * static_cast<uint64_t>(st.f_blocks);
        info->ullFreeInodes = static_cast<uint64_t>(st.f_ffree);
        info->ullTotalInodes = static_cast<uint64_t>(st.f_files);

        const int type = TypeOf(entry.mnt_type, static_cast<uint32_t>(st.f_type));
        if (type < 0) {
            FSInfoFree(info);
            slots[slot] = nullptr;
            continue;
        }
        info->nFSType = type;
    }

    int count = 0;
    for (int i = 0; i < nSlots; ++i)
        count += slots[i] ? 1 : 0;
    *prgpFSInfo = slots;
    return count;
}

extern "C" int FSInfoGet(const char *szPath, FS_INFO **ppFSInfo)
{
    if (!szPath || !ppFSInfo) {
        VARN_LOG("bad parameter");
        return -1;
    }
    vlibc::UniqueList list(1024);
    if (list)
        VLIBCListAdd(list.addr(), szPath);

    FS_INFO **slots = nullptr;
    const int ret = FSInfoGetAll(list.get(), &slots);
    if (slots)
        *ppFSInfo = slots[0];  // a list whose add failed still has slot 0, empty
    else
        VARN_LOG("FSInfoGetAll(): rgpFSInfo is NULL");

    std::free(slots);
    return ret;
}
