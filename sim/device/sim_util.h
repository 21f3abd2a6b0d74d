// Small helpers shared by the simulator's source files; not public.
#ifndef SIM_DEVICE_SIM_UTIL_H
#define SIM_DEVICE_SIM_UTIL_H

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device.h"
#include "unique_fd.h"

namespace sim::detail {

// Owns one file descriptor (the kernel server's, which the device links).
using UniqueFd = simkernel::UniqueFd;

// Throws sim::Error "what: strerror(errno)".
[[noreturn]] void ThrowErrno(const std::string &what);
[[noreturn]] void ThrowErrno(const std::string &what, int err);

// Whole-buffer I/O that repeats after EINTR and short transfers.
bool WriteAll(int fd, std::string_view data);
bool ReadAll(int fd, std::string *out);  // until end of file
// Copies what is left of src_fd into dst_fd. On failure errno is set and
// *read_failed tells whether reading the source or writing failed. `stop`,
// when given, is asked between pieces: true ends the copy (false, EINTR).
bool CopyAll(int src_fd, int dst_fd, bool *read_failed, bool (*stop)() = nullptr);

std::string ReadHostFile(const std::string &path);  // throws

// "/proc/<pid>/fd/<fd>": an open file of this process by a name that every
// process of the host can open, the device's init included (a host file or
// pipe to copy into a device, the kernel server's unnamed files).
std::string FdPath(int fd);

// Splits "/a/b/c" into its non-empty components; throws on a path that is
// not absolute or that holds "..".
std::vector<std::string> DevicePathParts(std::string_view path);

// openat2(dirfd, path, flags, mode, RESOLVE_IN_ROOT): the path resolves as
// it would for a process chrooted at dirfd. Returns -1 with errno.
int OpenInRoot(int root_fd, std::string_view path, int flags, mode_t mode = 0);

// Creates the directory and its parents inside the root (mkdir -p).
void MakeDirsInRoot(int root_fd, std::string_view path, mode_t mode);

// Opens the parent directory of `path` inside the root (creating it and its
// parents 0755 when `create` is set) and gives the last component.
UniqueFd OpenParentInRoot(int root_fd, std::string_view path, std::string *name,
                          bool create);

// Writes a whole file inside the root (parents created 0755), mode exact.
void WriteFileInRoot(int root_fd, std::string_view path, std::string_view content,
                     mode_t mode);
// Copies from an open descriptor into a new file inside the root.
void CopyFdToRoot(int root_fd, int src_fd, std::string_view path, mode_t mode);
// Creates a symlink inside the root, replacing a file or link there.
void SymlinkInRoot(int root_fd, std::string_view path, std::string_view target);

// One message with descriptors attached (SCM_RIGHTS) over a Unix socket;
// at most kMaxPassedFds go with one message.
inline constexpr size_t kMaxPassedFds = 3;
// Sends `data` with `fds`: the result of sendmsg (MSG_NOSIGNAL), or -1 with
// EINVAL for too many. Allocates nothing, so a forked child may call it.
ssize_t SendWithFds(int sock, std::string_view data, std::span<const int> fds);
// Receives one message into `buf` (recvmsg with `flags` and
// MSG_CMSG_CLOEXEC) and appends the descriptors that came with it to *fds.
ssize_t ReceiveWithFds(int sock, std::span<char> buf, int flags, std::vector<UniqueFd> *fds);

// Closes every descriptor from 3 up except those listed.
void CloseAllExcept(std::vector<int> keep);

// The hooks set with SetFunctionHooks.
const FunctionHooks &CurrentFunctionHooks();
// What the check set with SetInterruptCheck says now (false without one).
bool Interrupted();

// Edits key=value text: sets KEY="VALUE" (replacing the first line of the
// key and dropping later ones, or appending), or removes the key.
std::string EditKeyValue(std::string_view text, std::string_view key,
                         const std::optional<std::string> &value);

}  // namespace sim::detail

#endif
