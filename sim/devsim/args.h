// devsim's command line: the options, their values and the usage text.
#ifndef SIM_DEVSIM_ARGS_H
#define SIM_DEVSIM_ARGS_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"
#include "service_args.h"
#include "storage_args.h"

namespace devsim {

// A command line that devsim cannot run: one line for the user, exit 125
// before anything is built or written.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Args {
    bool help = false;  // --help, -h, help: print the usage, run nothing
    sim::Model model = sim::Model::Flash;
    std::optional<std::string> package;
    bool installer = false;
    unsigned volume_mib = 0;
    struct KeySet {
        std::string path, key, value;
    };
    std::vector<KeySet> sets;
    std::vector<std::pair<std::string, std::string>> puts;  // host file, device path
    // --text: the package's texts for the user, language -> key -> value.
    std::map<std::string, std::map<std::string, std::string>> texts;
    std::vector<std::string> faults;
    std::vector<std::string> locked;  // flash partitions that start locked
    std::optional<std::string> cmdline;  // /proc/cmdline
    std::optional<int> dyn_module;       // /proc/sys/kernel/varn_dyn_module
    std::optional<std::string> keep;
    std::optional<std::string> json;  // "-": standard output
    bool quiet = false;
    bool dual_head = false;        // the marker /tmp/.dualhead
    std::uint64_t hda1_mib = 0;    // the sample's system archive, extracted
    std::vector<std::string> updater_args;
    StorageArgs storage;
    ServiceArgs services;
};

// Reads the command line (argv[0] is devsim itself). Throws UsageError.
// Only the form of each value is checked here; CheckHostPaths and the
// device's own checks (devsim.cpp) follow before the run.
Args Parse(int argc, char **argv);

// The whole usage: devsim's options, the faults, the storage options.
void PrintUsage(std::FILE *out);

}  // namespace devsim

#endif
