// The progress, message and history files that the user interface reads.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "updater.h"
#include "vlibc_cxx.h"

namespace {

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;

// A file that cannot be opened for reading and writing is opened for
// writing alone, created when missing but never truncated: the text is
// written over the start of what is there, so a file that exists but cannot
// be read (or that another process created meanwhile) keeps the rest of its
// content. The files live in the shared /tmp: a symbolic link planted at
// the name is never followed, so the text cannot land in a file of the
// link's choosing.
int OpenForRewrite(const char *szPath)
{
    const int fd = open(szPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    return open(szPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool WriteAll(int fd, const char *text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int UPDTWriteFileLocked(const char *szPath, const char *szText, int blWait)
{
    if (!szPath || !szText)
        return -1;
    const vlibc::UniqueFd file(OpenForRewrite(szPath));
    if (!file)
        return -1;

    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        bool locked = false;
        if (blWait) {
            for (int i = 0; i < kLockRetries && !locked; ++i) {
                locked = flock(file.get(), LOCK_EX | LOCK_NB) == 0;
                if (!locked)
                    usleep(kLockRetrySleepUs);
            }
        }
        if (!locked)
            return -2;
    }

    // Written unbuffered while the lock is held: a reader taking the same
    // lock never sees half a line, and nothing is left to be written after
    // the lock is released.
    const int ret = WriteAll(file.get(), szText) ? 0 : -3;
    flock(file.get(), LOCK_UN);
    return ret;
}

extern "C" int UPDTSetProgress(char chStage, int nValue)
{
    if (nValue >= 100)
        nValue = 100;
    // The line is cut to 19 characters, as a 20-byte buffer holds; only
    // values no run writes (below -9999999) would lose their tail blanks.
    char line[32];
    std::snprintf(line, sizeof line, "%c:%d:      ", chStage, nValue);
    line[19] = '\0';
    return UPDTWriteFileLocked(UPDT_PROGRESS_FILE, line, 1);
}

extern "C" int UPDTSetMessage(const char *szKey, const char *szValue)
{
    char line[1024];
    std::snprintf(line, sizeof line, "%s=\"%s\"", szKey ? szKey : "", szValue ? szValue : "");
    return UPDTWriteFileLocked(UPDT_MESSAGE_FILE, line, 1);
}

extern "C" void UPDTWriteUpdateLog(const char *szMsg)
{
    if (!szMsg)
        return;
    char stamp[64] = {};
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local))
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line;
    line.reserve(std::strlen(stamp) + 1 + std::strlen(szMsg));
    line.append(stamp).append("\t").append(szMsg);
    VLIBCErrorLogSet(UPDT_HISTORY_FILE, line.c_str());
}
