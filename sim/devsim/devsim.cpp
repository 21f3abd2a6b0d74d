// devsim: runs the updater on a simulated device, for people and scripts.
//
//   devsim run [--model flash|emmc|usb] [--package DIR] [--installer]
//              [--volume-size MIB] [--set PATH:KEY=VALUE]... [--put HOSTFILE:PATH]...
//              [--fail NAME=VALUE]... [--locked PART]... [--keep DIR] [--json FILE]
//              [--quiet] [storage options (storage_args.h)...] [-- UPDATER-ARGS...]
//
// Faults: syscall405.1=ERRNO and syscall405.0=ERRNO for the shim, and the
// flash faults of the kernel server (mtd.PART.OP=..., see
// kernel/flash_faults.h); --locked starts a flash partition write-protected.
//
// It builds a device of the model, copies the package (default: the model's
// sample package) and the built updater into /volume1/upd@te, runs
// /volume1/upd@te/updater with the arguments from "/", draws the progress
// while it runs (unless --quiet or standard output is not a terminal) and
// prints a summary. Its exit status is the updater's; when the simulator
// itself fails it prints one line on standard error and exits 125.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "storage_args.h"
#include "updaterun/updaterun.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSimulatorFailed = 125;

struct Args {
    sim::Model model = sim::Model::Flash;
    std::optional<std::string> package;
    bool installer = false;
    unsigned volume_mib = 0;
    struct KeySet {
        std::string path, key, value;
    };
    std::vector<KeySet> sets;
    std::vector<std::pair<std::string, std::string>> puts;  // host, device
    std::vector<std::string> faults;
    std::vector<std::string> locked;  // flash partitions that start locked
    std::optional<std::string> keep;
    std::optional<std::string> json;
    bool quiet = false;
    std::vector<std::string> updater_args;
    devsim::StorageArgs storage;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

const char kUsage[] =
    "usage: devsim run [--model flash|emmc|usb] [--package DIR] [--installer]\n"
    "                  [--volume-size MIB] [--set PATH:KEY=VALUE]... [--put HOSTFILE:PATH]...\n"
    "                  [--fail NAME=VALUE]... [--locked PART]... [--keep DIR] [--json FILE]\n"
    "                  [--quiet] [storage options...] [-- UPDATER-ARGS...]\n"
    "--locked PART: the flash partition PART (a name of /proc/mtd) starts write-protected,\n"
    "        as devices ship; repeatable\n"
    "faults: syscall405.1=ERRNO, syscall405.0=ERRNO (a name such as EIO, or a number)\n";

Args Parse(int argc, char **argv)
{
    if (argc < 2 || std::string(argv[1]) != "run")
        throw UsageError("the only command is \"run\"");
    Args a;
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError(opt + " needs a value");
            return argv[++i];
        };
        if (opt == "--") {
            for (++i; i < argc; ++i)
                a.updater_args.push_back(argv[i]);
        } else if (opt == "--model") {
            const std::string m = value();
            const auto model = sim::ModelFromName(m);
            if (!model)
                throw UsageError("unknown model " + m);
            a.model = *model;
        } else if (opt == "--package") {
            a.package = value();
        } else if (opt == "--installer") {
            a.installer = true;
        } else if (opt == "--volume-size") {
            const std::string v = value();
            char *end = nullptr;
            const unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end || n == 0 || n > 1024 * 1024)
                throw UsageError("bad --volume-size " + v);
            a.volume_mib = static_cast<unsigned>(n);
        } else if (opt == "--set") {
            const std::string v = value();
            const auto colon = v.find(':');
            const auto eq = v.find('=', colon == std::string::npos ? 0 : colon);
            if (colon == std::string::npos || eq == std::string::npos || colon == 0 || eq == colon + 1)
                throw UsageError("--set needs PATH:KEY=VALUE, got " + v);
            a.sets.push_back({v.substr(0, colon), v.substr(colon + 1, eq - colon - 1), v.substr(eq + 1)});
        } else if (opt == "--put") {
            const std::string v = value();
            const auto colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 >= v.size() || v[colon + 1] != '/')
                throw UsageError("--put needs HOSTFILE:/DEVICE/PATH, got " + v);
            a.puts.emplace_back(v.substr(0, colon), v.substr(colon + 1));
        } else if (opt == "--fail") {
            a.faults.push_back(value());
        } else if (opt == "--locked") {
            a.locked.push_back(value());
        } else if (opt == "--keep") {
            a.keep = value();
        } else if (opt == "--json") {
            a.json = value();
        } else if (opt == "--quiet") {
            a.quiet = true;
        } else if (opt == "-h" || opt == "--help") {
            throw UsageError("");
        } else {
            bool taken = false;
            try {
                taken = devsim::ParseStorageOption(opt, value, &a.storage);
            } catch (const devsim::StorageUsageError &e) {
                throw UsageError(e.what());
            }
            if (!taken)
                throw UsageError("unknown option " + opt);
        }
    }
    // Check the faults now, so that a typo is a usage error, not a run.
    try {
        sim::DeviceOptions probe;
        probe.model = a.model;
        sim::ShimEnvironment(sim::ApplyFlashFaults(probe, a.faults));
        for (const std::string &part : a.locked)
            if (probe.Kernel().layout.IndexOf(part) < 0) {
                std::string names;
                for (const auto &p : probe.Kernel().layout.parts)
                    names += (names.empty() ? "\"" : ", \"") + p.name + "\"";
                throw UsageError("--locked " + part + ": the " + sim::ModelName(a.model) +
                                 " model's flash has no such partition (" + names + ")");
            }
    } catch (const std::invalid_argument &e) {
        throw UsageError(e.what());
    }
    return a;
}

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

std::string JsonString(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string JsonArray(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + JsonString(items[i]);
    return out + "]";
}

std::string Json(const sim::UpdateOutcome &o, int exit, const std::string &root)
{
    std::ostringstream j;
    j << "{\n";
    j << "  \"exit\": " << exit << ",\n";
    j << "  \"progress\": " << JsonArray(o.progress) << ",\n";
    j << "  \"progress_final\": " << JsonString(o.progress_final) << ",\n";
    j << "  \"history\": " << JsonArray(o.history) << ",\n";
    j << "  \"message\": {";
    bool first = true;
    for (const auto &[k, v] : o.message) {
        j << (first ? "" : ", ") << JsonString(k) << ": " << JsonString(v);
        first = false;
    }
    j << "},\n";
    j << "  \"syslog\": " << JsonArray(o.syslog) << ",\n";
    j << "  \"syscalls\": " << JsonArray(o.syscalls) << ",\n";
    // The kernel server's journal: its own JSON objects, one per event.
    j << "  \"journal\": [";
    for (size_t i = 0; i < o.kernel_journal.size(); ++i)
        j << (i ? ",\n    " : "\n    ") << o.kernel_journal[i].line;
    j << (o.kernel_journal.empty() ? "]" : "\n  ]");
    j << ",\n  \"unfired_faults\": " << JsonArray(o.unfired_faults);
    if (!root.empty())
        j << ",\n  \"root\": " << JsonString(root);
    j << "\n}\n";
    return j.str();
}

// "[##########----------]  P  45%" from the progress file's content.
class ProgressBar {
public:
    explicit ProgressBar(bool on) : on_(on) {}
    void Draw(const std::string &raw)
    {
        if (!on_)
            return;
        const std::string line = sim::NormalizeProgress(raw);
        if (line.empty() || line == last_)
            return;
        last_ = line;
        char stage = '?';
        int value = 0;
        if (line.size() >= 3 && line[1] == ':') {
            stage = line[0];
            value = std::atoi(line.c_str() + 2);
        }
        // R:0 and S:0 are the end of a good run: a full bar.
        const bool done = (stage == 'R' || stage == 'S') && value == 0;
        const int shown = done ? 100 : value < 0 ? 0 : value > 100 ? 100 : value;
        constexpr int kWidth = 40;
        const int filled = shown * kWidth / 100;
        std::string bar(static_cast<size_t>(filled), '#');
        bar += std::string(static_cast<size_t>(kWidth - filled), '-');
        std::printf("\r[%s]  %c %4d%%  %-12s", bar.c_str(), stage, value,
                    value < 0 ? "failed" : done ? "done" : stage == 'A' ? "analysis"
                                                 : stage == 'P' ? "flash"
                                                 : stage == 'C' ? "post-action" : "");
        std::fflush(stdout);
        drawn_ = true;
    }
    void Finish()
    {
        if (drawn_)
            std::printf("\n");
        drawn_ = false;
    }

private:
    bool on_;
    bool drawn_ = false;
    std::string last_;
};

void PrintSummary(const sim::UpdateOutcome &o, int exit, const std::string &root)
{
    std::printf("exit status:    %d%s\n", exit,
                o.run.signal ? (" (killed by signal " + std::to_string(o.run.signal) + ")").c_str() : "");
    std::printf("final progress: %s\n", o.progress_final.empty() ? "(none)" : o.progress_final.c_str());
    std::printf("progress:      ");
    for (const auto &p : o.progress)
        std::printf(" %s", p.c_str());
    std::printf("%s\n", o.progress.empty() ? " (none)" : "");
    std::printf("system call 405:");
    for (const auto &c : o.syscalls)
        std::printf(" [%s]", c.c_str());
    std::printf("%s\n", o.syscalls.empty() ? " (none)" : "");
    std::printf("history:%s\n", o.history_raw.empty() ? " (none)" : "");
    for (const auto &h : o.history_raw)
        std::printf("  %s\n", h.c_str());
    std::printf("message file:%s\n", o.message.empty() ? " (none)" : "");
    for (const auto &[k, v] : o.message)
        std::printf("  %s=\"%s\"\n", k.c_str(), v.c_str());
    std::printf("syslog:%s\n", o.syslog.empty() ? " (none)" : "");
    for (const auto &l : o.syslog)
        std::printf("  %s\n", l.c_str());
    if (!o.run.stderr_text.empty())
        std::printf("standard error of the updater:\n%s", o.run.stderr_text.c_str());
    if (!o.run.stdout_text.empty())
        std::printf("standard output of the updater:\n%s", o.run.stdout_text.c_str());
    // A fault that never met its request tested nothing.
    if (!o.unfired_faults.empty()) {
        std::printf("flash faults that never fired:\n");
        for (const auto &f : o.unfired_faults)
            std::printf("  %s\n", f.c_str());
    }
    if (!root.empty())
        std::printf("device root kept in %s\n", root.c_str());
}

int Run(const Args &a)
{
    std::string why;
    if (!sim::CanBuildDevices(&why))
        throw sim::Error(why);

    sim::DeviceOptions opts;
    opts.model = a.model;
    opts.installer = a.installer;
    if (a.volume_mib)
        opts.AddVolume("/volume1", a.volume_mib);
    const std::vector<std::string> shim_faults = sim::ApplyFlashFaults(opts, a.faults);
    for (const std::string &part : a.locked)
        opts.Kernel().locked.push_back(part);
    devsim::ApplyStorageArgs(a.storage, &opts);

    sim::UpdateSetup setup;
    setup.package_dir = a.package;
    setup.updater_binary = BuiltProgram("updater/updater");
    setup.shim_library = BuiltProgram("sim/shim/libvarnshim.so");
    for (const std::string &p : {setup.updater_binary, setup.shim_library})
        if (!fs::exists(p))
            throw sim::Error("not built: " + p);
    sim::PrepareUpdate(opts, setup);
    for (const auto &[host, device] : a.puts)
        opts.PutHostFile(device, host);
    for (const auto &s : a.sets)
        opts.Set(s.path, s.key, s.value);

    sim::Device dev(opts);
    ProgressBar bar(!a.quiet && isatty(STDOUT_FILENO));
    sim::RunOptions ro;
    ro.on_poll = [&] { bar.Draw(dev.TryReadFile("/tmp/update.progress").value_or("")); };
    const sim::UpdateOutcome o = sim::RunUpdate(dev, a.updater_args, shim_faults, ro);
    bar.Draw(o.progress_final_raw);
    bar.Finish();
    if (o.run.timed_out)
        throw sim::Error("the updater did not end in time");

    const int exit = o.run.signal ? 128 + o.run.signal : o.run.exit_status;
    std::string root;
    if (a.keep)
        root = dev.KeepTo(*a.keep);
    if (a.json) {
        std::ofstream out(*a.json, std::ios::trunc);
        out << Json(o, exit, root);
        if (!out)
            throw sim::Error("cannot write " + *a.json);
    }
    PrintSummary(o, exit, root);
    return exit;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return Run(Parse(argc, argv));
    } catch (const UsageError &e) {
        // Help on request; a bad command line is a failure of devsim itself,
        // never to be mistaken for an exit status of the updater.
        if (!*e.what()) {
            std::fputs(kUsage, stdout);
            std::fputs(sim::kFlashFaultHelp, stdout);
            std::fputs(devsim::kStorageUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "devsim: %s (devsim --help for the usage)\n", e.what());
        return kSimulatorFailed;
    } catch (const std::exception &e) {
        std::string msg = e.what();
        for (char &c : msg)
            if (c == '\n')
                c = ' ';
        std::fprintf(stderr, "devsim: %s\n", msg.c_str());
        return kSimulatorFailed;
    }
}
