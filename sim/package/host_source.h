// A file a user names on the host for a tool to read: devsim's --put,
// varnpkg's --put, --manutil and --uboot. A regular file, or a pipe the
// shell hands over (<(command), a redirected standard input), read to its
// end. A named pipe (FIFO), which may never get a writer, is refused like a
// directory or a device.
#ifndef SIM_PACKAGE_HOST_SOURCE_H
#define SIM_PACKAGE_HOST_SOURCE_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "vlibc_cxx.h"

namespace sim {

struct HostSource {
    vlibc::UniqueFd fd;       // open for reading, blocking
    mode_t mode = 0644;       // a regular file's own; 0644 for a pipe
    bool pipe = false;
    std::uint64_t size = 0;   // a regular file's size
};

// Opens the source into *out. Returns why it cannot be one (a phrase such
// as "it is a directory; give a file, or a pipe such as <(command)", or the
// system's error), empty when it is open.
std::string OpenHostSource(const std::string &path, HostSource *out);

// "a directory", "a symbolic link", "a named pipe (FIFO)", ... for a
// message about a path that is the wrong kind of file.
std::string FileKind(mode_t mode);

}  // namespace sim

#endif
