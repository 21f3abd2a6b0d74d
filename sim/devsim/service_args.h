// devsim's option for the device's service configuration: definitions and
// the override and run layers laid in from a host directory, and what the
// layers hold after the run.
#ifndef SIM_DEVSIM_SERVICE_ARGS_H
#define SIM_DEVSIM_SERVICE_ARGS_H

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device.h"

namespace devsim {

class ServiceUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The usage lines of this option (for devsim --help).
extern const char kServiceUsage[];

struct ServiceArgs {
    std::optional<std::string> dir;  // --services DIR
    // What was found there, checked while parsing: the device directories
    // of the layers present (and of the invalid definitions, when given),
    // and device path -> host file.
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> files;
};

// Takes `opt` when it is this option (reading its value through `value`,
// and checking the directory at once) and returns true; false for any other
// option. Throws ServiceUsageError for a bad value.
bool ParseServiceOption(const std::string &opt, const std::function<std::string()> &value, ServiceArgs *args);

// Puts the files into the device options.
void ApplyServiceArgs(const ServiceArgs &args, sim::DeviceOptions *opts);

// The service configuration of a device: the definitions and the invalid
// ones moved aside (names), the override and run layers (name -> content).
struct ServiceLayers {
    std::vector<std::string> definition, error;
    std::map<std::string, std::string> override_layer, run;
};
ServiceLayers ReadServiceLayers(const sim::Device &dev);

}  // namespace devsim

#endif
