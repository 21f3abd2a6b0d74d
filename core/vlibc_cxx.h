// C++ helpers that the core library, the SDK and the updater share inside:
// owners of descriptors, streams, pipes, mount tables, directories, malloc'ed
// blocks, getline buffers and temporary files, the one shell quoter and the
// bounded formatter. Not part of the public C API.
#ifndef VLIBC_CXX_H
#define VLIBC_CXX_H

#include <dirent.h>
#include <mntent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vlibc.h"

namespace vlibc {

// An owned file descriptor, closed exactly once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE *fp) const { std::fclose(fp); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// A command's stream from popen, closed with pclose. A caller that wants
// the command's status closes it itself: pclose(pipe.release()).
struct PipeCloser {
    void operator()(FILE *fp) const { ::pclose(fp); }
};
using UniquePipe = std::unique_ptr<FILE, PipeCloser>;

// A program's stream from VLIBCProcPopen, closed with VLIBCProcPclose; as
// above, VLIBCProcPclose(pipe.release()) where the status counts.
struct ProcPipeCloser {
    void operator()(FILE *fp) const { VLIBCProcPclose(fp); }
};
using UniqueProcPipe = std::unique_ptr<FILE, ProcPipeCloser>;

// A mount table opened with setmntent, closed with endmntent.
struct MountTableCloser {
    void operator()(FILE *fp) const { ::endmntent(fp); }
};
using UniqueMountTable = std::unique_ptr<FILE, MountTableCloser>;

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

// getline's buffer, which getline may move while it grows: give it
// &line.data and &line.cap.
struct LineBuffer {
    LineBuffer() = default;
    ~LineBuffer() { std::free(data); }
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;

    char *data = nullptr;
    size_t cap = 0;
};

// A temporary file (a copy beside the file it is to replace, a backup, a
// scratch copy), removed on every way out but one that committed it (renamed
// it into place).
class TempFileGuard {
public:
    explicit TempFileGuard(const char *path) : path_(path) {}
    ~TempFileGuard()
    {
        if (!committed_)
            ::unlink(path_);
    }
    TempFileGuard(const TempFileGuard &) = delete;
    TempFileGuard &operator=(const TempFileGuard &) = delete;
    void Commit() { committed_ = true; }

private:
    const char *path_;
    bool committed_ = false;
};

// An owned string list (VLIBCListAlloc ... VLIBCListFree). The functions
// that fill a list may move its block: give them addr().
class UniqueList {
public:
    explicit UniqueList(int size) : list_(VLIBCListAlloc(size)) {}
    ~UniqueList() { VLIBCListFree(list_); }
    UniqueList(const UniqueList &) = delete;
    UniqueList &operator=(const UniqueList &) = delete;

    VLIBC_LIST *get() const { return list_; }
    VLIBC_LIST *operator->() const { return list_; }
    VLIBC_LIST **addr() { return &list_; }
    explicit operator bool() const { return list_ != nullptr; }

private:
    VLIBC_LIST *list_;
};

// The text as one word of a shell command line: in double quotes, with the
// double quote, dollar, backquote and backslash escaped, so that a name from
// a package or a device stays one word and cannot start a command of its own.
inline std::string ShellQuoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '$' || c == '`' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// snprintf into a fixed buffer; false when the text did not fit (a command
// line or path cut short would name something else, so callers refuse it).
template <size_t N, class... Args>
bool FormatInto(char (&buf)[N], const char *fmt, Args... args)
{
    const int n = std::snprintf(buf, N, fmt, args...);
    return n >= 0 && static_cast<size_t>(n) < N;
}

// The source file of the last-error record, for a "%s" of its
// "[0x%04X %s:%d]": empty while no error has been recorded (never a null
// pointer, which "%s" must not be given).
inline const char *LastErrorFile()
{
    const char *file = VLIBCErrorGetFile();
    return file ? file : "";
}

}  // namespace vlibc

#endif
