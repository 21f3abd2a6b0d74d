// A temporary directory of the host tools (the package builder's work
// space, a generated package on its way into a device): made new under
// $TMPDIR (default /tmp) and removed with everything in it when its owner
// goes, also while an interrupted run unwinds (interrupt.h).
#ifndef SIM_PACKAGE_TEMP_DIR_H
#define SIM_PACKAGE_TEMP_DIR_H

#include <string>

namespace sim {

class HostTempDir {
public:
    // <tmp>/<prefix>-XXXXXX; throws PackageError.
    explicit HostTempDir(const std::string &prefix);
    ~HostTempDir();
    HostTempDir(const HostTempDir &) = delete;
    HostTempDir &operator=(const HostTempDir &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace sim

#endif
