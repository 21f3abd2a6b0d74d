// Benchmark of the system archive placement (run by hand, never by the test
// suite):
//
//   build/default/bench/placement/bench_placement [--small MIB] [--large MIB] [--rounds N]
//
// For an archive of about --small (default 10) and --large (default 200) MiB
// once extracted (a tar of text-like files that xz shrinks as it does a
// system image), on one volume of the simulated device it times in one run,
// alternating, N rounds each:
//   (a) the placement: UPDTMoveOrExtractPatch with -x (fork, xz in the
//       child, progress once a second, the checksum line), run inside the
//       device with the real one-second wait (no shortened sleeps);
//   (b) the floor: "xz -cd hda1.tgz > raw.tar" of the same archive to the
//       same volume;
// and prints median and minimum of each and the ratio a/b (goal <= 1.1 for
// the large archive). Then the peak RSS of a whole update run with each
// archive: the updater's own (recorded by the device's shim at its exit)
// and the largest of it and the programs it starts (GNU time, where xz
// usually dominates). It streams, so the figures should match across sizes.
// Needs root, like the simulated device.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "updater.h"
#include "updaterun/updaterun.h"

namespace {

namespace fs = std::filesystem;

constexpr char kDir[] = "/volume1/upd@te";

struct Options {
    double small_mib = 10;
    double large_mib = 200;
    int rounds = 5;
};

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Sh(const std::string &cmd)
{
    const int st = std::system(cmd.c_str());
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Text-like content: lines of words from a small vocabulary in a
// pseudo-random order, so that xz compresses it about four times.
void WriteContent(const std::string &path, std::uint64_t bytes)
{
    static const char *const kWords[] = {"usr", "lib", "share", "locale", "config", "daemon", "volume", "package",
                                         "kernel", "module", "index", "cache", "0x1f", "void", "return", "struct"};
    std::ofstream out(path, std::ios::binary);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::string line;
    std::uint64_t written = 0;
    while (written < bytes) {
        line.clear();
        for (int w = 0; w < 12; ++w) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            const std::uint64_t v = state * 2685821657736338717ULL;
            line += kWords[v % 16];
            line += (v >> 8) % 7 == 0 ? std::to_string((v >> 16) % 100000) : "";
            line += ' ';
        }
        line += '\n';
        out << line;
        written += line.size();
    }
}

struct Archive {
    std::string tgz;            // host path of hda1.tgz
    std::int64_t extract_kib;   // the tar's size
};

// hda1.tgz in a host directory: a tar of one file, compressed with xz.
Archive MakeArchive(const std::string &work, double mib)
{
    const std::string stage = work + "/stage";
    fs::create_directories(stage + "/hda1");
    WriteContent(stage + "/hda1/system.img", static_cast<std::uint64_t>(mib * 1024 * 1024));
    const std::string tar = work + "/hda1.tar";
    Archive a;
    a.tgz = work + "/hda1.tgz";
    if (Sh("tar -C " + stage + " -cf " + tar + " . && xz -T0 -6 -c " + tar + " > " + a.tgz) != 0)
        throw std::runtime_error("cannot make the archive");
    a.extract_kib = static_cast<std::int64_t>(fs::file_size(tar) / 1024);
    fs::remove_all(stage);
    fs::remove(tar);
    return a;
}

// (a) and (b) once, inside the device; prints "a b" seconds.
int TimeRound(std::int64_t extract_kib, bool placement_first)
{
    if (chdir(kDir) != 0)
        return 2;
    std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", kDir);
    std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume1");
    UPDT_PATCH_VERSION ver {};
    ver.llExtractSize = extract_kib;
    double a = 0, b = 0;
    for (int step = 0; step < 2; ++step) {
        if ((step == 0) == placement_first) {
            const auto t = std::chrono::steady_clock::now();
            if (UPDTMoveOrExtractPatch(&ver, 1) != 0)
                return 3;
            a = Seconds(t);
            UPDTRemoveUpgradeFiles();
        } else {
            const auto t = std::chrono::steady_clock::now();
            if (Sh("/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/raw.tar") != 0)
                return 4;
            b = Seconds(t);
            unlink("/volume1/raw.tar");
        }
        sync();
    }
    std::printf("%.6f %.6f\n", a, b);
    return 0;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Peaks {
    long whole_kib = -1;    // GNU time: the largest of the updater and every program it started (xz)
    long updater_kib = -1;  // the updater process alone, as the shim recorded at its exit
};

// The whole update with this archive, under GNU time.
Peaks PeakRss(const Archive &archive, int *exit_status)
{
    sim::DeviceOptions opts;
    opts.AddVolume("/volume1", 1024);
    sim::UpdateSetup setup;
    sim::PackageSpec spec = sim::SamplePackageFor(sim::Model::Emmc);
    // The post-action alone: the eMMC boot partition would not hold a large
    // archive, and the flash stage is measured by bench_flash.
    spec.noflashupdate = true;
    spec.hda1.present = false;
    spec.version_set["extractsize"] = std::to_string(archive.extract_kib);
    setup.package = spec;
    opts.model = sim::Model::Emmc;
    sim::PrepareUpdate(opts, setup);
    opts.PutHostFile(std::string(kDir) + "/hda1.tgz", archive.tgz, 0644);
    sim::Device dev(opts);
    // The real waits, as on the device.
    sim::RunOptions ro;
    sim::AddShimEnvironment(ro, {});
    ro.env["VARN_SHIM_SLEEP_MAX_US"] = "10000000";
    const sim::RunResult r = dev.Run({"/usr/bin/time", "-f", "peak %M", "/volume1/upd@te/updater", "-x"}, ro);
    const auto at = r.stderr_text.rfind("peak ");
    *exit_status = r.exit_status;
    Peaks p;
    if (at != std::string::npos)
        p.whole_kib = std::atol(r.stderr_text.c_str() + at + 5);
    p.updater_kib = sim::ParseShimJournal(dev.TryReadFile(sim::kShimJournalDevicePath).value_or("")).peak_rss_kib;
    return p;
}

int Bench(const Options &o, const std::string &work, double mib, double goal)
{
    const std::string dir = work + "/" + std::to_string(static_cast<int>(mib));
    fs::create_directories(dir);
    const Archive archive = MakeArchive(dir, mib);
    sim::DeviceOptions opts;
    opts.AddVolume("/volume1", 1024);
    opts.PutHostFile(std::string(kDir) + "/hda1.tgz", archive.tgz, 0644);
    sim::Device dev(opts);

    std::printf("archive: %.1f MiB extracted, %.1f MiB compressed; %d rounds\n",
                static_cast<double>(archive.extract_kib) / 1024,
                static_cast<double>(fs::file_size(archive.tgz)) / (1024 * 1024), o.rounds);
    std::printf("%-6s %14s %14s\n", "round", "placement (a)", "xz -d (b)");
    std::vector<double> as, bs;
    for (int round = 1; round <= o.rounds; ++round) {
        const bool first = round % 2 == 1;
        const sim::RunResult r = dev.RunFunction([&] { return TimeRound(archive.extract_kib, first); });
        double a = 0, b = 0;
        if (!r.ok() || std::sscanf(r.stdout_text.c_str(), "%lf %lf", &a, &b) != 2) {
            std::fprintf(stderr, "bench_placement: round %d failed: %s\n%s", round, r.Describe().c_str(),
                         r.stderr_text.c_str());
            return 1;
        }
        std::printf("%-6d %13.3fs %13.3fs\n", round, a, b);
        as.push_back(a);
        bs.push_back(b);
    }
    const double ma = Median(as), mb = Median(bs);
    const double na = *std::min_element(as.begin(), as.end()), nb = *std::min_element(bs.begin(), bs.end());
    std::printf("median %13.3fs %13.3fs   a/b = %.2f\n", ma, mb, ma / mb);
    std::printf("min    %13.3fs %13.3fs   a/b = %.2f%s\n", na, nb, na / nb,
                goal > 0 ? (" (goal <= " + std::to_string(goal).substr(0, 3) + ")").c_str() : "");
    int st = -1;
    const Peaks rss = PeakRss(archive, &st);
    std::printf("whole update (-x) peak RSS: updater %ld KiB, with the programs it started %ld KiB (exit %d)\n\n",
                rss.updater_kib, rss.whole_kib, st);
    fs::remove_all(dir);
    if (st != 0) {
        std::fprintf(stderr, "bench_placement: the update failed (exit %d): its peak RSS is not the placement's\n",
                     st);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--small")
            o.small_mib = std::atof(argv[i + 1]);
        else if (k == "--large")
            o.large_mib = std::atof(argv[i + 1]);
        else if (k == "--rounds")
            o.rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    std::string why;
    if (!sim::CanBuildDevices(&why)) {
        std::fprintf(stderr, "bench_placement: %s\n", why.c_str());
        return 2;
    }
    char tmpl[] = "/tmp/varn-bench-placement-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 2;
    }
    int rc = 0;
    try {
        rc = Bench(o, tmpl, o.small_mib, 0);
        if (rc == 0)
            rc = Bench(o, tmpl, o.large_mib, 1.1);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_placement: %s\n", e.what());
        rc = 1;
    }
    fs::remove_all(tmpl);
    return rc;
}
