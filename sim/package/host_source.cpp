// A file a user names on the host for a tool to read (see host_source.h).
#include "host_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

constexpr unsigned long kPipefsMagic = 0x50495045;

}  // namespace

std::string FileKind(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISREG(mode))
        return "a file";
    if (S_ISFIFO(mode))
        return "a named pipe (FIFO)";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a device";
}

std::string OpenHostSource(const std::string &path, HostSource *out)
{
    // Non-blocking: opening a FIFO without a writer would wait forever.
    vlibc::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in)
        return std::strerror(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        return std::strerror(errno);
    const std::string give = "; give a file, or a pipe such as <(command)";
    HostSource src;
    if (S_ISREG(st.st_mode)) {
        src.mode = st.st_mode & 07777;
        src.size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISFIFO(st.st_mode)) {
        // A pipe of the shell (process substitution, a redirected standard
        // input) has its writer already. A named pipe may never get one.
        struct statfs fsst {};
        if (::fstatfs(in.get(), &fsst) != 0 || static_cast<unsigned long>(fsst.f_type) != kPipefsMagic)
            return "it is a named pipe (FIFO)" + give;
        src.pipe = true;
    } else {
        return "it is " + FileKind(st.st_mode) + give;
    }
    const int flags = ::fcntl(in.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::strerror(errno);
    src.fd = std::move(in);
    *out = std::move(src);
    return {};
}

}  // namespace sim
