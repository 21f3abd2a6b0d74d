// Benchmark of the flash write (run by hand, never by the test suite):
//
//   build/default/bench/flash/bench_flash [--kernel MIB] [--ramdisk MIB] [--rounds N]
//
// What it measures: the cost of the requests the updater makes of the
// simulated device's flash (a FUSE server: every erase, write and read is a
// round trip through the kernel to it), not the timings of NOR flash, which
// a real device adds on top and which are the same for every side.
//
// On one simulated flash of 16 MiB with 64 KiB erase blocks (the flash
// model's preset), with images for the kernel ("zImage" on /dev/mtd1) and
// the ramdisk ("rd.bin" on /dev/mtd2), three sides do the same work on the
// same bytes, in every round, in turn:
//   updater  UPDTDoPatch of that plan, as a group update runs it (no
//            backup): unlock, erase the whole partition, write in 16 KiB
//            blocks, read back and compare in 8 KiB blocks, FIS record;
//   flashcp  mtd-utils' "flashcp -A -v" of each image: erase the whole
//            partition, write, read back and compare (its own block size);
//   floor    the least a program can do in-process for the same result:
//            unlock and erase each whole partition in one request each, write
//            the image in 16 KiB blocks, read both back in 8 KiB blocks and
//            compare, as the updater's I/O sizes are.
// It prints each side's median and minimum over the rounds (at least 20 by
// default), the ratios updater/floor (goal: at most 1.2) and updater/flashcp
// (goal: at most 1.0), and the peak RSS of the updater program running the
// whole update with small and large images (it streams in fixed blocks, so
// the two should match; the figure is the largest of the updater and the
// programs it starts, as GNU time reports it). Needs root, like the
// simulated device.
#include <fcntl.h>
#include <sched.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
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
#include "vlibc_cxx.h"

namespace {

constexpr char kDir[] = "/volume1/upd@te";
constexpr int kSides = 3;
constexpr const char *kSideNames[kSides] = {"updater", "flashcp -A -v", "floor"};

struct Options {
    double kernel_mib = 2.5;
    double ramdisk_mib = 8;
    int rounds = 21;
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

// The updater's flash write of the plan: every partition with an image.
bool UpdaterSide()
{
    std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", kDir);
    gblGroupUpdate = 1;
    UPDTInitPatchTables(0);
    int cb = 0;
    if (VARNMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cb) <= 0)
        return false;
    std::vector<VARN_MTD_PART_INFO> recs(static_cast<size_t>(cb) / sizeof(VARN_MTD_PART_INFO));
    const int n = VARNMTDGetPartitionInfo(gszDevMtdPartition, recs.data(), cb, &cb);
    if (n <= 0 || UPDTInitPatchInfo(recs.data(), n) != 0)
        return false;
    gullTotalWork = gullErasedWork = gullDoneWork = 0;
    return UPDTDoPatch(recs.data(), n) == 0;
}

bool FlashcpSide()
{
    return Sh("flashcp -A -v zImage /dev/mtd1 >/dev/null && flashcp -A -v rd.bin /dev/mtd2 >/dev/null") == 0;
}

// Reads exactly n bytes unless the file ends first.
ssize_t ReadFull(int fd, char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool FloorOne(const char *image, const char *dev)
{
    const vlibc::UniqueFd mtd(open(dev, O_RDWR | O_CLOEXEC));
    mtd_info_user info {};
    if (!mtd || ioctl(mtd.get(), MEMGETINFO, &info) != 0)
        return false;
    erase_info_user whole {0, info.size};
    if (ioctl(mtd.get(), MEMUNLOCK, &whole) != 0 || ioctl(mtd.get(), MEMERASE, &whole) != 0)
        return false;
    std::vector<char> a(16384), b(8192);
    {
        const vlibc::UniqueFd src(open(image, O_RDONLY | O_CLOEXEC));
        if (!src)
            return false;
        for (ssize_t n; (n = ReadFull(src.get(), a.data(), 16384)) > 0;)
            if (write(mtd.get(), a.data(), static_cast<size_t>(n)) != n)
                return false;
    }
    const vlibc::UniqueFd src(open(image, O_RDONLY | O_CLOEXEC));
    const vlibc::UniqueFd back(open(dev, O_RDONLY | O_CLOEXEC));
    if (!src || !back)
        return false;
    for (ssize_t n; (n = ReadFull(src.get(), a.data(), 8192)) > 0;)
        if (ReadFull(back.get(), b.data(), static_cast<size_t>(n)) != n || std::memcmp(a.data(), b.data(), n) != 0)
            return false;
    return true;
}

bool FloorSide()
{
    return FloorOne("zImage", "/dev/mtd1") && FloorOne("rd.bin", "/dev/mtd2");
}

// One round inside the device: the three sides in the given order; prints
// their seconds in side order.
int TimeRound(int first)
{
    if (chdir(kDir) != 0)
        return 2;
    double t[kSides] = {};
    for (int k = 0; k < kSides; ++k) {
        const int side = (first + k) % kSides;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = side == 0 ? UpdaterSide() : side == 1 ? FlashcpSide() : FloorSide();
        t[side] = Seconds(start);
        if (!ok)
            return 10 + side;
    }
    std::printf("%.6f %.6f %.6f\n", t[0], t[1], t[2]);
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

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Usage()
{
    std::fprintf(stderr, "usage: bench_flash [--kernel MIB] [--ramdisk MIB] [--rounds N]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i += 2) {
        const std::string k = argv[i];
        if (i + 1 >= argc)
            return Usage();
        char *end = nullptr;
        const double v = std::strtod(argv[i + 1], &end);
        if (*end || v <= 0)
            return Usage();
        if (k == "--kernel")
            o.kernel_mib = v;
        else if (k == "--ramdisk")
            o.ramdisk_mib = v;
        else if (k == "--rounds")
            o.rounds = static_cast<int>(v);
        else
            return Usage();
    }
    // One processor for the sides and the device's FUSE server (started
    // from here, so it inherits the mask): spread over several, each request
    // waits for a cross-processor wake-up, which on a virtual machine costs
    // more than the request and strikes some rounds and not others.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed))
                continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (sched_setaffinity(0, sizeof one, &one) == 0)
                std::printf("pinned to processor %d\n", cpu);
            break;
        }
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

    std::printf("flash: 16 MiB, erase blocks of 64 KiB; kernel %.2f MiB on a 3 MiB partition, ramdisk %.2f MiB on "
                "a 12 MiB one; every side erases both whole partitions, writes and reads back the images; %d rounds\n",
                o.kernel_mib, o.ramdisk_mib, o.rounds);
    std::printf("%-6s %12s %14s %12s\n", "round", kSideNames[0], kSideNames[1], kSideNames[2]);
    std::vector<double> times[kSides];
    for (int round = 1; round <= o.rounds; ++round) {
        const int first = (round - 1) % kSides;
        const sim::RunResult r = dev.RunFunction([first] { return TimeRound(first); });
        double t[kSides] = {};
        if (!r.ok() || std::sscanf(r.stdout_text.c_str(), "%lf %lf %lf", &t[0], &t[1], &t[2]) != 3) {
            std::fprintf(stderr, "bench_flash: round %d failed: %s\n%s", round, r.Describe().c_str(),
                         r.stderr_text.c_str());
            return 1;
        }
        std::printf("%-6d %11.3fs %13.3fs %11.3fs\n", round, t[0], t[1], t[2]);
        for (int s = 0; s < kSides; ++s)
            times[s].push_back(t[s]);
    }
    const double mib = static_cast<double>(kernel + ramdisk) / (1024.0 * 1024.0);
    double med[kSides], min[kSides];
    for (int s = 0; s < kSides; ++s) {
        med[s] = Median(times[s]);
        min[s] = *std::min_element(times[s].begin(), times[s].end());
    }
    std::printf("median %11.3fs %13.3fs %11.3fs\n", med[0], med[1], med[2]);
    std::printf("min    %11.3fs %13.3fs %11.3fs\n", min[0], min[1], min[2]);
    std::printf("        (%.1f / %.1f / %.1f MiB/s of images at the median)\n", mib / med[0], mib / med[1],
                mib / med[2]);
    std::printf("updater/floor   = %.2f median, %.2f min (goal <= 1.2)\n", med[0] / med[2], min[0] / min[2]);
    std::printf("updater/flashcp = %.2f median, %.2f min (goal <= 1.0)\n", med[0] / med[1], min[0] / min[1]);

    int st_small = -1, st_large = -1;
    const long rss_small = PeakRss(1024 * 1024, 2 * 1024 * 1024, &st_small);
    const long rss_large = PeakRss(3 * 1024 * 1024 - 4096, 11 * 1024 * 1024, &st_large);
    std::printf("updater peak RSS, whole update (-g): %ld KiB with 3 MiB of images (exit %d), "
                "%ld KiB with 14 MiB (exit %d)\n",
                rss_small, st_small, rss_large, st_large);
    return 0;
}
