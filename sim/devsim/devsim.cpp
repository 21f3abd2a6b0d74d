// devsim: runs the updater on a simulated device, for people and scripts.
//
//   devsim run [--model flash|emmc|usb] [--package DIR] [--installer]
//              [--volume-size MIB] [--set PATH:KEY=VALUE]... [--put HOSTFILE:PATH]...
//              [--fail NAME=VALUE]... [--locked PART]... [--keep DIR] [--json FILE|-]
//              [--quiet] [--dual-head] [--hda1-size MIB] [storage options (storage_args.h)...]
//              [--services DIR (service_args.h)] [-- UPDATER-ARGS...]
//   devsim --help
//
// It checks every argument first (the host paths it is given, the device
// paths it is to write and the room there), builds a device of the model,
// copies the package (default: the model's sample package) and the built
// updater into /volume1/upd@te (files given on the host go in pieces as the
// device is built, never whole through memory), runs /volume1/upd@te/updater
// with the arguments from "/", draws the progress while it runs (unless
// --quiet or the output is not a terminal) and prints a report that ends
// with the verdict. Its exit status is the updater's; when the simulator
// itself fails it prints one line on standard error and exits 125. It runs
// as root on the user's machine: it writes only inside its device, into the
// --keep directory and the --json file (a generated package is made under
// $TMPDIR and removed again). Ctrl-C, SIGTERM or SIGHUP ends a run at any
// point within moments: the device is torn down, the generated package
// removed, and devsim ends by the signal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "args.h"
#include "device/sim_util.h"
#include "host_paths.h"
#include "package/interrupt.h"
#include "package/temp_dir.h"
#include "report.h"
#include "storage_args.h"
#include "updaterun/updaterun.h"
#include "verdict.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSimulatorFailed = 125;

// A program of the build tree this devsim belongs to (<build>/sim/devsim/
// devsim), unless $VARN_BUILD_DIR names another.
std::string BuiltProgram(const std::string &rel)
{
    if (const char *d = std::getenv("VARN_BUILD_DIR"); !(d && *d)) {
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        const fs::path candidate = exe.parent_path().parent_path().parent_path() / rel;
        if (!ec && fs::exists(candidate))
            return candidate.string();
    }
    return sim::BuildTreePath(rel);
}

struct PutFile {
    std::string host, device;
    sim::HostSource source;
};

std::string Mib(std::uint64_t bytes)
{
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}

// The package and the updater go to the updater directory's volume: what
// cannot fit it is refused before a package is generated or a device built.
void CheckPackageFits(const std::string &what, std::uint64_t bytes, const sim::DeviceOptions &opts)
{
    for (const sim::Volume &v : opts.volumes) {
        if (std::string(sim::kUpdaterDir).rfind(v.path + "/", 0) != 0)
            continue;
        const std::uint64_t room = (v.size_kib ? v.size_kib : std::uint64_t{v.size_mib} * 1024) * 1024;
        if (bytes > room)
            throw devsim::UsageError(what + ": the package and the updater take " + Mib(bytes) + ", more than " +
                                     v.path + " holds (" + Mib(room) + "; --volume-size gives it more)");
    }
}

// The bytes of a generated package's files, at least (compression does
// not shrink its archives' noise).
std::uint64_t SpecBytes(const sim::PackageSpec &spec)
{
    std::uint64_t bytes = 0;
    for (const sim::ArchiveSpec *archive : {&spec.hda1, &spec.indexdb, &spec.varnhdpack_img})
        for (const auto &[name, size] : archive->files)
            bytes += archive->present ? size : 0;
    if (spec.packages)
        for (const auto &[name, size] : *spec.packages)
            bytes += size;
    for (const auto &[name, file] : spec.extra_files)
        bytes += file.content.size();
    return bytes;
}

// A --set or --put into a directory the device does not have is a typo
// that would quietly make a new file, and a file larger than the room
// where it goes cannot be placed: both looked up on a device built with
// everything but those files, before the real one. (A pipe's size is known
// only as it is copied: one that outgrows its room fails the build there.)
void CheckDeviceTargets(const sim::DeviceOptions &opts, const std::vector<PutFile> &puts,
                        const std::vector<devsim::Args::KeySet> &sets)
{
    sim::Device probe(opts);
    auto check = [&probe](const std::string &what, const std::string &path, bool file_only) {
        const std::string parent = fs::path(path).parent_path().string();
        if (!probe.IsDir(parent.empty() ? "/" : parent))
            throw devsim::UsageError(what + ": the device has no directory " + parent +
                                     " (a new file there is taken for a typo)");
        if (file_only && probe.IsDir(path))
            throw devsim::UsageError(what + ": " + path + " is a directory on the device");
    };
    for (const PutFile &p : puts)
        check("--put " + p.host + ":" + p.device, p.device, true);
    for (const devsim::Args::KeySet &s : sets)
        check("--set " + s.path + ":" + s.key + "=" + s.value, s.path, true);

    if (puts.empty())
        return;
    // The room of each target's file system, as the device sees it: one
    // line "FSID BLOCK FREE REPLACED" per put (REPLACED: the bytes of a file
    // the put replaces).
    const sim::RunResult room = probe.RunFunction([&puts]() -> int {
        for (const PutFile &p : puts) {
            struct statvfs vfs {};
            if (::statvfs(fs::path(p.device).parent_path().c_str(), &vfs) != 0)
                return 1;
            struct stat st {};
            const bool replaced = ::lstat(p.device.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            std::printf("%llu %llu %llu %llu\n", static_cast<unsigned long long>(vfs.f_fsid),
                        static_cast<unsigned long long>(vfs.f_frsize),
                        static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize,
                        replaced ? static_cast<unsigned long long>(st.st_blocks) * 512 : 0ULL);
        }
        return 0;
    });
    if (!room.ok())
        throw sim::Error("cannot look at the room on the device (" + room.Describe() + ")");
    std::istringstream lines(room.stdout_text);
    std::map<std::uint64_t, std::uint64_t> left;  // bytes, by file system
    for (const PutFile &p : puts) {
        std::uint64_t fsid = 0, block = 1, free = 0, replaced = 0;
        if (!(lines >> fsid >> block >> free >> replaced) || block == 0)
            throw sim::Error("cannot look at the room on the device");
        if (p.source.pipe)
            continue;
        std::uint64_t &room_left = left.try_emplace(fsid, free).first->second;
        room_left += replaced;
        const std::uint64_t blocks = p.source.size / block + (p.source.size % block != 0);
        if (blocks > room_left / block)
            throw devsim::UsageError("--put " + p.host + ":" + p.device + ": " + p.host + " holds " +
                                     std::to_string(p.source.size) + " bytes, more than the room left for it in " +
                                     fs::path(p.device).parent_path().string() + " on the device (" +
                                     std::to_string(free) + " bytes free)");
        room_left -= blocks * block;
    }
}

int Run(const devsim::Args &a)
{
    // A signal is only noted here: every wait of the run (the package's
    // generation, the device's build, the updater's run, the copy for
    // --keep) gives up on it, what the run made goes while the stack
    // unwinds (the device before the scope), and the scope's end raises the
    // signal again.
    sim::InterruptScope interrupt;
    sim::SetInterruptCheck([] { return sim::InterruptSignal() != 0; });
    // Human output goes to standard error when the JSON takes standard output.
    std::FILE *out = a.json && *a.json == "-" ? stderr : stdout;

    // The host paths first: nothing is built before they are known to be
    // right, and nothing outside them is ever written.
    if (a.keep)
        devsim::CheckKeepTarget(*a.keep);
    if (a.json)
        devsim::CheckJsonTarget(*a.json);
    std::uint64_t package_bytes = 0;
    if (a.package)
        package_bytes = devsim::CheckPackageDir(*a.package);
    std::vector<PutFile> puts;
    for (const auto &[host, device] : a.puts)
        puts.push_back({host, device, devsim::OpenPutSource(host)});

    std::string why;
    if (!sim::CanBuildDevices(&why))
        throw sim::Error(why);

    sim::DeviceOptions opts;
    opts.model = a.model;
    opts.installer = a.installer;
    if (a.volume_mib)
        opts.AddVolume("/volume1", a.volume_mib);
    const std::vector<std::string> shim_faults =
        sim::ApplyProgramFaults(opts, sim::ApplyFlashFaults(opts, sim::ApplyBootFaults(opts, a.faults)));
    for (const std::string &part : a.locked)
        opts.Kernel().locked.push_back(part);
    if (a.cmdline)
        opts.SetProc("cmdline", *a.cmdline + "\n");
    if (a.dyn_module)
        opts.Kernel().dyn_module = *a.dyn_module;
    if (a.dual_head)
        opts.Put("/tmp/.dualhead", "");
    devsim::ApplyStorageArgs(a.storage, &opts);
    devsim::ApplyServiceArgs(a.services, &opts);

    sim::UpdateSetup setup;
    setup.package_dir = a.package;
    setup.updater_binary = BuiltProgram("updater/updater");
    setup.shim_library = BuiltProgram("sim/shim/libvarnshim.so");
    for (const std::string &p : {setup.updater_binary, setup.shim_library})
        if (!fs::exists(p))
            throw sim::Error("not built: " + p);
    const std::uint64_t updater_bytes = fs::file_size(setup.updater_binary);
    if (a.package)
        CheckPackageFits("--package " + *a.package, package_bytes + updater_bytes, opts);
    if (a.hda1_mib) {
        setup.package = sim::SamplePackageFor(a.model);
        sim::SetSystemArchiveSize(*setup.package, a.hda1_mib << 20);
        CheckPackageFits("--hda1-size " + std::to_string(a.hda1_mib), SpecBytes(*setup.package) + updater_bytes,
                         opts);
    }
    std::optional<sim::Device> built;
    {
        // A generated package is built on the host and, like a --package,
        // copied in pieces as the device is built, never whole through
        // memory; it is removed once the device holds it.
        std::optional<sim::HostTempDir> generated;
        if (!a.package) {
            generated.emplace("varn-devsim-package");
            setup.package_dir = generated->path() + "/pkg";
            sim::BuildPackage(setup.package.value_or(sim::SamplePackageFor(a.model)), *setup.package_dir);
        }
        sim::PrepareUpdate(opts, setup);
        if (!puts.empty() || !a.sets.empty())
            CheckDeviceTargets(opts, puts, a.sets);
        for (const auto &[lang, texts] : a.texts)
            opts.Put(setup.updater_dir + "/texts/" + lang + "/strings", sim::StringsText(texts));
        // Each put is copied in pieces from devsim's open file as the
        // device is built.
        for (const PutFile &p : puts)
            opts.PutHostFile(p.device, sim::detail::FdPath(p.source.fd.get()), p.source.mode);
        for (const auto &s : a.sets)
            opts.Set(s.path, s.key, s.value);
        built.emplace(opts);
    }
    sim::Device &dev = *built;
    std::vector<std::unique_ptr<devsim::MediaWatch>> watches = devsim::WatchMedia(dev);
    devsim::ProgressBar bar(out, !a.quiet && isatty(fileno(out)));
    sim::RunOptions ro;
    ro.on_poll = [&] { bar.Draw(dev.TryReadFile("/tmp/update.progress").value_or("")); };
    const sim::UpdateOutcome o = sim::RunUpdate(dev, a.updater_args, shim_faults, ro);
    sim::ThrowIfInterrupted();
    bar.Draw(o.progress_final_raw);
    bar.Finish();
    if (o.run.timed_out)
        throw sim::Error("the updater did not end in time");

    devsim::RunReport report;
    report.outcome = &o;
    report.exit = o.run.signal ? 128 + o.run.signal : o.run.exit_status;
    report.stage = o.progress_final.size() >= 2 && o.progress_final[1] == ':' ? o.progress_final[0] : 0;
    for (const auto &w : watches)
        report.media.push_back(w->After(dev, o));
    report.services = devsim::ReadServiceLayers(dev);
    report.services_given = a.services.dir.has_value();
    report.placement = sim::PlacementResults(dev);
    report.recovery = sim::RecoveryDirectory(dev, &report.recovery_list);
    if (a.keep) {
        try {
            report.root = dev.KeepTo(*a.keep);
        } catch (const std::exception &e) {
            report.keep_error = e.what();
        }
        sim::ThrowIfInterrupted();
    }
    std::string json_error;
    if (a.json) {
        try {
            devsim::WriteJsonTarget(*a.json, devsim::Json(report));
        } catch (const std::exception &e) {
            json_error = e.what();
        }
    }
    devsim::PrintReport(out, report);
    // The verdict stands; what devsim could not do after the run is its own
    // failure.
    if (!report.keep_error.empty())
        throw sim::Error("cannot keep the device root: " + report.keep_error);
    if (!json_error.empty())
        throw sim::Error(json_error);
    return report.exit;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        const devsim::Args args = devsim::Parse(argc, argv);
        if (args.help) {
            devsim::PrintUsage(stdout);
            return 0;
        }
        return Run(args);
    } catch (const devsim::UsageError &e) {
        // A bad command line is a failure of devsim itself, never to be
        // mistaken for an exit status of the updater.
        std::fprintf(stderr, "devsim: %s (devsim --help for the usage)\n", e.what());
        return kSimulatorFailed;
    } catch (const std::exception &e) {
        std::string msg = e.what();
        for (char &c : msg)
            if (c == '\n')
                c = ' ';
        std::fprintf(stderr, "devsim: %s\n", msg.c_str());
        return kSimulatorFailed;
    } catch (...) {
        std::fprintf(stderr, "devsim: an unexpected failure of the simulator\n");
        return kSimulatorFailed;
    }
}
