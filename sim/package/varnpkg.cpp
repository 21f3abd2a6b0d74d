// varnpkg: writes an update package directory for the simulated device.
//
//   varnpkg DIR --unique U [--build N] [--major N] [--minor N] [--product V]
//               [--set KEY=VALUE]... [--unset KEY]... [--noflashupdate]
//               [--manutil HOSTFILE] [--uboot HOSTFILE] [--put HOSTFILE:NAME]...
//               [--hda1-kib N] [--no-hda1] [--corrupt-hda1] [--no-packages]
//               [--no-indexdb] [--no-hdpack] [--no-version] [--text LANG:KEY=VALUE]...
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "package.h"

namespace {

std::string ReadHost(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw sim::PackageError("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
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
        throw sim::PackageError(option + " needs a whole number" +
                                (ec == std::errc::result_out_of_range ? " in range" : "") + ", got \"" + text + "\"");
    return value;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: varnpkg DIR --unique U [--build N] [--major N] [--minor N] [--product V]\n"
                 "               [--set KEY=VALUE]... [--unset KEY]... [--noflashupdate]\n"
                 "               [--manutil HOSTFILE] [--uboot HOSTFILE] [--put HOSTFILE:NAME]...\n"
                 "               [--hda1-kib N] [--no-hda1] [--corrupt-hda1] [--no-packages]\n"
                 "               [--no-indexdb] [--no-hdpack] [--no-version] [--text LANG:KEY=VALUE]...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage();
    sim::PackageSpec spec;
    std::string dir;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            auto next = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw sim::PackageError(a + " needs an argument");
                return argv[++i];
            };
            if (a == "--unique") {
                spec.unique = next();
            } else if (a == "--build") {
                spec.buildnumber = Number<int>(a, next());
            } else if (a == "--major") {
                spec.majorversion = Number<int>(a, next());
            } else if (a == "--minor") {
                spec.minorversion = Number<int>(a, next());
            } else if (a == "--product") {
                spec.productversion = next();
            } else if (a == "--set") {
                const std::string kv = next();
                const auto eq = kv.find('=');
                if (eq == std::string::npos)
                    throw sim::PackageError("--set needs KEY=VALUE");
                spec.version_set[kv.substr(0, eq)] = kv.substr(eq + 1);
            } else if (a == "--unset") {
                spec.version_unset.push_back(next());
            } else if (a == "--noflashupdate") {
                spec.noflashupdate = true;
            } else if (a == "--manutil") {
                spec.manutil = ReadHost(next());
            } else if (a == "--uboot") {
                spec.uboot_do_upd = ReadHost(next());
            } else if (a == "--put") {
                const std::string hp = next();
                const auto colon = hp.find(':');
                if (colon == std::string::npos)
                    throw sim::PackageError("--put needs HOSTFILE:NAME");
                spec.extra_files[hp.substr(colon + 1)] = {ReadHost(hp.substr(0, colon)), 0644};
            } else if (a == "--text") {
                // LANG:KEY=VALUE, a text for the user in texts/LANG/strings.
                const std::string t = next();
                const auto colon = t.find(':');
                const auto eq = t.find('=', colon == std::string::npos ? 0 : colon);
                if (colon == std::string::npos || colon == 0 || eq == std::string::npos || eq == colon + 1)
                    throw sim::PackageError("--text needs LANG:KEY=VALUE");
                spec.texts[t.substr(0, colon)][t.substr(colon + 1, eq - colon - 1)] = t.substr(eq + 1);
            } else if (a == "--hda1-kib") {
                const auto kib = Number<unsigned long long>(a, next());
                if (kib > (1ull << 40))
                    throw sim::PackageError(a + " needs a whole number in range, got " + std::to_string(kib));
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
                return Usage();
            } else if (dir.empty()) {
                dir = a;
            } else {
                return Usage();
            }
        }
        if (dir.empty() || spec.unique.empty())
            return Usage();
        const sim::PackageInfo info = sim::BuildPackage(spec, dir);
        std::printf("%s: extractsize=%lld KiB\n", info.dir.c_str(),
                    static_cast<long long>(info.extractsize_kib));
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "varnpkg: %s\n", e.what());
        return 1;
    }
}
