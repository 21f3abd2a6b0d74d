// Block copy of an image file onto a device and the block comparison that
// reads it back. Both count their bytes into the write's progress.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "flash_internal.h"
#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";

// Opens the file; a descriptor of 0 counts as a failed open too (the
// standard input was closed, so the device would be taken for it).
bool OpenLogged(const char *fn, vlibc::UniqueFd &fd, const char *path, int flags)
{
    fd.reset(open(path, flags | O_CLOEXEC));
    if (fd.get() > 0)
        return true;
    const int err = fd.get() < 0 ? errno : 0;
    UPDT_LOG_SRC_FN(fn, "open [%s] error: (%d) %s.", path, err, std::strerror(err));
    return false;
}

using Buffer = vlibc::UniqueMalloc<char>;

bool Alloc(const char *fn, Buffer &buf, int nBlock)
{
    buf.reset(static_cast<char *>(std::malloc(static_cast<size_t>(nBlock))));
    if (buf)
        return true;
    const int err = errno;
    UPDT_LOG_SRC_FN(fn, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(nBlock), err, std::strerror(err));
    return false;
}

// Up to len bytes, repeating short reads until the end of the file.
ssize_t ReadFull(int fd, char *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        const ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Fewer bytes than the data length that the FIS directory is about to
// record means the partition does not hold the image: the attempt fails.
int CheckLength(const char *fn, const char *src, long long done, long long expected)
{
    if (done == expected)
        return 0;
    const int err = errno;
    UPDT_LOG_SRC_FN(fn, "read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", src, done, expected, err,
                    std::strerror(err));
    return done < expected ? -1 : 0;
}

}  // namespace

extern "C" int UPDTCopyFile(const char *szSrc, const char *szDst, int64_t llSize, int nBlock)
{
    constexpr char fn[] = "UPDTCopyFile";
    if (szSrc == nullptr || szDst == nullptr || llSize <= 0 || nBlock <= 0)
        return -1;
    vlibc::UniqueFd src;
    vlibc::UniqueFd dst;
    if (!OpenLogged(fn, src, szSrc, O_RDONLY) || !OpenLogged(fn, dst, szDst, O_WRONLY))
        return -1;
    Buffer buf;
    if (!Alloc(fn, buf, nBlock))
        return -1;
    long long done = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = ReadFull(src.get(), buf.get(), static_cast<size_t>(nBlock));
        if (n < 0) {
            const int err = errno;
            UPDT_LOG_SRC_FN(fn, "read file [%s] error: (%d) %s.", szSrc, err, std::strerror(err));
            return -1;
        }
        if (n == 0)
            break;
        // One write per block: a device that takes less has no room for it.
        const ssize_t w = write(dst.get(), buf.get(), static_cast<size_t>(n));
        if (w != n) {
            const int err = w < 0 ? errno : 0;
            UPDT_LOG_SRC_FN(fn, "write file [%s] error: (%d) %s.", szDst, err, std::strerror(err));
            return -1;
        }
        done += w;
        gullDoneWork += static_cast<uint64_t>(w);
    }
    return CheckLength(fn, szSrc, done, llSize);
}

extern "C" int UPDTVerifyFile(const char *szSrc, const char *szDst, int64_t llSize, int nBlock)
{
    constexpr char fn[] = "UPDTVerifyFile";
    if (szSrc == nullptr || szDst == nullptr || llSize <= 0 || nBlock <= 0)
        return -1;
    vlibc::UniqueFd src;
    vlibc::UniqueFd dst;
    if (!OpenLogged(fn, src, szSrc, O_RDONLY) || !OpenLogged(fn, dst, szDst, O_RDONLY))
        return -1;
    Buffer a;
    Buffer b;
    if (!Alloc(fn, a, nBlock) || !Alloc(fn, b, nBlock))
        return -1;
    long long done = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = ReadFull(src.get(), a.get(), static_cast<size_t>(nBlock));
        if (n < 0) {
            const int err = errno;
            UPDT_LOG_SRC_FN(fn, "read file [%s] error: (%d) %s.", szSrc, err, std::strerror(err));
            return -1;
        }
        if (n == 0)
            break;
        const ssize_t m = ReadFull(dst.get(), b.get(), static_cast<size_t>(n));
        if (m != n) {
            const int err = m < 0 ? errno : 0;
            UPDT_LOG_SRC_FN(fn, "read file [%s] error: (%d) %s.", szDst, err, std::strerror(err));
            return -1;
        }
        if (std::memcmp(a.get(), b.get(), static_cast<size_t>(n)) != 0) {
            UPDT_LOG_SRC_FN(fn, "compare file [%s] vs [%s] error at offset 0x%lld", szSrc, szDst, done);
            return -1;
        }
        done += n;
        gullDoneWork += static_cast<uint64_t>(n);
    }
    return CheckLength(fn, szSrc, done, llSize);
}
