// Mounts that the device's kernel refuses, as a failing medium or a device
// that something else holds makes it refuse them.
//
//   sim::DeviceOptions opts;
//   opts.mount_faults.push_back({"/dev/varnboot2", 2, 1, EIO});  // the 2nd mount
//   sim::Device dev(opts);
//   dev.Run(...);                 // every process of the command is watched
//   dev.MountCalls();             // each mount(2) of a watched device
//   dev.UnfiredMountFaults();     // faults that never failed a call
//
// While a device has mount faults, every command and function run in it
// carries a seccomp filter that hands each mount(2) to the simulator, which
// lets the kernel do it, or answers with the fault's errno for the Nth to
// (N + COUNT - 1)th call (1-based, counted over the device's life) whose
// source is the fault's device. The filter is inherited by every process the
// command starts (/bin/mount among them) and survives exec and changes of
// user. A library that mounts through the newer mount calls (fsopen and the
// rest) is not seen: its faults stay unfired and are reported as such.
#ifndef SIM_DEVICE_MOUNT_FAULTS_H
#define SIM_DEVICE_MOUNT_FAULTS_H

#include <linux/audit.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// This architecture's number in seccomp_data.arch, which a seccomp filter
// checks before it trusts a system call number.
#if defined(__x86_64__)
inline constexpr std::uint32_t kSeccompAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kSeccompAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
inline constexpr std::uint32_t kSeccompAuditArch = AUDIT_ARCH_ARM;
#else
#error "seccomp filters need this architecture's audit number"
#endif

struct MountFault {
    std::string source;      // "/dev/varnboot2", as the caller names it
    std::uint32_t nth = 1;   // first failing call
    std::uint32_t count = 1; // calls that fail from nth on; 0: every one
    int err = EIO;
};

// One mount(2) of a watched device.
struct MountCall {
    std::string source, target, type;
    unsigned long flags = 0;
    int err = 0;         // the fault's errno, 0 when the kernel was let do it
    bool fault = false;  // failed by the fault plan
};

namespace detail {

// The simulator's side of the watch, for one device.
class MountWatch {
public:
    explicit MountWatch(std::vector<MountFault> faults = {}) : faults_(std::move(faults)), fired_(faults_.size()) {}
    bool active() const { return !faults_.empty(); }

    // In the command, before it execs: installs the filter and returns its
    // listener descriptor (-1 with errno on failure).
    static int InstallFilter();
    // In the simulator: answers one pending notification on the listener.
    // False when the listener is finished (no process uses the filter any
    // more).
    bool Serve(int listener);

    const std::vector<MountCall> &calls() const { return calls_; }
    std::vector<MountFault> Unfired() const;

private:
    std::vector<MountFault> faults_;
    std::vector<bool> fired_;
    std::map<std::string, std::uint32_t> seen_;  // calls so far, by source
    std::vector<MountCall> calls_;
};

}  // namespace detail

}  // namespace sim

#endif
