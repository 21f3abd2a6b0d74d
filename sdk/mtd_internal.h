// Helpers shared by the SDK's MTD source files; not public.
#ifndef VARNSDK_MTD_INTERNAL_H
#define VARNSDK_MTD_INTERNAL_H

#include <cerrno>

#include <mtd/mtd-user.h>
#include <syslog.h>
#include <unistd.h>

#include <utility>

#include "varnsdk.h"

// "%s(%d): " prefix: the MTD functions name themselves, not their file.
#define VARN_MTD_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace varnsdk {

// An MTD device opened for one call; closed on every way out.
class MtdFd {
public:
    explicit MtdFd(int fd) : fd_(fd) {}
    MtdFd(const MtdFd &) = delete;
    MtdFd &operator=(const MtdFd &) = delete;
    ~MtdFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace varnsdk

#endif
