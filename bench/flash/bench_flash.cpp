// Benchmark of the flash write (run by hand, never by the test suite):
//
//   build/default/bench/flash/bench_flash [--kernel MIB] [--ramdisk MIB] [--rounds N]
//
// On one simulated flash of 16 MiB with 64 KiB erase blocks (the flash
// model's preset), with a package that changes the kernel ("zImage") and
// the ramdisk ("rd.bin"), it times in one run:
//   (a) the updater's write and verification: UPDTDoPatch of that plan
//       (unlock, erase, write in 16 KiB blocks, read back in 8 KiB blocks,
//       FIS record), run inside the device;
//   (b) mtd-utils' "flashcp -v" of the same images to the same partitions;
//   (c) the floor: "dd bs=16384" of the same bytes to the partitions, then
//       "cmp -n" of the same files against them;
// and prints the ratios a/c and a/b (best of the rounds), then the peak RSS
// of the updater program running the whole update (a group update, so
// without the backup) with small and with large images (it streams in
// fixed blocks, so the two should match; the figure is the largest of the
// updater and the programs it starts, as GNU time reports it).
// Needs root, like the simulated device.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/flash_layout.h"
#include "package/flash_images.h"
#include "updater.h"
#include "updaterun/updaterun.h"

namespace {

constexpr char kDir[] = "/volume1/upd@te";

struct Options {
    double kernel_mib = 2.5;
    double ramdisk_mib = 8;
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

// (a), (b), (c) once, inside the device; prints "a b c" seconds.
int TimeRound(uint64_t kernel, uint64_t ramdisk)
{
    if (chdir(kDir) != 0)
        return 2;
    std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", kDir);
    gblGroupUpdate = 1;
    UPDTInitPatchTables(0);
    int cb = 0;
    if (VARNMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cb) <= 0)
        return 3;
    std::vector<VARN_MTD_PART_INFO> recs(static_cast<size_t>(cb) / sizeof(VARN_MTD_PART_INFO));
    const int n = VARNMTDGetPartitionInfo(gszDevMtdPartition, recs.data(), cb, &cb);
    if (n <= 0 || UPDTInitPatchInfo(recs.data(), n) != 0)
        return 4;
    gullTotalWork = gullErasedWork = gullDoneWork = 0;
    auto t = std::chrono::steady_clock::now();
    if (UPDTDoPatch(recs.data(), n) != 0)
        return 5;
    const double a = Seconds(t);

    t = std::chrono::steady_clock::now();
    if (Sh("flashcp -v zImage /dev/mtd1 >/dev/null && flashcp -v rd.bin /dev/mtd2 >/dev/null") != 0)
        return 6;
    const double b = Seconds(t);

    // The partitions hold the images now: dd programs the same bytes again
    // (NOR only clears bits), and cmp reads all of them back.
    const std::string dd = "dd if=zImage of=/dev/mtd1 bs=16384 2>/dev/null && dd if=rd.bin of=/dev/mtd2 bs=16384 "
                           "2>/dev/null && cmp -n " +
                           std::to_string(kernel) + " zImage /dev/mtd1 && cmp -n " + std::to_string(ramdisk) +
                           " rd.bin /dev/mtd2";
    t = std::chrono::steady_clock::now();
    if (Sh(dd) != 0)
        return 7;
    const double c = Seconds(t);
    std::printf("%.6f %.6f %.6f\n", a, b, c);
    return 0;
}

sim::FlashImagesSpec Images(uint64_t kernel, uint64_t ramdisk)
{
    sim::FlashImagesSpec images;
    images.sizes["zImage"] = kernel;
    images.sizes["rd.gz"] = ramdisk;
    images.fis_directory = false;
    return images;
}

long PeakRss(uint64_t kernel, uint64_t ramdisk, int *exit_status)
{
    sim::DeviceOptions opts;
    sim::UpdateSetup setup;
    sim::PackageSpec spec = sim::SamplePackageFor(sim::Model::Flash);
    for (const char *f : {"RedBoot.msys", "zImage", "rd.bin", "vendor", "RedBoot Config", "FIS Directory"})
        spec.extra_files.erase(f);
    sim::AddFlashImages(spec, simkernel::PresetLayout(simkernel::FlashModel::Flash), Images(kernel, ramdisk));
    setup.package = spec;
    sim::PrepareUpdate(opts, setup);
    sim::Device dev(opts);
    // GNU time forks the updater itself: a child of the simulator would
    // carry the simulator's resident pages (the images) into its peak.
    sim::RunOptions ro;
    sim::AddShimEnvironment(ro, {});
    const sim::RunResult r = dev.Run({"/usr/bin/time", "-f", "peak %M", "/volume1/upd@te/updater", "-g"}, ro);
    const auto at = r.stderr_text.rfind("peak ");
    const int st = r.exit_status;
    const long rss = at == std::string::npos ? -1 : std::atol(r.stderr_text.c_str() + at + 5);
    if (rss < 0)
        std::fprintf(stderr, "bench_flash: no peak RSS from the update run: %s\n%s", r.Describe().c_str(),
                     r.stderr_text.c_str());
    *exit_status = st;
    return rss;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--kernel")
            o.kernel_mib = std::atof(argv[i + 1]);
        else if (k == "--ramdisk")
            o.ramdisk_mib = std::atof(argv[i + 1]);
        else if (k == "--rounds")
            o.rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    std::string why;
    if (!sim::CanBuildDevices(&why)) {
        std::fprintf(stderr, "bench_flash: %s\n", why.c_str());
        return 2;
    }
    const auto kernel = static_cast<uint64_t>(o.kernel_mib * 1024 * 1024);
    const auto ramdisk = static_cast<uint64_t>(o.ramdisk_mib * 1024 * 1024);
    const simkernel::FlashLayout flash = simkernel::PresetLayout(simkernel::FlashModel::Flash);

    sim::DeviceOptions opts;
    const sim::FlashImagesSpec images = Images(kernel, ramdisk);
    for (const char *part : {"zImage", "rd.gz"})
        opts.Put(std::string(kDir) + "/" + sim::FlashImageFile(part), sim::FlashImageBytes(images, part, &flash));
    sim::Device dev(opts);

    std::printf("flash: 16 MiB, erase blocks of 64 KiB; kernel %.2f MiB, ramdisk %.2f MiB; %d rounds\n",
                o.kernel_mib, o.ramdisk_mib, o.rounds);
    std::printf("%-6s %12s %12s %12s\n", "round", "updater (a)", "flashcp (b)", "dd+cmp (c)");
    double best_a = 1e9, best_b = 1e9, best_c = 1e9;
    for (int round = 1; round <= o.rounds; ++round) {
        const sim::RunResult r = dev.RunFunction([&] { return TimeRound(kernel, ramdisk); });
        double a = 0, b = 0, c = 0;
        if (!r.ok() || std::sscanf(r.stdout_text.c_str(), "%lf %lf %lf", &a, &b, &c) != 3) {
            std::fprintf(stderr, "bench_flash: round %d failed: %s\n%s", round, r.Describe().c_str(),
                         r.stderr_text.c_str());
            return 1;
        }
        std::printf("%-6d %11.3fs %11.3fs %11.3fs\n", round, a, b, c);
        best_a = std::min(best_a, a);
        best_b = std::min(best_b, b);
        best_c = std::min(best_c, c);
    }
    const double mib = static_cast<double>(kernel + ramdisk) / (1024.0 * 1024.0);
    std::printf("best   %11.3fs %11.3fs %11.3fs   (%.1f / %.1f / %.1f MiB/s)\n", best_a, best_b, best_c,
                mib / best_a, mib / best_b, mib / best_c);
    std::printf("a/c = %.2f (goal <= 1.2)   a/b = %.2f (goal <= 1.0)\n", best_a / best_c, best_a / best_b);

    int st_small = -1, st_large = -1;
    const long rss_small = PeakRss(1024 * 1024, 2 * 1024 * 1024, &st_small);
    const long rss_large = PeakRss(3 * 1024 * 1024 - 4096, 11 * 1024 * 1024, &st_large);
    std::printf("updater peak RSS, whole update (-g): %ld KiB with 3 MiB of images (exit %d), "
                "%ld KiB with 14 MiB (exit %d)\n",
                rss_small, st_small, rss_large, st_large);
    return 0;
}
