// The build tree the tests were built in, for the programs they run from it
// (the updater, the shim, devsim): found from any working directory.
#ifndef TESTS_SUPPORT_BUILD_DIR_H
#define TESTS_SUPPORT_BUILD_DIR_H

#include <cstdlib>
#include <string>

namespace sim::test {

// $VARN_BUILD_DIR when set, else the build tree compiled in.
inline std::string BuildDir()
{
    const char *env = std::getenv("VARN_BUILD_DIR");
    if (env && *env)
        return env;
    return VARN_BUILD_DIR_FALLBACK;
}

}  // namespace sim::test

#endif
