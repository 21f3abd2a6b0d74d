// Fixture for end-to-end tests of the updater: a device of one model with a
// package (the model's sample, without the flash stage unless a test wants
// it), the built updater and the shim, built on first use.
#ifndef TESTS_E2E_UPDATE_FIXTURE_H
#define TESTS_E2E_UPDATE_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/device_test.h"
#include "updaterun/updaterun.h"
#include "vlibc.h"

namespace e2e {

using Lines = std::vector<std::string>;

class UpdateTest : public sim::test::DeviceTest {
protected:
    void SetUp() override
    {
        sim::test::DeviceTest::SetUp();
        if (IsSkipped())
            return;
        UseSamplePackage();
    }

    // The model's sample package, without the flash stage.
    void UseSamplePackage()
    {
        spec_ = sim::SamplePackageFor(opts_.model);
        spec_.noflashupdate = true;
    }

    // Back to the start of a test: no device yet, default options and
    // their model's sample package.
    void StartAfresh()
    {
        dev_.reset();
        opts_ = sim::DeviceOptions {};
        UseSamplePackage();
    }

    // The model must be chosen before the first Device() or Run().
    void UseModel(sim::Model model)
    {
        opts_.model = model;
        const bool noflash = spec_.noflashupdate;
        spec_ = sim::SamplePackageFor(model);
        spec_.noflashupdate = noflash;
    }

    sim::Device &Device()
    {
        if (!dev_) {
            sim::UpdateSetup setup;
            setup.package = spec_;
            sim::PrepareUpdate(opts_, setup);
            dev_ = std::make_unique<sim::Device>(opts_);
        }
        return *dev_;
    }

    sim::UpdateOutcome Run(const std::vector<std::string> &args,
                           const std::vector<std::string> &faults = {},
                           sim::RunOptions options = {})
    {
        return sim::RunUpdate(Device(), args, faults, std::move(options));
    }

    // The installed updater run as the unprivileged user 65534 from `cwd`,
    // for failures that root's rights would hide.
    sim::UpdateOutcome RunAsNobody(const std::string &cwd, const std::vector<std::string> &args)
    {
        sim::RunOptions ro;
        ro.cwd = cwd;
        sim::AddShimEnvironment(ro, {});
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", "--inh-caps=-all", "/volume1/upd@te/updater"};
        argv.insert(argv.end(), args.begin(), args.end());
        return sim::CollectOutcome(Device(), Device().Run(argv, ro));
    }

    // The syslog texts of a run that contain `needle`.
    static bool Logged(const sim::UpdateOutcome &o, const std::string &needle)
    {
        return std::any_of(o.syslog.begin(), o.syslog.end(),
                           [&](const std::string &l) { return l.find(needle) != std::string::npos; });
    }
    // Index of the first syslog text containing needle, or -1.
    static int LogIndex(const sim::UpdateOutcome &o, const std::string &needle)
    {
        for (size_t i = 0; i < o.syslog.size(); ++i)
            if (o.syslog[i].find(needle) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }

    // The syslog texts without their "updater:<line> " prefix (which must be
    // there, with a line number).
    static Lines Texts(const sim::UpdateOutcome &o)
    {
        Lines out;
        for (const auto &l : o.syslog) {
            const std::string prefix = "updater:";
            size_t i = prefix.size();
            if (l.rfind(prefix, 0) == 0) {
                while (i < l.size() && l[i] >= '0' && l[i] <= '9')
                    ++i;
                if (i > prefix.size() && i < l.size() && l[i] == ' ') {
                    out.push_back(l.substr(i + 1));
                    continue;
                }
            }
            out.push_back("(no source prefix) " + l);
        }
        return out;
    }

    // The progress without the decompression's own samples: the values
    // that follow the growth of the archive on the volume, between the
    // post-action's C:0 and the C:70 of the placed archive (or the failure's
    // negative value), are left out, so a placement shows as C:0, C:70,
    // C:100.
    static Lines WithoutDecompressionSamples(const Lines &progress)
    {
        const auto begin = std::find(progress.begin(), progress.end(), "C:0");
        if (begin == progress.end())
            return progress;
        auto end = std::find(progress.rbegin(), progress.rend(), "C:70").base();
        if (end <= begin + 1)
            end = std::find_if(begin, progress.end(), [](const std::string &p) { return p.rfind("C:-", 0) == 0; });
        else
            --end;  // at the C:70
        if (end == progress.end())
            return progress;
        Lines out(progress.begin(), begin + 1);
        for (auto it = begin + 1; it != end; ++it)
            if (it->rfind("C:", 0) != 0)
                out.push_back(*it);
        out.insert(out.end(), end, progress.end());
        return out;
    }

    static std::string Describe(const sim::UpdateOutcome &o)
    {
        std::ostringstream s;
        s << sim::test::Dump(o.run) << "\nprogress:";
        for (const auto &p : o.progress)
            s << " " << p;
        s << "\nsyscalls:";
        for (const auto &c : o.syscalls)
            s << " [" << c << "]";
        s << "\nhistory:";
        for (const auto &h : o.history)
            s << "\n  " << h;
        return s.str();
    }

    sim::DeviceOptions opts_;
    sim::PackageSpec spec_;
    std::unique_ptr<sim::Device> dev_;
};

// What the checksum-list verifier returns for `dir` inside the device: the
// code itself, carried on standard output (an exit status would keep only
// its low byte, and every code has a zero one). With `partition`, that
// device is mounted read-only at /mnt/list for the look and `dir` is taken
// under it. A look that could not be made gives -1.
inline int ListVerifierCode(sim::Device &dev, const std::string &dir, const std::string &partition = "")
{
    const std::string mount = "mkdir -p /mnt/list && mount -o ro " + partition + " /mnt/list";
    const std::string path = partition.empty() ? dir : "/mnt/list" + dir;
    const sim::RunResult r = dev.RunFunction([&] {
        if (!partition.empty() && std::system(mount.c_str()) != 0)
            return 1;
        std::printf("code=%d\n", VLIBCCksumVerifyDir(path.c_str()));
        std::fflush(stdout);
        if (!partition.empty())
            std::system("umount /mnt/list");
        return 0;
    });
    int code = -1;
    if (r.exit_status != 0 || std::sscanf(r.stdout_text.c_str(), "code=%d", &code) != 1) {
        ADD_FAILURE() << "the verifier did not report\n" << sim::test::Dump(r);
        return -1;
    }
    return code;
}

inline constexpr char kStart[] = "Start of the update...";
inline constexpr char kCongrats[] = "Congratulations!! The update has been completed!!";
inline std::string FailedLine(int code)
{
    return "Failed to accomplish the update! (errno = " + std::to_string(code) + ")";
}

// A package tool that writes what it was given, where it ran and with what
// environment into /tmp/manutil.out (one item per line), then exits with
// `status`.
inline std::string RecordingManutil(int status = 0)
{
    return "#!/bin/sh\n"
           "in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1) err=$(readlink /proc/$$/fd/2)\n"
           "{\n"
           "  echo \"argc=$#\"\n"
           "  for a in \"$@\"; do echo \"arg=$a\"; done\n"
           "  echo \"cwd=$(pwd -P)\"\n"
           "  tr '\\0' '\\n' < /proc/$$/environ | sed 's/^/env=/'\n"
           "  echo \"stdin=$in\"\n"
           "  echo \"stdout=$out\"\n"
           "  echo \"stderr=$err\"\n"
           "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\"\n"
           "} > /tmp/manutil.out\n"
           "exit " +
           std::to_string(status) + "\n";
}

}  // namespace e2e

#endif
