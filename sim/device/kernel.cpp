// The device's kernel surfaces: its MTD flash, /proc/mtd and the kernel
// settings, served by the kernel server (sim/kernel), which a setup step of
// the device init starts inside the device. The flash image and the journal
// stay on the host, so a test reads them during and after its runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kernel/flash_faults.h"
#include "kernel/kernel_process.h"
#include "sim_util.h"

namespace sim {

namespace {

simkernel::FlashModel FlashModelOf(Model model)
{
    switch (model) {
    case Model::Emmc:
        return simkernel::FlashModel::Emmc;
    case Model::Usb:
        return simkernel::FlashModel::UsbBoot;
    case Model::Flash:
        break;
    }
    return simkernel::FlashModel::Flash;
}

constexpr const char *kServedProc[] = {"mtd", "sys/kernel/varn_install_flag", "sys/kernel/varn_dyn_module"};

}  // namespace

simkernel::KernelConfig &DeviceOptions::Kernel()
{
    if (!kernel) {
        kernel = simkernel::KernelConfig::ForModel(FlashModelOf(model), {}, {});
        kernel->dyn_module = std::atoi(PresetFile(model, "/proc/sys/kernel/varn_dyn_module").c_str());
    }
    return *kernel;
}

Device::KernelFiles::~KernelFiles()
{
    for (int fd : {image_fd, journal_fd, exe_fd})
        if (fd >= 0)
            ::close(fd);
}

std::vector<simkernel::JournalEntry> Device::KernelJournal() const
{
    if (kernel_files_.journal.empty())
        return {};
    return simkernel::ReadJournal(kernel_files_.journal);
}

std::vector<std::string> Device::UnfiredFaults() const
{
    if (!options_.kernel || kernel_files_.journal.empty())
        return {};
    return simkernel::UnfiredFaults(*options_.kernel, KernelJournal());
}

namespace {

// An unnamed file in the temporary directory; it lives while it is open.
int OpenUnnamed()
{
    const char *tmp = std::getenv("TMPDIR");
    const int fd = ::open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0)
        detail::ThrowErrno("cannot create a file for the kernel server");
    return fd;
}

}  // namespace

void Device::PrepareKernel()
{
    if (!options_.kernel_server)
        return;
    simkernel::KernelConfig &k = options_.Kernel();
    KernelFiles &f = kernel_files_;
    // The board controller keeps the device's time, in UTC.
    if (k.bios_clock == 0 && options_.clock)
        k.bios_clock = *options_.clock;
    if (std::string bad = k.layout.Validate(); !bad.empty())
        throw Error("bad flash layout: " + bad);

    if (k.image.empty()) {
        f.image_fd = OpenUnnamed();
        f.image = detail::FdPath(f.image_fd);
    } else {
        f.image = std::filesystem::absolute(k.image);
    }
    if (!k.image.empty() && ::access(f.image.c_str(), F_OK) == 0) {
        f.image_fd = ::open(f.image.c_str(), O_RDWR | O_CLOEXEC);
    } else {
        if (std::string err = simkernel::BuildFlashImage(f.image, k.layout, options_.flash); !err.empty())
            throw Error("cannot build the flash image: " + err);
        if (f.image_fd < 0)
            f.image_fd = ::open(f.image.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (f.image_fd < 0)
        detail::ThrowErrno("cannot open the flash image " + f.image);

    if (k.journal.empty()) {
        f.journal_fd = OpenUnnamed();
        f.journal = detail::FdPath(f.journal_fd);
    } else {
        f.journal = std::filesystem::absolute(k.journal);
        f.journal_fd = ::open(f.journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (f.journal_fd < 0)
            detail::ThrowErrno("cannot open the kernel journal " + f.journal);
    }
    const std::string exe = simkernel::KernelExecutable();
    f.exe_fd = ::open(exe.c_str(), O_PATH | O_CLOEXEC);
    if (f.exe_fd < 0)
        detail::ThrowErrno("cannot find the kernel server " + exe);

    // Init covers /tmp in its namespace and closes what it inherits; it
    // reaches the files through this process's descriptors.
    simkernel::KernelConfig inside = k;
    inside.image = detail::FdPath(f.image_fd);
    inside.journal = detail::FdPath(f.journal_fd);
    if (std::string bad = inside.Validate(); !bad.empty())
        throw Error("bad kernel server configuration: " + bad);
    k.image = f.image;
    k.journal = f.journal;

    // The test's own entries win over the served ones.
    for (const char *rel : kServedProc)
        if (!options_.proc.count(rel))
            options_.LinkProc(rel, std::string(kKernelMount) + "/proc/" + rel);

    const std::string exe_path = detail::FdPath(f.exe_fd);
    const size_t parts = k.layout.parts.size();
    const bool bios = k.bios;
    options_.AddSetupStep([text = inside.ToText(), exe_path, parts, bios](const DeviceOptions::SetupContext &ctx) {
        detail::MakeDirsInRoot(ctx.root_fd, kKernelMount, 0755);
        detail::UniqueFd program(::open(exe_path.c_str(), O_PATH | O_CLOEXEC));
        if (!program)
            detail::ThrowErrno("cannot find the kernel server " + exe_path);
        simkernel::KernelSpawn spawn;
        spawn.config_text = text;
        spawn.mountpoint = ctx.root + kKernelMount;
        spawn.exe_fd = program.get();
        std::string err;
        if (simkernel::SpawnKernelServer(spawn, &err) < 0)
            throw Error("cannot start the kernel server: " + err);
        for (size_t i = 0; i < parts; ++i) {
            const std::string name = "mtd" + std::to_string(i);
            detail::SymlinkInRoot(ctx.root_fd, "/dev/" + name, std::string(kKernelMount) + "/dev/" + name);
        }
        if (bios)
            detail::SymlinkInRoot(ctx.root_fd, "/dev/varnbios", std::string(kKernelMount) + "/dev/varnbios");
    });
}

}  // namespace sim
