// Creating a directory with every missing directory above it, component by
// component, with an owner and an exact mode for the ones it creates.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "varnsdk_internal.h"
#include "vlibc_cxx.h"

namespace {

constexpr char kSrc[] = "fs_mkdir_p";

// Puts the process's umask back on every way out.
class UmaskGuard {
public:
    explicit UmaskGuard(bool clear) : active_(clear), old_(clear ? umask(0) : 0) {}
    ~UmaskGuard()
    {
        if (active_)
            umask(old_);
    }
    UmaskGuard(const UmaskGuard &) = delete;
    UmaskGuard &operator=(const UmaskGuard &) = delete;

private:
    bool active_;
    mode_t old_;
};

bool IsDir(const char *path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int VARNFSMkdirP(const char *szPath, char **ppFailPos, int blReplace, uid_t uid, gid_t gid, int mode)
{
    if (!szPath) {
        VARN_LOG_BAD_ARG("((void *)0) != szPath");
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!*szPath) {
        VARN_LOG_BAD_ARG("0 != *szPath");
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The walk cuts its own copy at each component.
    vlibc::UniqueMalloc<char> copy(strdup(szPath));
    if (!copy) {
        VARN_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        return -1;
    }
    char *const path = copy.get();
    const std::size_t len = std::strlen(path);

    const bool exactMode = mode != -1;
    const mode_t dirMode = exactMode ? static_cast<mode_t>(mode) : 0777;
    const UmaskGuard umaskGuard(exactMode);

    const bool chownMade = !(uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1));
    if (chownMade) {
        if (uid == static_cast<uid_t>(-1))
            uid = geteuid();
        if (gid == static_cast<gid_t>(-1))
            gid = getegid();
    }

    std::size_t pos = path[0] == '/' ? 1 : 0;
    for (;;) {
        std::size_t end = pos;
        while (end < len && path[end] != '/')
            ++end;
        const bool last = end == len || end + 1 == len;
        const char saved = path[end];
        path[end] = '\0';
        if (ppFailPos)
            *ppFailPos = const_cast<char *>(szPath) + end;

        struct stat st {};
        bool make = true;
        if (stat(path, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                make = false;
            } else if (blReplace) {
                unlink(path);
            } else if (last) {
                errno = EEXIST;
                VARN_SET_ERROR(VLIBC_ERR_NOT_DIR);
                return -1;
            } else {
                errno = ENOTDIR;
                VARN_SET_ERROR(VLIBC_ERR_NOT_DIR_MIDDLE);
                return -1;
            }
        }
        if (make) {
            if (mkdir(path, dirMode) == 0) {
                // The owner is a wish, not a condition of success.
                if (chownMade)
                    (void)!chown(path, uid, gid);
            } else {
                // Made meanwhile by someone else: as good as ours.
                if (!(errno == EEXIST && IsDir(path))) {
                    const int err = errno;
                    VARN_SET_ERROR(VLIBC_ERR_MKDIR);
                    errno = err;
                    return -1;
                }
            }
        }
        path[end] = saved;
        if (last)
            break;
        pos = end + 1;
    }
    return 0;
}
