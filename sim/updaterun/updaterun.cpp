// One update run on the simulated device (see updaterun.h).
#include "updaterun.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "kernel/flash_faults.h"
#include "package/flash_images.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

constexpr char kProgressFile[] = "/tmp/update.progress";
constexpr char kMessageFile[] = "/tmp/update.message";
constexpr char kReasonFile[] = "/tmp/customized_reason";
constexpr char kHistoryFile[] = "/var/log/varnupdate.log";

std::string PresetKey(Model model, const char *file, const std::string &key)
{
    std::istringstream in(PresetFile(model, file));
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || line.substr(0, eq) != key)
            continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

std::string ReadHostFileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Copies a host package directory into the options (its bytes, so that the
// host directory may go away), keeping modes.
void PutHostTree(DeviceOptions &opts, const fs::path &host, const std::string &device)
{
    std::error_code ec;
    if (!fs::is_directory(host, ec))
        throw Error("package directory not found: " + host.string());
    for (auto it = fs::recursive_directory_iterator(host); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path rel = fs::relative(it->path(), host);
        const std::string target = device + "/" + rel.string();
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0)
            throw Error("cannot read " + it->path().string() + ": " + std::strerror(errno));
        if (S_ISDIR(st.st_mode))
            opts.MakeDir(target, st.st_mode & 07777);
        else if (S_ISLNK(st.st_mode))
            opts.Symlink(target, fs::read_symlink(it->path()).string());
        else if (S_ISREG(st.st_mode))
            opts.Put(target, ReadHostFileText(it->path().string()), st.st_mode & 07777);
    }
}

}  // namespace

std::string BuildTreePath(const std::string &rel)
{
    const char *dir = std::getenv("VARN_BUILD_DIR");
    std::string base = dir && *dir ? dir : VARN_SIM_BUILD_DIR;
    return base + "/" + rel;
}

std::vector<std::string> ApplyFlashFaults(DeviceOptions &opts, const std::vector<std::string> &faults)
{
    std::vector<std::string> rest;
    for (const std::string &f : faults) {
        if (f.rfind("mtd.", 0) != 0) {
            rest.push_back(f);
            continue;
        }
        if (std::string why = simkernel::AddFlashFault(f, &opts.Kernel()); !why.empty())
            throw std::invalid_argument("bad flash fault \"" + f + "\": " + why);
    }
    return rest;
}

PackageSpec SamplePackageFor(Model model)
{
    PackageSpec spec = SamplePackageSpec(PresetKey(model, "/etc.defaults/varninfo.conf", "unique"));
    // Newer than the preset's installed build, in the same major version.
    const std::string build = PresetKey(model, "/etc.defaults/VERSION", "buildnumber");
    if (!build.empty() && std::atoi(build.c_str()) >= spec.buildnumber)
        spec.buildnumber = std::atoi(build.c_str()) + 100;
    const std::string major = PresetKey(model, "/etc.defaults/VERSION", "majorversion");
    if (!major.empty())
        spec.majorversion = std::atoi(major.c_str());
    if (model == Model::Flash) {
        // New images for the model's preset flash, each fitting its partition.
        const simkernel::FlashLayout flash = simkernel::PresetLayout(simkernel::FlashModel::Flash);
        AddFlashImages(spec, flash, SampleFlashImages(flash));
    } else {
        // The boot-device roads of the flash stage (USB boot device, eMMC)
        // are not built yet: those samples skip the stage.
        spec.noflashupdate = true;
    }
    return spec;
}

void PrepareUpdate(DeviceOptions &opts, const UpdateSetup &setup)
{
    // "/" itself: the files go directly under the root.
    const std::string dir = setup.updater_dir == "/" ? "" : setup.updater_dir;
    if (!dir.empty())
        opts.MakeDir(dir, 0755);
    if (setup.package_dir) {
        PutHostTree(opts, *setup.package_dir, dir);
    } else {
        PackageSpec spec = setup.package ? *setup.package : SamplePackageFor(opts.model);
        if (spec.unique.empty())
            spec.unique = SamplePackageFor(opts.model).unique;
        char tmpl[] = "/tmp/varn-sim-package-XXXXXX";
        if (!mkdtemp(tmpl))
            throw Error(std::string("mkdtemp: ") + std::strerror(errno));
        struct Cleanup {
            std::string p;
            ~Cleanup()
            {
                std::error_code e;
                fs::remove_all(p, e);
            }
        } cleanup {tmpl};
        BuildPackage(spec, std::string(tmpl) + "/pkg");
        PutHostTree(opts, std::string(tmpl) + "/pkg", dir);
    }
    const std::string updater =
        setup.updater_binary.empty() ? BuildTreePath("updater/updater") : setup.updater_binary;
    const std::string shim =
        setup.shim_library.empty() ? BuildTreePath("sim/shim/libvarnshim.so") : setup.shim_library;
    opts.PutHostFile(dir + "/updater", updater, 0755);
    // Open to every user: a test may run the updater unprivileged.
    opts.MakeDir(fs::path(kShimDevicePath).parent_path().string(), 01777);
    opts.PutHostFile(kShimDevicePath, shim, 0755);
}

void AddShimEnvironment(RunOptions &options, const std::vector<std::string> &faults)
{
    for (const auto &[k, v] : ShimEnvironment(faults))
        options.env[k] = v;
    // The shim is preloaded ahead of the sanitizer runtime of a sanitizer
    // build; tell the runtime that this is intended.
    std::string asan = options.env.count("ASAN_OPTIONS") ? options.env["ASAN_OPTIONS"] : "";
    if (asan.empty())
        if (const char *v = std::getenv("ASAN_OPTIONS"))
            asan = v;
    options.env["ASAN_OPTIONS"] = (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0";
}

std::vector<std::string> HistoryTexts(const std::string &history)
{
    std::vector<std::string> out;
    std::istringstream in(history);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
}

std::map<std::string, std::string> MessageKeys(const std::string &message)
{
    std::map<std::string, std::string> keys;
    std::istringstream in(message);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        std::string v = line.substr(eq + 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == ' '))
            v.pop_back();
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        keys.emplace(line.substr(0, eq), v);
    }
    return keys;
}

UpdateOutcome CollectOutcome(Device &dev, RunResult run)
{
    UpdateOutcome out;
    out.exit = run.signal == 0 ? run.exit_status : -1;
    out.journal = ParseShimJournal(dev.TryReadFile(kShimJournalDevicePath).value_or(""));
    out.progress = out.journal.ProgressLines();
    out.syscalls = out.journal.SyscallTexts();
    out.progress_final_raw = dev.TryReadFile(kProgressFile).value_or("");
    out.progress_final = NormalizeProgress(out.progress_final_raw);
    out.message = MessageKeys(dev.TryReadFile(kMessageFile).value_or(""));
    if (const auto reason = dev.TryReadFile(kReasonFile))
        out.reason = MessageKeys(*reason);
    const std::string history = dev.TryReadFile(kHistoryFile).value_or("");
    std::istringstream in(history);
    for (std::string line; std::getline(in, line);)
        out.history_raw.push_back(line);
    out.history = HistoryTexts(history);
    for (const auto &l : run.syslog)
        out.syslog.push_back(l.text);
    out.kernel_journal = dev.KernelJournal();
    out.unfired_faults = dev.UnfiredFaults();
    out.run = std::move(run);
    return out;
}

UpdateOutcome RunUpdate(Device &dev, const std::vector<std::string> &args,
                        const std::vector<std::string> &faults, RunOptions options,
                        const std::string &program)
{
    // Each run gets its own journal and history.
    if (dev.Exists(kShimJournalDevicePath))
        dev.Remove(kShimJournalDevicePath);
    const size_t history_before = dev.TryReadFile(kHistoryFile).value_or("").size();
    const size_t kernel_before = dev.KernelJournal().size();

    AddShimEnvironment(options, faults);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    UpdateOutcome out = CollectOutcome(dev, dev.Run(argv, options));
    out.kernel_journal.erase(out.kernel_journal.begin(),
                             out.kernel_journal.begin() +
                                 static_cast<std::ptrdiff_t>(std::min(kernel_before, out.kernel_journal.size())));
    if (history_before > 0) {
        const std::string all = dev.TryReadFile(kHistoryFile).value_or("");
        const std::string mine = all.size() > history_before ? all.substr(history_before) : "";
        out.history = HistoryTexts(mine);
        out.history_raw.clear();
        std::istringstream in(mine);
        for (std::string line; std::getline(in, line);)
            out.history_raw.push_back(line);
    }
    return out;
}

}  // namespace sim
