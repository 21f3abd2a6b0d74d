// The package generator: what a sample package holds, and its broken variants.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include "checksum_list.h"
#include "package.h"
#include "support/host_files.h"

namespace fs = std::filesystem;

namespace {

using varn::test::ReadAll;

// Output of a shell pipeline over fixed, quoted paths of the test's own dir.
std::string Shell(const std::string &cmd, int *status = nullptr)
{
    // Reads the pipe until EOF and then stores pclose's raw wait status, so 0 means the pipeline
    // exited with 0; if popen fails it returns an empty string and leaves *status untouched.
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int st = pclose(p);
    if (status)
        *status = st;
    return out;
}

// Splits each line at its first '=' and strips one pair of surrounding double quotes, so
// unique="varn_x_kx1" becomes {unique, varn_x_kx1}; lines without '=' are skipped, and for a
// duplicate key emplace keeps the first value.
std::map<std::string, std::string> ParseVersion(const std::string &text)
{
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        keys.emplace(line.substr(0, eq), v);
    }
    return keys;
}

// Each test gets a fresh temporary directory, and SetUp only names pkg_ without creating it, so
// tests can check whether the builder itself made the target.
class PackageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pkg_ = dir_ / "pkg";
    }
    varn::test::TempDir tmp_{"varn-pkgtest"};
    // This relies on tmp_ being declared before dir_, so the temporary directory already exists
    // when its path is read.
    fs::path dir_ = tmp_.path();
    fs::path pkg_;
};

}  // namespace

TEST_F(PackageTest, SamplePackageIsComplete)
{
    const sim::PackageInfo info = sim::BuildPackage(sim::SamplePackageSpec("varn_x_kx1"), pkg_);
    for (const char *name : {"VERSION", "hda1.tgz", "packages", "indexdb.txz", "varnhdpack_img.txz"})
        EXPECT_TRUE(fs::exists(pkg_ / name)) << name;
    for (const char *name : {"noflashupdate", "updater_manutil", "uboot_do_upd.sh"})
        EXPECT_FALSE(fs::exists(pkg_ / name)) << name;

    const auto keys = ParseVersion(ReadAll(pkg_ / "VERSION"));
    EXPECT_EQ(keys.at("unique"), "varn_x_kx1");
    EXPECT_EQ(keys.at("majorversion"), "6");
    EXPECT_EQ(keys.at("minorversion"), "2");
    EXPECT_EQ(keys.at("buildnumber"), "7321");
    // The returned info must agree with what was written, key for key, and not just on the four
    // keys checked above.
    EXPECT_EQ(keys, info.version);

    // The system archive is xz data holding a tar; extractsize is that
    // tar's size in KiB, as the device's "xz -cd" gives it back.
    const fs::path q = pkg_ / "hda1.tgz";
    int st = -1;
    const std::string listing = Shell("xz -cd '" + q.string() + "' | tar -tf -", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(listing.find("hda1/usr/lib/libsystem.so"), std::string::npos) << listing;
    const std::string tarSize = Shell("xz -cd '" + q.string() + "' | wc -c");
    // Integer division truncates, so a 100000-byte tar gives 97; std::stoll skips any leading
    // blanks from wc and stops at its newline.
    EXPECT_EQ(std::to_string(std::stoll(tarSize) / 1024), keys.at("extractsize"));
    EXPECT_GT(info.extractsize_kib, 96);
    EXPECT_EQ(std::to_string(info.packageextractsize_kib), keys.at("packageextractsize"));
    EXPECT_EQ(keys.at("packageextractsize"), "8");
    EXPECT_GE(std::stoll(keys.at("indexdbextractsize")), 16);
    EXPECT_GE(std::stoll(keys.at("varnhdpackimgextractsize")), 24);
}

TEST_F(PackageTest, SameSpecGivesSameBytes)
{
    sim::BuildPackage(sim::SamplePackageSpec("u"), pkg_ / "a");
    sim::BuildPackage(sim::SamplePackageSpec("u"), pkg_ / "b");
    EXPECT_EQ(ReadAll(pkg_ / "a/hda1.tgz"), ReadAll(pkg_ / "b/hda1.tgz"));
}

TEST_F(PackageTest, MarkersScriptsAndExtraFiles)
{
    sim::PackageSpec spec = sim::SamplePackageSpec("u");
    spec.noflashupdate = true;
    spec.manutil = "#!/bin/sh\nexit 0\n";
    spec.uboot_do_upd = "#!/bin/sh\nexit 0\n";
    // The space, the semicolon and the $(...) check that the name is used as a literal path and is
    // never run through a shell.
    spec.extra_files["a b;$(reboot)"] = {"hostile\n", 0600};
    // The builder has to create the subdirectory for this name itself.
    spec.extra_files["sub/zImage"] = {std::string(1000, 'k'), 0644};
    sim::BuildPackage(spec, pkg_);
    EXPECT_TRUE(fs::exists(pkg_ / "noflashupdate"));
    struct stat st {};
    ASSERT_EQ(stat((pkg_ / "updater_manutil").c_str(), &st), 0);
    // Scripts are given mode 0755 whatever the spec says about them.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((pkg_ / "uboot_do_upd.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(ReadAll(pkg_ / "a b;$(reboot)"), "hostile\n");
    EXPECT_EQ(fs::file_size(pkg_ / "sub/zImage"), 1000u);
}

TEST_F(PackageTest, BrokenVariants)
{
    sim::PackageSpec spec = sim::SamplePackageSpec("u");
    spec.version_unset = {"extractsize"};
    spec.version_set = {{"buildnumber", "0"}, {"newkey", "x"}};
    // The VERSION file is left with owner write-only permissions, and the test checks this at the
    // end.
    spec.version_mode = 0200;
    spec.hda1_corrupt = true;
    // Resetting packages removes the packages file from the output, while indexdb stays in the
    // spec and is only flagged as absent.
    spec.packages.reset();
    spec.indexdb.present = false;
    sim::BuildPackage(spec, pkg_);

    const auto keys = ParseVersion(ReadAll(pkg_ / "VERSION"));
    EXPECT_EQ(keys.count("extractsize"), 0u);
    EXPECT_EQ(keys.at("buildnumber"), "0");
    EXPECT_EQ(keys.at("newkey"), "x");
    struct stat st {};
    ASSERT_EQ(stat((pkg_ / "VERSION").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0200u);

    int status = 0;
    Shell("xz -t '" + (pkg_ / "hda1.tgz").string() + "' 2>/dev/null", &status);
    EXPECT_NE(status, 0) << "a corrupt archive must not be valid xz data";
    EXPECT_FALSE(fs::exists(pkg_ / "packages"));
    EXPECT_FALSE(fs::exists(pkg_ / "indexdb.txz"));
    EXPECT_TRUE(fs::exists(pkg_ / "varnhdpack_img.txz"));
}

TEST_F(PackageTest, RefusesNamesOutsideThePackageAndNonEmptyTargets)
{
    sim::PackageSpec spec = sim::SamplePackageSpec("u");
    spec.extra_files["../escape"] = {"x", 0644};
    EXPECT_THROW(sim::BuildPackage(spec, pkg_ / "a"), sim::PackageError);
    // The "../" name would land in the parent of target "a", which is pkg_ itself.
    EXPECT_FALSE(fs::exists(pkg_ / "escape"));
    EXPECT_FALSE(fs::exists(pkg_)) << "the names are checked before anything is written";
    // Not even for a moment: an empty target keeps its time stamp.
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    // Moving the time stamp back an hour means any entry created and then removed would move it
    // forward again, even on file systems with coarse time stamps.
    const auto stamp = fs::last_write_time(empty) - std::chrono::hours(1);
    fs::last_write_time(empty, stamp);
    EXPECT_THROW(sim::BuildPackage(spec, empty), sim::PackageError);
    EXPECT_EQ(fs::last_write_time(empty), stamp);

    sim::BuildPackage(sim::SamplePackageSpec("u"), pkg_ / "b");
    // A target that already holds a package is not empty, so a second build into it is refused.
    EXPECT_THROW(sim::BuildPackage(sim::SamplePackageSpec("u"), pkg_ / "b"), sim::PackageError);
}

// A build that fails half-way takes back what it wrote: the directories it
// made, or what it put into the empty one it was given.
TEST_F(PackageTest, FailedBuildLeavesNoPackage)
{
    sim::PackageSpec spec = sim::SamplePackageSpec("u");
    spec.extra_files["hda1.tgz/inside"] = {"x", 0644};  // hda1.tgz is a file by then
    // The two missing levels, deep and a, are both created by the build, so after the rollback
    // nothing may be left, not even pkg_.
    EXPECT_ANY_THROW(sim::BuildPackage(spec, pkg_ / "deep" / "a"));
    EXPECT_FALSE(fs::exists(pkg_));

    fs::create_directories(pkg_);
    EXPECT_ANY_THROW(sim::BuildPackage(spec, pkg_));
    EXPECT_TRUE(fs::is_directory(pkg_));
    EXPECT_TRUE(fs::is_empty(pkg_));
}

// The list is made reading each file in pieces: its lines are those of the
// whole files, also when a file's window straddles two pieces.
TEST_F(PackageTest, ChecksumListLinesAreThoseOfTheWholeFiles)
{
    sim::PackageSpec spec = sim::SamplePackageSpec("u");
    spec.extra_files["straddles"] = {std::string(3145722, 's'), 0644};  // window at 1 MiB - 2
    // 3145722 / 3 = 1048574, so this X lies one byte after the window start and one byte before
    // the 1 MiB boundary.
    spec.extra_files["straddles"].content[1048575] = 'X';
    spec.extra_files["tiny"] = {"ab", 0644};
    sim::BuildPackage(spec, pkg_);
    std::istringstream list(ReadAll(pkg_ / "checksum.varn"));
    int lines = 0;
    for (std::string line; std::getline(list, line); ++lines) {
        std::string cksum, size, name;  // no name here holds a blank
        std::istringstream(line) >> cksum >> size >> name;
        const std::string bytes = ReadAll(pkg_ / name);
        // The name is read back from the line itself, and the line is rebuilt from the whole file
        // with size / 3 as the window offset; for "tiny" that offset is 2 / 3 = 0.
        EXPECT_EQ(line + "\n", sim::ChecksumLine(name, bytes, static_cast<std::int64_t>(bytes.size() / 3)));
    }
    // That is the five files the sample package must hold, plus "straddles" and "tiny".
    EXPECT_GE(lines, 7);
}
