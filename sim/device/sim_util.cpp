// Small helpers shared by the simulator's source files.
#include "sim_util.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim::detail {

// Both overloads throw sim::Error; taking err explicitly lets a caller report a code saved before
// later calls could overwrite errno.
void ThrowErrno(const std::string &what, int err)
{
    throw Error(what + ": " + std::strerror(err));
}

void ThrowErrno(const std::string &what)
{
    // Reads errno at the moment of the call, so nothing that may change errno can run between the
    // failing call and this one.
    ThrowErrno(what, errno);
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        // A short write is normal on pipes and sockets; the loop sends the rest from where the
        // kernel stopped.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Any error other than EINTR returns false with errno set, and part of the data may
            // already be written.
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool ReadAll(int fd, std::string *out)
{
    // 64 KiB of stack per call; data is appended to *out, so text already there is kept.
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A read of zero bytes is end of file and the only success exit; on error the bytes read
        // so far stay in *out.
        if (n == 0)
            return true;
        out->append(buf, static_cast<size_t>(n));
    }
}

bool CopyAll(int src_fd, int dst_fd, bool *read_failed, bool (*stop)())
{
    char buf[1 << 16];
    for (;;) {
        // The stop callback is polled before each read, so a copy ends within one 64 KiB piece of
        // being asked to.
        if (stop && stop()) {
            *read_failed = false;
            errno = EINTR;
            return false;
        }
        const ssize_t n = ::read(src_fd, buf, sizeof buf);
        // An interrupted read is retried without touching *read_failed.
        if (n < 0 && errno == EINTR)
            continue;
        *read_failed = n < 0;
        // Zero bytes means end of source and success; a negative count returns false with
        // *read_failed true and errno from read.
        if (n <= 0)
            return n == 0;
        // A write failure returns false with *read_failed still false from this round's read, so
        // the caller blames the destination.
        if (!WriteAll(dst_fd, std::string_view(buf, static_cast<size_t>(n))))
            return false;
    }
}

std::string ReadHostFile(const std::string &path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        ThrowErrno("cannot open " + path);
    std::string data;
    if (!ReadAll(fd.get(), &data))
        ThrowErrno("cannot read " + path);
    return data;
}

std::string FdPath(int fd)
{
    // Uses the numeric pid rather than /proc/self, so the name means this process's descriptor
    // when another process opens it.
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

std::vector<std::string> DevicePathParts(std::string_view path)
{
    if (path.empty() || path.front() != '/')
        throw Error("device path must be absolute: \"" + std::string(path) + "\"");
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        // Example: "//a/./b/" gives ["a", "b"]; empty pieces from doubled or trailing slashes and
        // "." are dropped, and "/" alone gives an empty list.
        const size_t j = path.find('/', i);
        const std::string_view part = path.substr(i, j == std::string_view::npos ? j : j - i);
        // Any ".." throws instead of being resolved, so joining the parts can never climb above
        // the root.
        if (part == "..")
            throw Error("device path must not hold \"..\": \"" + std::string(path) + "\"");
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        if (j == std::string_view::npos)
            break;
        i = j + 1;
    }
    return parts;
}

int OpenInRoot(int root_fd, std::string_view path, int flags, mode_t mode)
{
    std::string rel(path);
    // The path is made relative to root_fd; an empty result, as from "/", becomes ".", the root
    // itself.
    while (!rel.empty() && rel.front() == '/')
        rel.erase(0, 1);
    if (rel.empty())
        rel = ".";
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // The kernel rejects a nonzero mode unless O_CREAT or O_TMPFILE is set, so the mode is passed
    // only then.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // RESOLVE_IN_ROOT treats root_fd as / for absolute symlinks and ".."; RESOLVE_NO_MAGICLINKS
    // refuses /proc-style links that could jump elsewhere.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a ".." (as in the device's /var/run -> ../run) met a rename or
    // mount anywhere on the machine during the lookup, and the kernel cannot
    // vouch that it stayed inside; other devices mount all the time, so
    // asking again is the answer.
    for (int again = 0;;) {
        const long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
        // Returns on success, on any error other than EINTR or EAGAIN, and after more than 1000
        // EAGAINs; EINTR retries do not count toward that limit.
        if (fd >= 0 || (errno != EINTR && (errno != EAGAIN || ++again > 1000)))
            return static_cast<int>(fd);
        // Yielding gives the mount or rename that caused EAGAIN a chance to finish before the next
        // try.
        if (errno == EAGAIN)
            ::sched_yield();
    }
}

void MakeDirsInRoot(int root_fd, std::string_view path, mode_t mode)
{
    std::string sofar;
    for (const std::string &part : DevicePathParts(path)) {
        // Example: for "/a/b" the first round probes "/a" with parent "/", the second probes
        // "/a/b" with parent "/a".
        const std::string parent = sofar.empty() ? "/" : sofar;
        sofar += "/" + part;
        // An existing directory is left as it is, mode included; only newly made ones get the
        // mode.
        UniqueFd probe(OpenInRoot(root_fd, sofar, O_PATH | O_DIRECTORY));
        if (probe)
            continue;
        // Anything but ENOENT, such as a regular file in the way (ENOTDIR), throws.
        if (errno != ENOENT)
            ThrowErrno("cannot open directory " + sofar);
        UniqueFd dir(OpenInRoot(root_fd, parent, O_PATH | O_DIRECTORY));
        if (!dir)
            ThrowErrno("cannot open directory " + parent);
        // EEXIST is tolerated because another process may create the same directory between the
        // probe and mkdirat.
        if (::mkdirat(dir.get(), part.c_str(), mode) != 0 && errno != EEXIST)
            ThrowErrno("cannot create directory " + sofar);
        // mkdir obeys the umask; the caller asked for this mode exactly.
        UniqueFd made(OpenInRoot(root_fd, sofar, O_RDONLY | O_DIRECTORY));
        if (made)
            ::fchmod(made.get(), mode);
    }
}

UniqueFd OpenParentInRoot(int root_fd, std::string_view path, std::string *name,
                          bool create)
{
    // Example: "/a/b/c" gives name "c" and parent "/a/b"; "/c" gives parent "/"; "/" has no last
    // component and throws.
    std::vector<std::string> parts = DevicePathParts(path);
    if (parts.empty())
        throw Error("not a file path: \"" + std::string(path) + "\"");
    *name = parts.back();
    parts.pop_back();
    std::string parent;
    for (const std::string &p : parts)
        parent += "/" + p;
    if (parent.empty())
        parent = "/";
    if (create)
        MakeDirsInRoot(root_fd, parent, 0755);
    // An O_PATH descriptor is enough for the *at calls that follow and needs no read permission on
    // the directory.
    UniqueFd dir(OpenInRoot(root_fd, parent, O_PATH | O_DIRECTORY));
    if (!dir)
        ThrowErrno("cannot open directory " + parent);
    return dir;
}

void WriteFileInRoot(int root_fd, std::string_view path, std::string_view content, mode_t mode)
{
    std::string name;
    UniqueFd dir = OpenParentInRoot(root_fd, path, &name, true);
    // Opened by name relative to the in-root parent, so only the last component is resolved here;
    // O_NOFOLLOW makes a symlink there fail instead of writing through it.
    UniqueFd fd(::openat(dir.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
        ThrowErrno("cannot create " + std::string(path));
    if (!WriteAll(fd.get(), content))
        ThrowErrno("cannot write " + std::string(path));
    // The open mode is cut by the umask and ignored for an existing file, so fchmod sets it
    // exactly.
    if (::fchmod(fd.get(), mode) != 0)
        ThrowErrno("cannot set the mode of " + std::string(path));
}

void CopyFdToRoot(int root_fd, int src_fd, std::string_view path, mode_t mode)
{
    std::string name;
    UniqueFd dir = OpenParentInRoot(root_fd, path, &name, true);
    UniqueFd fd(::openat(dir.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
        ThrowErrno("cannot create " + std::string(path));
    bool read_failed = false;
    // read_failed decides whether the message blames the source or the new file.
    if (!CopyAll(src_fd, fd.get(), &read_failed))
        ThrowErrno((read_failed ? "cannot read the source of " : "cannot write ") + std::string(path));
    if (::fchmod(fd.get(), mode) != 0)
        ThrowErrno("cannot set the mode of " + std::string(path));
}

void SymlinkInRoot(int root_fd, std::string_view path, std::string_view target)
{
    std::string name;
    UniqueFd dir = OpenParentInRoot(root_fd, path, &name, true);
    const std::string t(target);
    if (::symlinkat(t.c_str(), dir.get(), name.c_str()) == 0)
        return;
    // On EEXIST the entry is unlinked as a non-directory and the symlink made once more; a
    // directory there, or a second failure, throws.
    if (errno == EEXIST && ::unlinkat(dir.get(), name.c_str(), 0) == 0 &&
        ::symlinkat(t.c_str(), dir.get(), name.c_str()) == 0)
        return;
    ThrowErrno("cannot create the symlink " + std::string(path));
}

ssize_t SendWithFds(int sock, std::string_view data, std::span<const int> fds)
{
    if (fds.size() > kMaxPassedFds) {
        errno = EINVAL;
        return -1;
    }
    iovec iov{const_cast<char *>(data.data()), data.size()};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(kMaxPassedFds * sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (!fds.empty()) {
        mh.msg_control = cbuf;
        // The length covers only the descriptors actually sent, e.g. two ints rather than three.
        mh.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE return instead of a SIGPIPE.
    return ::sendmsg(sock, &mh, MSG_NOSIGNAL);
}

ssize_t ReceiveWithFds(int sock, std::span<char> buf, int flags, std::vector<UniqueFd> *fds)
{
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(kMaxPassedFds * sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    // MSG_CMSG_CLOEXEC sets close-on-exec on received descriptors atomically, so none leak into a
    // program forked meanwhile.
    const ssize_t n = ::recvmsg(sock, &mh, flags | MSG_CMSG_CLOEXEC);
    if (n < 0)
        return n;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // The count comes from the header's length: a cmsg_len of CMSG_LEN(0) + 8 holds two
        // descriptors.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            // memcpy because CMSG_DATA need not be aligned for int; each descriptor goes to a
            // UniqueFd that will close it.
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds->emplace_back(fd);
        }
    }
    return n;
}

void CloseAllExcept(std::vector<int> keep)
{
    // keep is taken by value so sorting does not disturb the caller; descriptors 0 to 2 are never
    // closed.
    std::sort(keep.begin(), keep.end());
    unsigned next = 3;
    for (int fd : keep) {
        if (fd < 0 || static_cast<unsigned>(fd) < next)
            continue;
        if (static_cast<unsigned>(fd) > next)
            ::syscall(SYS_close_range, next, static_cast<unsigned>(fd) - 1, 0U);
        next = static_cast<unsigned>(fd) + 1;
    }
    ::syscall(SYS_close_range, next, ~0U, 0U);
}

std::string EditKeyValue(std::string_view text, std::string_view key,
                         const std::optional<std::string> &value)
{
    // A line belongs to KEY when the text before its first '=', trimmed of
    // blanks, is KEY (comments start with '#' or ';').
    auto line_key = [](std::string_view line) -> std::string_view {
        if (line.empty() || line.front() == '#' || line.front() == ';')
            return {};
        const size_t eq = line.find('=');
        // A line without '=' yields an empty key, as a comment line does.
        if (eq == std::string_view::npos)
            return {};
        std::string_view k = line.substr(0, eq);
        while (!k.empty() && (k.front() == ' ' || k.front() == '\t'))
            k.remove_prefix(1);
        while (!k.empty() && (k.back() == ' ' || k.back() == '\t'))
            k.remove_suffix(1);
        return k;
    };
    // With no value new_line is empty, so every line of the key is dropped and nothing is added.
    const std::string new_line =
        value ? std::string(key) + "=\"" + *value + "\"\n" : std::string();
    std::string out;
    bool done = false;
    size_t i = 0;
    // Example: lines a=1, b=2, a=3 with key a and value x give a="x" then b=2; the first a line is
    // replaced in place and the later one dropped.
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        const size_t end = j == std::string_view::npos ? text.size() : j + 1;
        std::string_view line = text.substr(i, end - i);
        std::string_view bare = line;
        if (!bare.empty() && bare.back() == '\n')
            bare.remove_suffix(1);
        if (line_key(bare) == key) {
            if (!done)
                out += new_line;
            done = true;
        } else {
            out.append(line);
            // A last line lacking its newline gets one, so the result ends in a newline unless it
            // is empty.
            if (line.back() != '\n')
                out += '\n';
        }
        i = end;
    }
    if (!done)
        out += new_line;
    return out;
}

}  // namespace sim::detail
