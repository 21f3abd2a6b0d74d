// The board probe (tests/probes/board_probe.cpp) inside a simulated device:
// it calls the board controller's, the reboot guard's and the MSys flash
// variant's routines there, with the shim preloaded (the device's clock,
// the MSys requests, the terminal settings journal).
//
//   sim::DeviceOptions opts;
//   sim::test::InstallBoardProbe(opts);
//   sim::Device dev(opts);
//   sim::test::ProbeResult p = sim::test::RunBoardProbe(dev, {"hw-command", "0x5205", "0"});
//   p.result, p.err (last-error code), p.ctty, p.shim (journal of this run)
#ifndef TESTS_SUPPORT_BOARD_PROBE_H
#define TESTS_SUPPORT_BOARD_PROBE_H

#include <string>
#include <vector>

#include "device/device.h"
#include "shim/journal.h"

namespace sim::test {

// Where the probe is placed in the device.
inline constexpr char kBoardProbe[] = "/.varnsim/board_probe";

// Places the probe and the shim in the device.
void InstallBoardProbe(DeviceOptions &opts);

struct ProbeResult {
    RunResult run;
    int result = -999;  // what the routine returned (-999: no result line)
    unsigned err = 0;   // the last-error record's code afterwards
    bool ctty = false;  // the probe got a controlling terminal
    ShimJournal shim;   // the shim's events of this run
};

// Runs the probe with args (from options.cwd, "/" by default).
ProbeResult RunBoardProbe(Device &dev, const std::vector<std::string> &args, RunOptions options = {});

}  // namespace sim::test

#endif
