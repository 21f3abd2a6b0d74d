// The host paths a devsim user names: checked before anything runs, and
// written only where the user pointed (devsim runs as root on the user's own
// machine).
#ifndef SIM_DEVSIM_HOST_PATHS_H
#define SIM_DEVSIM_HOST_PATHS_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "package/host_source.h"

namespace devsim {

// --keep DIR: a directory that does not exist yet (its parent must) or an
// empty one; not a file, not a link. Throws UsageError.
void CheckKeepTarget(const std::string &dir);

// --json FILE: "-" (standard output), a new file in an existing directory,
// or an existing regular file (rewritten); not a link, a directory or any
// other kind of file. Throws UsageError.
void CheckJsonTarget(const std::string &path);
// Writes the text there, without following a link; throws sim::Error.
void WriteJsonTarget(const std::string &path, const std::string &text);

// --put HOSTFILE: opened now, copied into the device in pieces when it is
// built. A regular file keeps its mode; a pipe the shell handed over
// (<(...), /dev/stdin) is read to its end (0644); a named pipe (FIFO), which
// may never be written, a directory or a device is refused
// (package/host_source.h). Throws UsageError.
sim::HostSource OpenPutSource(const std::string &path);

// --package DIR: an existing directory whose entries are files,
// directories and links that stay inside it. Returns the bytes of its
// files. Throws UsageError naming the package file.
std::uint64_t CheckPackageDir(const std::string &dir);

}  // namespace devsim

#endif
