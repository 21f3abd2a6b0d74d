// Bytes that the file system holding a path still offers to unprivileged
// users.
#include <cstdint>

#include <sys/vfs.h>

#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "fs_get_fs_avail_size";
}

extern "C" uint64_t VARNFSGetFSAvailSize(const char *szPath)
{
    if (!szPath) {
        syslog(LOG_ERR, "%s(%d)bad parameter", kSrc, __LINE__);
        return 0;
    }
    struct statfs st {};
    if (statfs(szPath, &st) != 0)
        return 0;
    return static_cast<uint64_t>(static_cast<int64_t>(st.f_bsize)) * static_cast<uint64_t>(st.f_bavail);
}
