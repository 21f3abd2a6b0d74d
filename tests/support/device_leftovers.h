// What a device could leave on the host after its end: its processes and
// its loop devices. Tests find them while the device lives and look for
// them again once it is gone.
#ifndef TESTS_SUPPORT_DEVICE_LEFTOVERS_H
#define TESTS_SUPPORT_DEVICE_LEFTOVERS_H

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/host_files.h"

namespace sim::test {

// Whether the process lives; a zombie no longer counts: it holds nothing.
inline bool ProcessExists(pid_t pid)
{
    const std::string stat = varn::test::ReadAll("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return false;
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") != 0;
}

// Host pids of every process in the PID namespace of `init`.
inline std::vector<pid_t> ProcessesInNamespaceOf(pid_t init)
{
    std::vector<pid_t> pids;
    char buf[256];
    const std::string ns_link = "/proc/" + std::to_string(init) + "/ns/pid";
    const ssize_t n = readlink(ns_link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return pids;
    const std::string ns(buf, static_cast<size_t>(n));
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
        const pid_t pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0)
            continue;
        const std::string link = e.path() / "ns/pid";
        const ssize_t m = readlink(link.c_str(), buf, sizeof buf - 1);
        if (m > 0 && std::string(buf, static_cast<size_t>(m)) == ns)
            pids.push_back(pid);
    }
    return pids;
}

// The host's loop devices whose backing files lie on the file system `dev`
// (a device's own /tmp, where its images are), with the sequence number of
// their attachment. Other tests attach and release loop devices in
// parallel, and after the teardown the file system's number may already
// belong to another device's /tmp: an attachment is known by its diskseq,
// which the kernel never hands out twice.
inline std::map<std::string, std::string> LoopsBackedBy(dev_t dev)
{
    std::map<std::string, std::string> loops;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/sys/block", ec)) {
        const std::string name = e.path().filename();
        if (name.rfind("loop", 0) != 0)
            continue;
        const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        loop_info64 info{};
        if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && info.lo_device == dev)
            loops[name] = varn::test::ReadAll(e.path() / "diskseq");
        close(fd);
    }
    return loops;
}

// Whether loop device `name` is still attached as it was at `diskseq`.
inline bool StillBound(const std::string &name, const std::string &diskseq)
{
    const std::filesystem::path sys = std::filesystem::path("/sys/block") / name;
    return std::filesystem::exists(sys / "loop" / "backing_file") && varn::test::ReadAll(sys / "diskseq") == diskseq;
}

// Waits (bounded) until `done` holds: the kernel lets go of an auto-clear
// loop device a moment after its last user.
template <class F>
bool Eventually(F done)
{
    for (int i = 0; i < 500; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace sim::test

#endif
