// Writes one key=value line into a key=value file.
//
// A missing file is created with the one line. An existing file is copied
// line by line into a temporary file beside it, with the key's line
// replaced, and the copy is renamed over the original: readers see the old
// file or the new one, never a half-written mixture.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc_cxx.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "file_set_key_value";
constexpr char kDefaultFormat[] = "%s=%s\n";
constexpr char kTempSuffix[] = ".XXXXXX";
constexpr size_t kTempPathMax = 4095;  // characters, without the NUL
// A file that vanishes and reappears under our hands is retried once.
constexpr int kOpenAttempts = 2;

using vlibc::LineBuffer;
using vlibc::TempFileGuard;
using vlibc::UniqueFd;
using vlibc::UniqueFile;

bool LineHoldsKey(const char *line, const char *key)
{
    vlibc::UniqueMalloc<char> copy(strdup(line));
    return copy && VLIBCFileLineKeyMatch(copy.get(), key) == 1;
}

// The text that stands for the key in the replacing line: what the old line
// has before its first "=", so that its indentation and spacing stay. A line
// with nothing before its "=", or without "=", gets the key as asked for.
std::string KeyTextOf(const char *line, const char *key)
{
    const char *eq = std::strchr(line, '=');
    if (!eq || eq == line)
        return key;
    return std::string(line, static_cast<size_t>(eq - line));
}

bool WriteFormatted(FILE *fp, const char *fmt, const char *key, const char *value)
{
    return std::fprintf(fp, fmt, key, value) >= 0;
}

// Result of the direct creation; `kRaced` when the file appeared meanwhile.
enum class CreateResult { kDone, kFailed, kRaced };

CreateResult CreateWithLine(const char *path, const char *key, const char *value, const char *fmt)
{
    // O_EXCL: only a file that does not exist is created here; one that
    // appeared since the read attempt goes through the rewrite instead of
    // being truncated.
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        if (errno == EEXIST)
            return CreateResult::kRaced;
        VLIBC_SET_ERROR(VLIBC_ERR_OPEN);
        return CreateResult::kFailed;
    }
    UniqueFile fp(fdopen(fd.get(), "w"));
    if (!fp) {
        VLIBC_SET_ERROR(VLIBC_ERR_OPEN);
        return CreateResult::kFailed;
    }
    fd.release();
    if (!WriteFormatted(fp.get(), fmt, key, value) || std::fflush(fp.get()) != 0 ||
        fsync(fileno(fp.get())) != 0) {
        VLIBC_SET_ERROR(VLIBC_ERR_WRITE);
        return CreateResult::kFailed;
    }
    if (std::fclose(fp.release()) != 0) {
        VLIBC_SET_ERROR(VLIBC_ERR_WRITE);
        return CreateResult::kFailed;
    }
    return CreateResult::kDone;
}

int RewriteWithLine(UniqueFd inFd, const char *path, const char *key, const char *value,
                    const char *fmt)
{
    struct stat st {};
    if (fstat(inFd.get(), &st) != 0) {
        VLIBC_SET_ERROR(VLIBC_ERR_STAT);
        return -1;
    }
    // A directory cannot be rewritten; nor can a device or a pipe, which the
    // rename would replace by a plain file.
    if (!S_ISREG(st.st_mode)) {
        VLIBC_SET_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    // The descriptor was opened non-blocking so that a pipe could not hang
    // the open; a regular file reads the same either way.
    UniqueFile in(fdopen(inFd.get(), "r"));
    if (!in) {
        VLIBC_SET_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    inFd.release();

    char tempPath[kTempPathMax + 1];
    const size_t pathLen = std::strlen(path);
    if (pathLen + sizeof kTempSuffix - 1 > kTempPathMax) {
        VLIBC_SET_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    std::snprintf(tempPath, sizeof tempPath, "%s%s", path, kTempSuffix);
    // In the file's own directory, so that the rename stays on one file
    // system; mkostemp creates it exclusively with mode 0600.
    UniqueFd outFd(mkostemp(tempPath, O_CLOEXEC));
    if (outFd.get() < 0) {
        VLIBC_SET_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    TempFileGuard guard(tempPath);
    UniqueFile out(fdopen(outFd.get(), "w"));
    if (!out) {
        VLIBC_SET_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    outFd.release();

    bool keyWritten = false;
    bool lastLineOpen = false;  // the last line read is not empty and lacks "\n"
    LineBuffer line;
    ssize_t n;
    while ((n = getline(&line.data, &line.cap, in.get())) >= 0) {
        lastLineOpen = n > 0 && line.data[n - 1] != '\n';
        if (LineHoldsKey(line.data, key)) {
            // The first line of the key is replaced, later ones are dropped.
            if (!keyWritten) {
                if (!WriteFormatted(out.get(), fmt, KeyTextOf(line.data, key).c_str(), value)) {
                    VLIBC_SET_ERROR(VLIBC_ERR_WRITE);
                    return -1;
                }
                keyWritten = true;
            }
            continue;
        }
        if (std::fwrite(line.data, 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) {
            VLIBC_SET_ERROR(VLIBC_ERR_WRITE);
            return -1;
        }
    }
    // A copy that stopped before the end of the file must not replace it.
    if (std::ferror(in.get())) {
        VLIBC_SET_ERROR(VLIBC_ERR_WRITE);
        return -1;
    }
    if (!keyWritten) {
        if ((lastLineOpen && std::fputc('\n', out.get()) == EOF) ||
            !WriteFormatted(out.get(), fmt, key, value)) {
            VLIBC_SET_ERROR(VLIBC_ERR_WRITE);
            return -1;
        }
    }

    // Owner and group first: changing them clears the set-ID bits that the
    // mode then restores.
    const int outNo = fileno(out.get());
    if (std::fflush(out.get()) != 0 || fsync(outNo) != 0 || fchown(outNo, st.st_uid, st.st_gid) != 0 ||
        fchmod(outNo, st.st_mode & 07777) != 0) {
        VLIBC_SET_ERROR(VLIBC_ERR_WRITE);
        return -1;
    }
    if (std::fclose(out.release()) != 0) {
        VLIBC_SET_ERROR(VLIBC_ERR_WRITE);
        return -1;
    }
    if (std::rename(tempPath, path) != 0) {
        VLIBC_SET_ERROR(VLIBC_ERR_RENAME);
        return -1;
    }
    guard.Commit();
    return 1;
}

}  // namespace

extern "C" int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *fmt)
{
    if (!path || !key || !value) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!fmt)
        fmt = kDefaultFormat;

    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        UniqueFd in(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (in.get() >= 0)
            return RewriteWithLine(std::move(in), path, key, value, fmt);
        // Only a file that does not exist is created directly. Any other
        // failure to read it (no permission, a path that is not a
        // directory, ...) leaves the file alone: it may hold other lines.
        if (errno != ENOENT) {
            VLIBC_SET_ERROR(VLIBC_ERR_OPEN);
            return -1;
        }
        switch (CreateWithLine(path, key, value, fmt)) {
        case CreateResult::kDone:
            return 1;
        case CreateResult::kFailed:
            return -1;
        case CreateResult::kRaced:
            break;
        }
    }
    // Still neither readable nor creatable: a link that points nowhere, or
    // a file that keeps being removed and recreated.
    VLIBC_SET_ERROR(VLIBC_ERR_OPEN);
    return -1;
}
