// Update packages for the tests and the demo: the directory that is unpacked
// into the updater directory of the device.
//
//   sim::PackageSpec spec = sim::SamplePackageSpec("varn_armada370_kx213j");
//   spec.noflashupdate = true;
//   spec.manutil = "#!/bin/sh\necho \"$@\" > /tmp/manutil.args\n";
//   sim::BuildPackage(spec, "/tmp/pkg");      // throws sim::PackageError
//
// What is written (each piece can be left out or broken on purpose):
//   VERSION             key=value lines; the version keys, unique and the four
//                       extracted sizes (KiB), computed from the archives
//   hda1.tgz            the system archive: a tar, compressed with xz (the
//                       device decompresses it with "xz -cd")
//   packages/           a directory of package files (optional)
//   indexdb.txz         xz-compressed tar (optional)
//   varnhdpack_img.txz  xz-compressed tar (optional)
//   noflashupdate       marker (optional)
//   updater_manutil     script, mode 0755 (optional)
//   uboot_do_upd.sh     script, mode 0755 (optional)
//   texts/LANG/strings  the texts for the user in one language (optional)
//   any extra files     (for example flash images, hostile names)
//   checksum.varn       a line for every other file of the package, as the
//                       system's checksum list has them (checksum_list.h);
//                       an extra file of that name is written instead
//
// Archive contents are pseudo-random bytes from a fixed seed: the same spec
// gives the same bytes, and xz cannot shrink them, so sizes are real.
#ifndef SIM_PACKAGE_PACKAGE_H
#define SIM_PACKAGE_PACKAGE_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class PackageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One archive made of files of given sizes.
struct ArchiveSpec {
    bool present = true;
    // File name inside the archive -> size in bytes.
    std::map<std::string, std::uint64_t> files;
};

struct PackageFile {
    std::string content;
    mode_t mode = 0644;
    // A host file whose bytes are copied in pieces instead of `content`
    // (a pipe, as /proc/self/fd/N of its open end, is read to its end).
    std::optional<std::string> host_file = std::nullopt;
};

struct PackageSpec {
    // VERSION. Keys are written in this order, each as key="value".
    std::string unique;
    int majorversion = 6;
    int minorversion = 2;
    std::string productversion = "6.2.1";
    std::string buildphase = "GM";
    int buildnumber = 7321;
    // Keys replaced or added after the computed ones (e.g. "extractsize"),
    // and keys left out. An override with an empty name is ignored.
    std::map<std::string, std::string> version_set;
    std::vector<std::string> version_unset;
    bool version_present = true;
    mode_t version_mode = 0644;

    ArchiveSpec hda1 {true, {{"hda1/etc/VERSION.new", 512}, {"hda1/usr/lib/libsystem.so", 96 * 1024}}};
    // Replace hda1.tgz by bytes that are not xz data (the sizes in VERSION
    // still describe the intended archive).
    bool hda1_corrupt = false;

    // packages/: file name -> size in bytes; nullopt: no directory.
    std::optional<std::map<std::string, std::uint64_t>> packages =
        std::map<std::string, std::uint64_t> {{"PhotoStation.spk", 8 * 1024}};
    ArchiveSpec indexdb {true, {{"indexdb/app.db", 16 * 1024}}};
    ArchiveSpec varnhdpack_img {true, {{"varnhdpack/img.bin", 24 * 1024}}};

    bool noflashupdate = false;
    std::optional<std::string> manutil;       // updater_manutil script text
    std::optional<std::string> uboot_do_upd;  // uboot_do_upd.sh script text

    // The texts for the user interface, by language ("enu", "ger", ...):
    // key -> value, written as texts/<language>/strings, one key="value"
    // line each (the pre-check reads not_enough_version, incompatible_desc,
    // never_support_desc, full_volume_desc and confirm_continue).
    std::map<std::string, std::map<std::string, std::string>> texts;

    // Files written last, by name relative to the package directory (may
    // overwrite any file above); parents are created.
    std::map<std::string, PackageFile> extra_files;

    // checksum.varn, listing the package's files but these (relative
    // names); no list at all without checksum_list.
    bool checksum_list = true;
    std::vector<std::string> checksum_unlisted;

    std::uint32_t seed = 1;
};

// What was built.
struct PackageInfo {
    std::string dir;
    std::map<std::string, std::string> version;  // the VERSION keys written
    std::int64_t extractsize_kib = 0;
    std::int64_t packageextractsize_kib = 0;
    std::int64_t indexdbextractsize_kib = 0;
    std::int64_t varnhdpackimgextractsize_kib = 0;
};

// A valid package for a device whose installed system is older than
// 6.2-7321 and whose unique identifier is `unique`: system archive, package
// files, both optional archives; no markers, no scripts.
PackageSpec SamplePackageSpec(std::string unique);

// Writes the package into `dir` (created; must be empty or missing).
PackageInfo BuildPackage(const PackageSpec &spec, const std::string &dir);

// The strings file of one language: key="value" lines in key order.
std::string StringsText(const std::map<std::string, std::string> &texts);

// A system archive of about `bytes` bytes once extracted (one member), in
// place of the sample's small one.
void SetSystemArchiveSize(PackageSpec &spec, std::uint64_t bytes);

// The VERSION text that BuildPackage writes for the spec and sizes.
std::string VersionText(const PackageSpec &spec, const PackageInfo &sizes,
                        std::map<std::string, std::string> *keys = nullptr);

}  // namespace sim

#endif  // SIM_PACKAGE_PACKAGE_H
