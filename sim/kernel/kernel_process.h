// Starting and stopping the kernel server (the `varnkernel` program) from a
// test or from the simulated device.
//
//   simkernel::KernelConfig cfg = simkernel::KernelConfig::ForModel(
//       simkernel::FlashModel::Flash, dir + "/flash.img", dir + "/journal.jsonl");
//   simkernel::BuildFlashImage(cfg.image, cfg.layout);
//   cfg.faults.push_back({simkernel::FaultOp::Erase, "zImage", 1, 1, EIO});
//   std::string err;
//   auto server = simkernel::KernelServer::Start(cfg, dir + "/mnt", &err);
//   ... open(server->DevPath(1)), ioctl(MEMERASE), read server->ProcMtdPath() ...
//   server->Stop();
//   auto journal = simkernel::ReadJournal(cfg.journal);
//
// The mount lives in the caller's mount namespace: call
// EnterPrivateMountNamespace first (tests) so that nothing can be left
// mounted on the host, whatever happens to the server.
#ifndef SIMKERNEL_KERNEL_PROCESS_H
#define SIMKERNEL_KERNEL_PROCESS_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel_config.h"

namespace simkernel {

// Path of the varnkernel program of this build.
std::string KernelExecutable();

// Moves the calling (single-threaded) process into a new mount namespace
// whose mounts do not propagate back. Returns an empty string or the error.
std::string EnterPrivateMountNamespace();

// How to start one server; what KernelServer::Start and the simulated
// device's init use.
struct KernelSpawn {
    std::string config_text;  // KernelConfig::ToText()
    std::string mountpoint;
    // The program: an open descriptor of it (for a starter whose file system
    // no longer shows the build tree), else KernelExecutable().
    int exe_fd = -1;
    // Descriptors the server inherits as 3, 4, ... in this order; the
    // configuration can name them "/proc/self/fd/3", ... (an image or journal
    // opened before the starter's file system changed). Nothing else of the
    // starter's is inherited besides standard output and error.
    std::vector<int> pass_fds;
};

// Forks and execs the server and waits until it has mounted. Returns its
// pid, or -1 with *err (the child is then reaped and nothing stays mounted).
pid_t SpawnKernelServer(const KernelSpawn &spawn, std::string *err);

class KernelServer {
public:
    // Starts varnkernel with the configuration and waits until it is mounted
    // at mountpoint (an existing directory). nullptr and *err on failure.
    static std::unique_ptr<KernelServer> Start(const KernelConfig &config, const std::string &mountpoint,
                                               std::string *err);
    ~KernelServer();
    KernelServer(const KernelServer &) = delete;
    KernelServer &operator=(const KernelServer &) = delete;

    // Stops the server (SIGTERM, then SIGKILL after a few seconds) and makes
    // sure the mount is gone. True when the server ended by itself cleanly.
    bool Stop();

    pid_t pid() const { return pid_; }
    const std::string &mountpoint() const { return mountpoint_; }
    std::string DevPath(int n) const { return mountpoint_ + "/dev/mtd" + std::to_string(n); }
    std::string ProcMtdPath() const { return mountpoint_ + "/proc/mtd"; }
    std::string InstallFlagPath() const { return mountpoint_ + "/proc/sys/kernel/varn_install_flag"; }
    std::string DynModulePath() const { return mountpoint_ + "/proc/sys/kernel/varn_dyn_module"; }

private:
    KernelServer(pid_t pid, std::string mountpoint) : pid_(pid), mountpoint_(std::move(mountpoint)) {}
    pid_t pid_;
    std::string mountpoint_;
};

}  // namespace simkernel

#endif
