// The device's kernel surfaces: its MTD flash, /proc/mtd and the kernel
// settings, served by the kernel server (sim/kernel), which a setup step of
// the device init starts inside the device. The flash image and the journal
// stay on the host, so a test reads them during and after its runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

std::vector<simkernel::JournalEntry> Device::KernelJournal() const
{
    if (kernel_files_.journal.empty())
        return {};
    return simkernel::ReadJournal(kernel_files_.journal);
}

void Device::PrepareKernel()
{
    if (!options_.kernel_server)
        return;
    simkernel::KernelConfig &k = options_.Kernel();
    if (k.image.empty() || k.journal.empty()) {
        char tmpl[] = "/tmp/varn-sim-kernel-XXXXXX";
        if (!::mkdtemp(tmpl))
            detail::ThrowErrno("cannot create the kernel server's directory");
        kernel_files_.dir = tmpl;
        if (k.image.empty())
            k.image = kernel_files_.dir + "/flash.img";
        if (k.journal.empty())
            k.journal = kernel_files_.dir + "/journal.jsonl";
    }
    k.image = std::filesystem::absolute(k.image);
    k.journal = std::filesystem::absolute(k.journal);
    if (std::string bad = k.layout.Validate(); !bad.empty())
        throw Error("bad flash layout: " + bad);
    if (::access(k.image.c_str(), F_OK) != 0) {
        if (std::string err = simkernel::BuildFlashImage(k.image, k.layout, options_.flash); !err.empty())
            throw Error("cannot build the flash image: " + err);
    }
    if (std::string bad = k.Validate(); !bad.empty())
        throw Error("bad kernel server configuration: " + bad);
    kernel_files_.image = k.image;
    kernel_files_.journal = k.journal;

    // The test's own entries win over the served ones.
    for (const char *rel : kServedProc)
        if (!options_.proc.count(rel))
            options_.LinkProc(rel, std::string(kKernelMount) + "/proc/" + rel);

    // Init covers /tmp in its namespace; it reaches the host's files through
    // this process's root.
    const std::string host = "/proc/" + std::to_string(::getpid()) + "/root";
    simkernel::KernelConfig inside = k;
    inside.image = host + k.image;
    inside.journal = host + k.journal;
    const std::string exe = host + simkernel::KernelExecutable();
    const size_t parts = k.layout.parts.size();
    options_.AddSetupStep([text = inside.ToText(), exe, parts](const DeviceOptions::SetupContext &ctx) {
        detail::MakeDirsInRoot(ctx.root_fd, kKernelMount, 0755);
        detail::UniqueFd program(::open(exe.c_str(), O_PATH | O_CLOEXEC));
        if (!program)
            detail::ThrowErrno("cannot find the kernel server " + exe);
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
    });
}

}  // namespace sim
