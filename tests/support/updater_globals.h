// The updater keeps its settings and tables in process-wide globals
// (updater.h). A test that sets them in the test process itself, rather
// than in a device's forked copy, puts them back with these, so that the
// next test, and every device copy forked for it, starts from the
// program's defaults.
#ifndef TESTS_SUPPORT_UPDATER_GLOBALS_H
#define TESTS_SUPPORT_UPDATER_GLOBALS_H

#include <cstring>
#include <type_traits>

#include "updater.h"

namespace varn::test {

// Puts one global (a number or a fixed buffer) back as it was when the
// keeper was made.
template <typename T>
class KeepGlobal {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit KeepGlobal(T &global) : global_(global) { std::memcpy(&saved_, &global, sizeof(T)); }
    ~KeepGlobal() { std::memcpy(&global_, &saved_, sizeof(T)); }
    KeepGlobal(const KeepGlobal &) = delete;
    KeepGlobal &operator=(const KeepGlobal &) = delete;

private:
    T &global_;
    T saved_;
};

// The settings of the command line, all of which the parser writes.
struct KeepUpdaterSettings {
    KeepGlobal<int> networkInstall{gblNetworkInstall};
    KeepGlobal<int> supportEmmcBoot{gblSupportEmmcBoot};
    KeepGlobal<int> groupUpdate{gblGroupUpdate};
    KeepGlobal<char[8]> language{gszLanguage};
    KeepGlobal<char[1024]> argv0{gszArgv0};
    KeepGlobal<char[32]> volumePath{gszVolumePath};
};

}  // namespace varn::test

#endif
