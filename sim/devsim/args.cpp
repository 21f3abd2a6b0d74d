// devsim's command line (see args.h).
#include "args.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kernel/flash_faults.h"
#include "shim/journal.h"
#include "updaterun/updaterun.h"

namespace devsim {

namespace {

// PrintUsage prints this first and appends the fault, storage and service help sections after it.
const char kUsage[] =
    "usage: devsim run [--model flash|emmc|usb] [--package DIR] [--installer]\n"
    "                  [--volume-size MIB] [--set PATH:KEY=VALUE]... [--put HOSTFILE:PATH]...\n"
    "                  [--fail NAME=VALUE]... [--locked PART]... [--keep DIR] [--json FILE|-]\n"
    "                  [--quiet] [--text LANG:KEY=VALUE]... [--cmdline TEXT] [--dyn-module N]\n"
    "                  [--dual-head] [--hda1-size MIB]\n"
    "                  [storage options...] [--services DIR] [-- UPDATER-ARGS...]\n"
    "       devsim --help\n"
    "\n"
    "Builds a simulated device of the model, puts the update package (default: the\n"
    "model's sample package) and the built updater into /volume1/upd@te, runs\n"
    "/volume1/upd@te/updater with UPDATER-ARGS, and ends with the verdict: the exit\n"
    "status with its name, what happened to the flash and the boot partition, and\n"
    "where the device root was kept. The exit status is the updater's; 125 when\n"
    "devsim itself cannot run (one line on standard error).\n"
    "\n"
    "  --model M               flash (default), emmc or usb\n"
    "  --package DIR           an unpacked package directory (varnpkg writes one)\n"
    "  --installer             the installer environment (no /initrd)\n"
    "  --volume-size MIB       the size of /volume1\n"
    "  --set PATH:KEY=VALUE    set a key of a key=value file of the device; the file's\n"
    "                          directory must exist on the device\n"
    "  --put HOSTFILE:PATH     place a host file (or a pipe such as <(...)) on the\n"
    "                          device; PATH's directory must exist on the device and\n"
    "                          have room for it\n"
    "  --fail NAME=VALUE       a fault, see below (repeatable)\n"
    "  --locked PART           the flash partition PART (a name of /proc/mtd) starts\n"
    "                          write-protected, as devices ship (repeatable)\n"
    "  --keep DIR              copy the device root to DIR after the run; DIR must be\n"
    "                          new (it is created) or an empty directory\n"
    "  --json FILE             write the outcome as JSON to FILE (a new or a regular\n"
    "                          file); \"-\": to standard output, the report then goes\n"
    "                          to standard error\n"
    "  --quiet                 no live progress bar\n"
    "  --text LANG:KEY=VALUE   a text for the user in the package's\n"
    "                          texts/LANG/strings, which the pre-check (-p -l LANG)\n"
    "                          reads; the texts given replace the package's file of\n"
    "                          that language (repeatable)\n"
    "  --cmdline TEXT          the kernel command line (/proc/cmdline); with\n"
    "                          skip_uboot_upd a USB model's boot loader is not updated\n"
    "  --dyn-module N          /proc/sys/kernel/varn_dyn_module: non-zero says the system\n"
    "                          booted from its USB boot device (the USB road)\n"
    "  --dual-head             a dual-head system (the marker /tmp/.dualhead): a failed\n"
    "                          recovery-patch backup ends the update with 61\n"
    "  --hda1-size MIB         the sample package's system archive holds MIB MiB once\n"
    "                          extracted (not with --package); the package must fit\n"
    "                          /volume1\n"
    "\n"
    "faults: syscall405.1=ERRNO, syscall405.0=ERRNO (a name such as EIO, or a number)\n";

}  // namespace

void PrintUsage(std::FILE *out)
{
    std::fputs(kUsage, out);
    std::fputs(sim::kFlashFaultHelp, out);
    std::fputs(sim::kBootFaultHelp, out);
    std::fputs(sim::kProgramFaultHelp, out);
    std::fputs(kStorageUsage, out);
    std::fputs(kServiceUsage, out);
}

// Throws UsageError for every bad command line; the faults, locked partitions and storage options
// are also checked against a probe DeviceOptions before returning.
Args Parse(int argc, char **argv)
{
    Args a;
    // Help is checked before the command word, so "devsim --help" works without "run".
    if (argc >= 2) {
        const std::string_view first = argv[1];
        if (first == "--help" || first == "-h" || first == "help") {
            a.help = true;
            return a;
        }
    }
    if (argc < 2)
        throw UsageError("no command; the only command is \"run\"");
    if (std::string_view(argv[1]) != "run")
        throw UsageError("unknown command \"" + std::string(argv[1]) + "\"; the only command is \"run\"");
    // Options are read left to right: a repeated single-value option keeps the last value, while
    // --set, --put, --fail and --locked append.
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        // The next word as this option's value; an option there means the
        // value was forgotten ("--model --quiet").
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError(opt + " needs a value");
            const std::string v = argv[i + 1];
            // A value starting with "--" is always refused, so no option can take such a value;
            // "-" alone passes, which --json needs.
            if (v.rfind("--", 0) == 0)
                throw UsageError(opt + " needs a value, but the next word is the option " + v);
            // Consuming the value word here makes the loop skip it.
            ++i;
            return v;
        };
        // Every word after "--" goes to the updater unread, even one such as "--quiet".
        if (opt == "--") {
            for (++i; i < argc; ++i)
                a.updater_args.push_back(argv[i]);
        } else if (opt == "--model") {
            const std::string m = value();
            const auto model = sim::ModelFromName(m);
            if (!model)
                throw UsageError("unknown model \"" + m + "\" (flash, emmc or usb)");
            a.model = *model;
        } else if (opt == "--package") {
            a.package = value();
        } else if (opt == "--installer") {
            a.installer = true;
        } else if (opt == "--volume-size") {
            const std::string v = value();
            char *end = nullptr;
            const unsigned long n = std::strtoul(v.c_str(), &end, 10);
            // strtoul accepts a leading '-' and wraps it, so the sign is refused explicitly; "0",
            // "-1", "12x" and "2000000" all fail, "512" passes.
            if (v.empty() || v[0] == '-' || *end || n == 0 || n > 1024 * 1024)
                throw UsageError("--volume-size needs a size in MiB (1 to 1048576), got " + v);
            a.volume_mib = static_cast<unsigned>(n);
        } else if (opt == "--set") {
            const std::string v = value();
            const auto colon = v.find(':');
            // The '=' is searched from the first colon, so the path holds no ':' while the value
            // may hold '=' and ':'; "/etc/a.conf:k=v" gives path "/etc/a.conf", key "k", value
            // "v".
            const auto eq = v.find('=', colon == std::string::npos ? 0 : colon);
            if (colon == std::string::npos || eq == std::string::npos || colon == 0 || eq == colon + 1 ||
                v[0] != '/')
                throw UsageError("--set needs /DEVICE/PATH:KEY=VALUE, got " + v);
            a.sets.push_back({v.substr(0, colon), v.substr(colon + 1, eq - colon - 1), v.substr(eq + 1)});
        } else if (opt == "--put") {
            const std::string v = value();
            // The last colon splits, so the host file may contain ':' but the device path may not,
            // and the device path must start with '/'.
            const auto colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 >= v.size() || v[colon + 1] != '/')
                throw UsageError("--put needs HOSTFILE:/DEVICE/PATH, got " + v);
            a.puts.emplace_back(v.substr(0, colon), v.substr(colon + 1));
        } else if (opt == "--text") {
            const std::string v = value();
            const auto colon = v.find(':');
            const auto eq = v.find('=', colon == std::string::npos ? 0 : colon);
            // With no colon the language is empty and lang_ok fails; eq == colon + 1 means an
            // empty key.
            const std::string lang = colon == std::string::npos ? "" : v.substr(0, colon);
            const bool lang_ok = !lang.empty() && lang.size() <= 7 &&
                                 lang.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                                     std::string::npos;
            if (!lang_ok || eq == std::string::npos || eq == colon + 1 || v.find('\n') != std::string::npos)
                throw UsageError("--text needs LANG:KEY=VALUE (LANG of at most 7 letters, digits, _ or -), got " + v);
            // The same language and key given twice keep the later value.
            a.texts[lang][v.substr(colon + 1, eq - colon - 1)] = v.substr(eq + 1);
        } else if (opt == "--fail") {
            a.faults.push_back(value());
        } else if (opt == "--locked") {
            a.locked.push_back(value());
        } else if (opt == "--cmdline") {
            a.cmdline = value();
        } else if (opt == "--dyn-module") {
            const std::string v = value();
            char *end = nullptr;
            // errno is cleared so that an ERANGE seen below comes from this strtol; the int32
            // range keeps the cast to int exact.
            errno = 0;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno != 0 || n < INT32_MIN || n > INT32_MAX)
                throw UsageError("--dyn-module needs a whole number, got " + v);
            a.dyn_module = static_cast<int>(n);
        } else if (opt == "--keep") {
            a.keep = value();
            // An empty value is refused, so a set keep or json always names something.
            if (a.keep->empty())
                throw UsageError("--keep needs a directory");
        } else if (opt == "--json") {
            a.json = value();
            if (a.json->empty())
                throw UsageError("--json needs a file, or - for standard output");
        } else if (opt == "--quiet") {
            a.quiet = true;
        } else if (opt == "--dual-head") {
            a.dual_head = true;
        } else if (opt == "--hda1-size") {
            const std::string v = value();
            char *end = nullptr;
            const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            // The limit is 64 * 1024 MiB, i.e. 64 GiB.
            if (v.empty() || v[0] == '-' || *end || n == 0 || n > 64 * 1024)
                throw UsageError("bad --hda1-size " + v);
            a.hda1_mib = n;
        } else if (opt == "-h" || opt == "--help") {
            // Help anywhere after "run" ends parsing at once; the remaining words are not checked.
            a.help = true;
            return a;
        } else {
            // An unknown option is offered first to the storage parser, then to the service
            // parser; each gets the value lambda, so it consumes its own value word, and its error
            // type is turned into UsageError.
            bool taken = false;
            try {
                taken = ParseStorageOption(opt, value, &a.storage) || ParseServiceOption(opt, value, &a.services);
            } catch (const StorageUsageError &e) {
                throw UsageError(e.what());
            } catch (const ServiceUsageError &e) {
                throw UsageError(e.what());
            }
            if (!taken)
                throw UsageError("unknown option " + opt);
        }
    }
    // Checked after the loop, so --system-on-disk and --installer may come in either order.
    if (!a.storage.systems_on_disk.empty() && !a.installer)
        throw UsageError(
            "--system-on-disk needs --installer: only the installer environment looks at the system on the disk");
    // The faults and the storage now, on options that build nothing, so
    // that a typo is a usage error, not a run.
    try {
        // The probe only validates: the boot, flash and program fault appliers are chained in that
        // order, each one's result feeding the next, and the last result goes to ShimEnvironment;
        // a std::invalid_argument from any of them becomes a usage error.
        sim::DeviceOptions probe;
        probe.model = a.model;
        sim::ShimEnvironment(
            sim::ApplyProgramFaults(probe, sim::ApplyFlashFaults(probe, sim::ApplyBootFaults(probe, a.faults))));
        // A partition the model's flash lacks would quietly test nothing.
        const auto no_partition = [&](const std::string &option, const std::string &part) {
            // An empty name and "*" are not checked; IndexOf returns a negative index for a name
            // the layout lacks.
            if (part.empty() || part == "*" || probe.Kernel().layout.IndexOf(part) >= 0)
                return;
            std::string names;
            for (const auto &p : probe.Kernel().layout.parts)
                names += (names.empty() ? "\"" : ", \"") + p.name + "\"";
            throw UsageError(option + ": the " + sim::ModelName(a.model) + " model's flash has no such partition (" +
                             names + ")");
        };
        for (const std::string &part : a.locked)
            no_partition("--locked " + part, part);
        for (const std::string &fault : a.faults) {
            // A fresh KernelConfig per fault, so only that fault's partitions are checked and
            // named.
            simkernel::KernelConfig one;
            // Only "mtd." faults that AddFlashFault accepts (an empty result) are checked here;
            // any other fault is skipped by this loop.
            if (fault.rfind("mtd.", 0) != 0 || !simkernel::AddFlashFault(fault, &one).empty())
                continue;
            for (const auto &f : one.faults)
                no_partition("--fail " + fault, f.part);
            for (const auto &c : one.corruptions)
                no_partition("--fail " + fault, c.part);
            for (const auto &b : one.stuck)
                no_partition("--fail " + fault, b.part);
        }
        // The /volume1 size goes into the probe before the storage options are applied to it.
        if (a.volume_mib)
            probe.AddVolume("/volume1", a.volume_mib);
        ApplyStorageArgs(a.storage, &probe);
    } catch (const std::invalid_argument &e) {
        throw UsageError(e.what());
    } catch (const StorageUsageError &e) {
        throw UsageError(e.what());
    }
    // Checked after the loop, so the two options may come in either order.
    if (a.hda1_mib && a.package)
        throw UsageError("--hda1-size changes the sample package; not with --package");
    return a;
}

}  // namespace devsim
