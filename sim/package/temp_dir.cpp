// A temporary directory of the host tools (see temp_dir.h).
#include "temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "package.h"

namespace sim {

// mkdtemp replaces the six X's in place and creates the directory with owner-only access. An empty
// TMPDIR counts as unset.
HostTempDir::HostTempDir(const std::string &prefix)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw PackageError("cannot make a temporary directory " + tmpl + ": " + std::strerror(errno));
    path_ = std::move(tmpl);
}

HostTempDir::~HostTempDir()
{
    // The error code is kept, not thrown, since a destructor may run during unwinding. A failed
    // removal leaves the directory behind without notice.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace sim
