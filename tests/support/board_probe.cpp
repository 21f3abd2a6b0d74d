// The board probe inside a simulated device (see board_probe.h).
#include "board_probe.h"

#include <cstdio>
#include <cstdlib>

#include "device_test.h"

namespace sim::test {

void InstallBoardProbe(DeviceOptions &opts)
{
    opts.MakeDir("/.varnsim/shim", 01777);
    opts.PutHostFile(kShimDevicePath, BuildDir() + "/sim/shim/libvarnshim.so", 0755);
    opts.PutHostFile(kBoardProbe, BuildDir() + "/tests/board_probe", 0755);
}

ProbeResult RunBoardProbe(Device &dev, const std::vector<std::string> &args, RunOptions options)
{
    // Keys from the shim environment override caller keys of the same name, and the target name is
    // always forced.
    for (const auto &[k, v] : ShimEnvironment({}))
        options.env[k] = v;
    options.env["VARN_SHIM_TARGET"] = "board_probe";
    // The shim comes ahead of a sanitizer build's runtime, on purpose.
    std::string asan = options.env.count("ASAN_OPTIONS") ? options.env["ASAN_OPTIONS"] : "";
    if (asan.empty())
        if (const char *v = std::getenv("ASAN_OPTIONS"))
            asan = v;
    // The caller's ASAN_OPTIONS is used, or else the host's, with the flag appended after ':'. For
    // example, "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0".
    options.env["ASAN_OPTIONS"] = (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0";

    // Removing the old journal first makes p.shim hold only this run's events.
    if (dev.Exists(kShimJournalDevicePath))
        dev.Remove(kShimJournalDevicePath);
    std::vector<std::string> argv{kBoardProbe};
    argv.insert(argv.end(), args.begin(), args.end());
    ProbeResult p;
    p.run = dev.Run(argv, options);
    p.shim = ParseShimJournal(dev.TryReadFile(kShimJournalDevicePath).value_or(""));
    int ctty = 0;
    // The last "result=" in stdout is parsed, with err read as hex. If fewer than three fields
    // match, ctty stays false.
    const size_t at = p.run.stdout_text.rfind("result=");
    if (at != std::string::npos &&
        std::sscanf(p.run.stdout_text.c_str() + at, "result=%d err=0x%x ctty=%d", &p.result, &p.err, &ctty) == 3)
        p.ctty = ctty != 0;
    return p;
}

}  // namespace sim::test
