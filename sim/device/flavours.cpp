// The device's own program flavours that every device gets over the host's
// /usr, unless the test lays its own at the same place.
#include <cstdlib>
#include <string>

#include "device.h"
#include "sim_util.h"

#ifndef VARN_SIM_FLAVOUR_DIR
#error "VARN_SIM_FLAVOUR_DIR names the directory of the built flavours"
#endif

namespace sim::detail {

namespace {

struct Flavour {
    const char *usr_path;  // under /usr
    const char *program;   // the built program in the flavour directory
};

// cksum: the device's checksum program takes "-o 3" (the POSIX checksum),
// which the host's does not.
constexpr Flavour kFlavours[] = {
    {"bin/cksum", "varncksum"},
};

std::string FlavourDir()
{
    if (const char *build = std::getenv("VARN_BUILD_DIR"); build && *build)
        return std::string(build) + "/sim/flavours";
    return VARN_SIM_FLAVOUR_DIR;
}

}  // namespace

void AddDefaultFlavours(DeviceOptions &options)
{
    for (const Flavour &f : kFlavours) {
        if (options.usr_flavours.count(f.usr_path))
            continue;
        const std::string path = FlavourDir() + "/" + f.program;
        options.AddUsrFlavour(f.usr_path, ReadHostFile(path), 0755);
    }
}

}  // namespace sim::detail
