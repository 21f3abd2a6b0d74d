// varnpkg: writes an update package directory for the simulated device.
//
//   varnpkg DIR --unique U [--build N] [--major N] [--minor N] [--product V]
//               [--set KEY=VALUE]... [--unset KEY]... [--noflashupdate]
//               [--manutil HOSTFILE] [--uboot HOSTFILE] [--put HOSTFILE:NAME]...
//               [--hda1-kib N] [--no-hda1] [--corrupt-hda1] [--no-packages]
//               [--no-indexdb] [--no-hdpack] [--no-version] [--text LANG:KEY=VALUE]...
//   varnpkg --help
//
// Every argument is checked before anything is written: DIR is new (its
// parent must exist) or an empty directory, the host files are files (or
// pipes of the shell), the names stay inside the package. A refusal is one
// line on standard error and exit 125, and leaves no package behind; so
// does a build that fails. Interrupted (Ctrl-C, SIGTERM), it removes its
// temporary files and the half-written package, and ends by the signal.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "host_source.h"
#include "interrupt.h"
#include "package.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRefused = 125;

const char kUsage[] =
    "usage: varnpkg DIR --unique U [--build N] [--major N] [--minor N] [--product V]\n"
    "               [--set KEY=VALUE]... [--unset KEY]... [--noflashupdate]\n"
    "               [--manutil HOSTFILE] [--uboot HOSTFILE] [--put HOSTFILE:NAME]...\n"
    "               [--hda1-kib N] [--no-hda1] [--corrupt-hda1] [--no-packages]\n"
    "               [--no-indexdb] [--no-hdpack] [--no-version] [--text LANG:KEY=VALUE]...\n"
    "       varnpkg --help\n"
    "\n"
    "Writes an update package for devsim run --package DIR into DIR, a new directory\n"
    "(its parent must exist) or an empty one. A refused command or a failed build\n"
    "writes nothing: one line on standard error, exit 125.\n"
    "\n"
    "  --unique U              the model the package is for (VERSION's unique)\n"
    "  --build N               its build number (0 or more; default 7321)\n"
    "  --major N, --minor N    its version (default 6.2)\n"
    "  --product V             its product version (default 6.2.1)\n"
    "  --set KEY=VALUE         a key of VERSION, set or added after the computed ones\n"
    "  --unset KEY             a key left out of VERSION\n"
    "  --noflashupdate         the marker noflashupdate\n"
    "  --manutil HOSTFILE      the script updater_manutil (mode 0755)\n"
    "  --uboot HOSTFILE        the script uboot_do_upd.sh (mode 0755)\n"
    "  --put HOSTFILE:NAME     a host file (or a pipe such as <(...)) as the package's\n"
    "                          file NAME, inside the package (repeatable)\n"
    "  --hda1-kib N            the system archive holds N KiB once extracted\n"
    "  --no-hda1               no system archive hda1.tgz\n"
    "  --corrupt-hda1          hda1.tgz that is not xz data\n"
    "  --no-packages           no packages/ directory\n"
    "  --no-indexdb            no indexdb.txz\n"
    "  --no-hdpack             no varnhdpack_img.txz\n"
    "  --no-version            no VERSION file\n"
    "  --text LANG:KEY=VALUE   a text for the user in texts/LANG/strings (repeatable)\n"
    "\n"
    "Every package gets a checksum.varn listing its files.\n";

// A command line that varnpkg refuses.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A host file of the package (--manutil, --uboot, --put): checked now and
// kept open, its bytes copied in pieces when the package is built.
sim::PackageFile HostFile(const std::string &option, const std::string &path, mode_t mode,
                          std::vector<sim::HostSource> *open)
{
    sim::HostSource src;
    if (std::string why = sim::OpenHostSource(path, &src); !why.empty())
        throw Refused(option + " " + path + ": " + why);
    sim::PackageFile file;
    file.mode = mode;
    file.host_file = "/proc/self/fd/" + std::to_string(src.fd.get());
    open->push_back(std::move(src));
    return file;
}

// The value of a numeric option, whole and in range, or an error that
// names the option.
template <class T>
T Number(const std::string &option, const std::string &text)
{
    T value {};
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        throw Refused(option + " needs a whole number" + (ec == std::errc::result_out_of_range ? " in range" : "") +
                      ", got \"" + text + "\"");
    return value;
}

// DIR: a new directory in an existing one, or an empty directory.
void CheckTarget(const std::string &dir)
{
    std::error_code ec;
    const auto st = fs::symlink_status(dir, ec);
    if (fs::exists(st)) {
        if (!fs::is_directory(fs::status(dir, ec)))
            throw Refused(dir + ": not a directory; the package goes into a new or an empty directory");
        if (!fs::is_empty(dir, ec))
            throw Refused(dir + ": " + (ec ? ec.message() : "not empty") +
                          "; the package goes into a new or an empty directory");
        return;
    }
    fs::path parent = fs::path(dir).parent_path();
    if (parent.empty())
        parent = ".";
    if (!fs::is_directory(parent, ec))
        throw Refused(dir + ": its directory " + parent.string() + " does not exist");
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        sim::PackageSpec spec;
        std::string dir;
        std::vector<sim::HostSource> open;        // the host files, until the build
        std::map<std::string, sim::PackageFile> scripts;  // --manutil, --uboot
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            // The next word as this option's value; an option there means
            // the value was forgotten ("--unique --build 7").
            auto next = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw Refused(a + " needs a value");
                const std::string v = argv[i + 1];
                if (v.rfind("--", 0) == 0)
                    throw Refused(a + " needs a value, but the next word is the option " + v);
                ++i;
                return v;
            };
            if (a == "--help" || a == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (a == "--unique") {
                spec.unique = next();
                if (spec.unique.empty())
                    throw Refused("--unique needs a value");
            } else if (a == "--build") {
                spec.buildnumber = Number<int>(a, next());
                if (spec.buildnumber < 0)
                    throw Refused("--build needs a build number of 0 or more, got " + std::to_string(spec.buildnumber));
            } else if (a == "--major") {
                spec.majorversion = Number<int>(a, next());
            } else if (a == "--minor") {
                spec.minorversion = Number<int>(a, next());
            } else if (a == "--product") {
                spec.productversion = next();
            } else if (a == "--set") {
                const std::string kv = next();
                const auto eq = kv.find('=');
                if (eq == std::string::npos || eq == 0)
                    throw Refused("--set needs KEY=VALUE, got " + kv);
                spec.version_set[kv.substr(0, eq)] = kv.substr(eq + 1);
            } else if (a == "--unset") {
                spec.version_unset.push_back(next());
            } else if (a == "--noflashupdate") {
                spec.noflashupdate = true;
            } else if (a == "--manutil") {
                scripts["updater_manutil"] = HostFile(a, next(), 0755, &open);
            } else if (a == "--uboot") {
                scripts["uboot_do_upd.sh"] = HostFile(a, next(), 0755, &open);
            } else if (a == "--put") {
                const std::string hp = next();
                const auto colon = hp.find(':');
                if (colon == std::string::npos || colon == 0 || colon + 1 == hp.size())
                    throw Refused("--put needs HOSTFILE:NAME, got " + hp);
                spec.extra_files[hp.substr(colon + 1)] = HostFile(a, hp.substr(0, colon), 0644, &open);
            } else if (a == "--text") {
                // LANG:KEY=VALUE, a text for the user in texts/LANG/strings.
                const std::string t = next();
                const auto colon = t.find(':');
                const auto eq = t.find('=', colon == std::string::npos ? 0 : colon);
                if (colon == std::string::npos || colon == 0 || eq == std::string::npos || eq == colon + 1)
                    throw Refused("--text needs LANG:KEY=VALUE, got " + t);
                spec.texts[t.substr(0, colon)][t.substr(colon + 1, eq - colon - 1)] = t.substr(eq + 1);
            } else if (a == "--hda1-kib") {
                const auto kib = Number<unsigned long long>(a, next());
                if (kib > (1ull << 40))
                    throw Refused(a + " needs a whole number in range, got " + std::to_string(kib));
                spec.hda1.files = {{"hda1/system.img", kib * 1024}};
            } else if (a == "--no-hda1") {
                spec.hda1.present = false;
            } else if (a == "--corrupt-hda1") {
                spec.hda1_corrupt = true;
            } else if (a == "--no-packages") {
                spec.packages.reset();
            } else if (a == "--no-indexdb") {
                spec.indexdb.present = false;
            } else if (a == "--no-hdpack") {
                spec.varnhdpack_img.present = false;
            } else if (a == "--no-version") {
                spec.version_present = false;
            } else if (!a.empty() && a[0] == '-') {
                throw Refused("unknown option " + a);
            } else if (dir.empty()) {
                dir = a;
            } else {
                throw Refused("one package directory only, got " + dir + " and " + a);
            }
        }
        // A --put of the same name takes the place of a script.
        spec.extra_files.merge(scripts);
        if (dir.empty())
            throw Refused("no package directory");
        if (spec.unique.empty())
            throw Refused("--unique is missing: the package must name its model");
        CheckTarget(dir);
        sim::PackageInfo info;
        {
            // Ctrl-C: the temporary files and the half-written package go
            // before varnpkg ends by the signal.
            sim::InterruptScope interrupt;
            info = sim::BuildPackage(spec, dir);
        }
        std::printf("%s: extractsize=%lld KiB\n", info.dir.c_str(), static_cast<long long>(info.extractsize_kib));
        return 0;
    } catch (const Refused &e) {
        std::fprintf(stderr, "varnpkg: %s (varnpkg --help for the usage)\n", e.what());
        return kRefused;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "varnpkg: %s\n", e.what());
        return kRefused;
    } catch (...) {
        std::fprintf(stderr, "varnpkg: an unexpected failure\n");
        return kRefused;
    }
}
