// varnkernel: serves the simulated device's kernel surfaces (MTD devices,
// /proc/mtd, kernel settings) as a FUSE file system until SIGTERM.
//
//   varnkernel [--ready-fd N] --config FILE|- MOUNTPOINT
//
// The configuration format is described in kernel_config.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "kernel_config.h"
#include "kernel_server.h"

// libfuse frees a directory handle only when the kernel releases it, which
// may come after the server was told to stop; that is libfuse's memory, not
// ours, so the sanitizer build does not count it.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

namespace {

// Tells the starter why nothing was mounted.
void ReportFailure(int ready_fd, const std::string &why)
{
    std::fprintf(stderr, "varnkernel: %s\n", why.c_str());
    if (ready_fd < 0)
        return;
    std::string line = "ERR " + why + "\n";
    if (write(ready_fd, line.data(), line.size()) < 0) {
        // Nothing more to tell: the exit status says it.
    }
    close(ready_fd);
}

int Usage()
{
    std::fprintf(stderr, "usage: varnkernel [--ready-fd N] --config FILE|- MOUNTPOINT\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string config_path;
    std::string mountpoint;
    int ready_fd = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
            config_path = argv[++i];
        } else if (std::strcmp(argv[i], "--ready-fd") == 0 && i + 1 < argc) {
            char *end = nullptr;
            long fd = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || fd < 0 || fd > 65535)
                return Usage();
            ready_fd = static_cast<int>(fd);
        } else if (argv[i][0] != '-' && mountpoint.empty()) {
            mountpoint = argv[i];
        } else {
            return Usage();
        }
    }
    if (config_path.empty() || mountpoint.empty())
        return Usage();

    std::string text;
    if (config_path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(config_path);
        if (!in) {
            ReportFailure(ready_fd, "cannot read " + config_path);
            return 1;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    simkernel::KernelConfig config;
    if (std::string err = simkernel::KernelConfig::Parse(text, &config); !err.empty()) {
        ReportFailure(ready_fd, config_path + ": " + err);
        return 1;
    }
    return simkernel::RunKernelServer(config, mountpoint, ready_fd);
}
