// Mounts that the device's kernel refuses (see mount_faults.h): a seccomp
// filter with a user-space listener, served by the simulator.
#include "mount_faults.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>

#include "sim_util.h"

namespace sim::detail {

namespace {

int Seccomp(unsigned op, unsigned flags, void *arg)
{
    return static_cast<int>(::syscall(SYS_seccomp, op, flags, arg));
}

// A text of the watched process, read through its memory file; empty when
// the pointer is null or unreadable.
std::string ReadText(int mem_fd, std::uint64_t addr)
{
    std::string out;
    if (addr == 0 || mem_fd < 0)
        return out;
    constexpr std::uint64_t kPage = 4096;
    while (out.size() < 4096) {
        char buf[kPage];
        // Up to the page's end: the next page may not be mapped.
        const std::uint64_t len = kPage - (addr % kPage);
        const ssize_t n = ::pread(mem_fd, buf, len, static_cast<off_t>(addr));
        if (n <= 0)
            break;
        const void *nul = std::memchr(buf, '\0', static_cast<size_t>(n));
        if (nul) {
            out.append(buf, static_cast<const char *>(nul) - buf);
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
        addr += static_cast<std::uint64_t>(n);
    }
    return out;
}

}  // namespace

int MountWatch::InstallFilter()
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompAuditArch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mount, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return Seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
}

bool MountWatch::Serve(int listener)
{
    seccomp_notif_sizes sizes{};
    if (Seccomp(SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        return false;
    std::unique_ptr<char[]> req_buf(new char[sizes.seccomp_notif]());
    std::unique_ptr<char[]> resp_buf(new char[sizes.seccomp_notif_resp]());
    auto *req = reinterpret_cast<seccomp_notif *>(req_buf.get());
    auto *resp = reinterpret_cast<seccomp_notif_resp *>(resp_buf.get());
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0)
        return errno == EINTR || errno == ENOENT;  // ENOENT: the caller is gone

    MountCall call;
    {
        UniqueFd mem(::open(("/proc/" + std::to_string(req->pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
        call.source = ReadText(mem.get(), req->data.args[0]);
        call.target = ReadText(mem.get(), req->data.args[1]);
        call.type = ReadText(mem.get(), req->data.args[2]);
        call.flags = static_cast<unsigned long>(req->data.args[3]);
    }
    // The texts are the caller's only while it still waits in this call.
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req->id) != 0)
        return true;

    int err = 0;
    bool counted = false;
    for (size_t i = 0; i < faults_.size(); ++i) {
        const MountFault &f = faults_[i];
        if (f.source != call.source)
            continue;
        if (!counted) {
            ++seen_[call.source];
            counted = true;
        }
        const std::uint32_t n = seen_[call.source];
        if (n >= f.nth && (f.count == 0 || n < f.nth + f.count)) {
            err = f.err;
            fired_[i] = true;
            break;
        }
    }
    if (counted) {
        call.err = err;
        call.fault = err != 0;
        calls_.push_back(call);
    }

    resp->id = req->id;
    if (err != 0) {
        resp->error = -err;
    } else {
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    // A caller that died meanwhile makes the answer fail with ENOENT.
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
    return true;
}

std::vector<MountFault> MountWatch::Unfired() const
{
    std::vector<MountFault> out;
    for (size_t i = 0; i < faults_.size(); ++i)
        if (!fired_[i])
            out.push_back(faults_[i]);
    return out;
}

}  // namespace sim::detail
