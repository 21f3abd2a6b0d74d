// The retry scheme shared by the read, write and fgets wrappers; not public.
#ifndef VLIBC_PROC_RETRY_H
#define VLIBC_PROC_RETRY_H

#include <cerrno>

namespace vlibc {

// Puts errno back on every way out: the wrappers report failure through
// their result alone and leave errno as the caller had it.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int saved_;
};

// Makes the call at most three times, again only after an interruption
// (EINTR); a short transfer is a result, not a reason to call again.
template <typename Call, typename Failed>
auto RetryInterrupted(Call call, Failed failed)
{
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        errno = 0;
        auto result = call();
        if (!failed(result) || errno != EINTR || attempt >= kAttempts)
            return result;
    }
}

}  // namespace vlibc

#endif
