// The version records of the installed system and of the package, read
// from temporary directories (both readers take their root or directory).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <sys/stat.h>

#include "updater.h"

namespace fs = std::filesystem;

namespace {

using Keys = std::map<std::string, std::string>;

// Creates the parent directories, then writes one key="value" line per entry in the map's sorted
// key order. The ofstream truncates any earlier file, and an empty map leaves an empty file.
void WriteKeys(const fs::path &path, const Keys &keys)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path);
    for (const auto &[k, v] : keys)
        out << k << "=\"" << v << "\"\n";
}

// Each test gets a fresh directory from mkdtemp as the readers' root, removed whole in TearDown.
class VersionRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/updt-version-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    Keys GoodConf() const { return {{"unique", "varn_armada_ds115j"}, {"os_name", "KXO"}}; }
    Keys GoodSystem() const
    {
        return {{"majorversion", "6"},
                {"minorversion", "2"},
                {"buildphase", "0"},
                {"productversion", "6.2"},
                {"buildnumber", "7000"}};
    }
    Keys GoodPatch() const
    {
        // 9999999999 needs more than 32 bits, so reading it back unchanged proves the size fields
        // are 64-bit.
        return {{"unique", "varn_armada_ds115j"}, {"majorversion", "6"},
                {"minorversion", "2"},            {"buildphase", "1"},
                {"productversion", "6.2.1"},      {"buildnumber", "7100"},
                {"extractsize", "123456"},        {"packageextractsize", "2048"},
                {"indexdbextractsize", "512"},    {"varnhdpackimgextractsize", "9999999999"}};
    }
    // The system reader looks below its root in etc.defaults: varninfo.conf supplies unique and
    // os_name, and VERSION supplies the numbers.
    void WriteSystem(const Keys &conf, const Keys &version)
    {
        WriteKeys(dir_ / "etc.defaults/varninfo.conf", conf);
        WriteKeys(dir_ / "etc.defaults/VERSION", version);
    }
    int ReadSystem(UPDT_SYSTEM_INFO &info, int &err)
    {
        // Outputs are cleared before every call, so a value left from an earlier call cannot
        // satisfy a later check.
        info = {};
        err = 0;
        return UPDTGetSystemVersionInfo(dir_.c_str(), &info, &err);
    }
    int ReadPatch(UPDT_PATCH_VERSION &ver, int &err)
    {
        ver = {};
        err = 0;
        return UPDTGetPatchVersionInfo(dir_.c_str(), &ver, &err);
    }

    fs::path dir_;
};

}  // namespace

TEST_F(VersionRecords, SystemRecordIsReadAndDerived)
{
    WriteSystem(GoodConf(), GoodSystem());
    UPDT_SYSTEM_INFO info;
    int err;
    ASSERT_EQ(ReadSystem(info, err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(info.nMajor, 6);
    EXPECT_EQ(info.nMinor, 2);
    // Derived from major 6 and minor 2 as 6 * 100 + 2.
    EXPECT_EQ(info.nVersion, 602);
    EXPECT_EQ(info.nBuildNumber, 7000);
    EXPECT_EQ(info.nBuildPhase, 0);
    EXPECT_STREQ(info.szProductVersion, "6.2");
    EXPECT_STREQ(info.szUnique, "varn_armada_ds115j");
    EXPECT_STREQ(info.szOSName, "KXO");
}

TEST_F(VersionRecords, SystemFailuresYieldTheirCodeInReadingOrder)
{
    struct Case {
        const char *name;
        Keys conf, version;
        bool writeVersion;
        int code;
    };
    const Keys conf = GoodConf();
    auto without = [](Keys k, const std::string &key) {
        k.erase(key);
        return k;
    };
    auto with = [](Keys k, const std::string &key, const std::string &v) {
        k[key] = v;
        return k;
    };
    // Codes follow reading order: varninfo.conf's unique comes before VERSION. A five-character
    // major, a build number of 0 or one that is not numeric, and version 0 * 100 + 99 = 99 are
    // refused like missing keys.
    const Case cases[] = {
        // The identifier is read first: its absence wins over a missing VERSION.
        {"no unique, no VERSION", without(conf, "unique"), {}, false, UPDT_ERR_SYS_UNIQUE},
        {"no VERSION", conf, {}, false, UPDT_ERR_SYS_VERSION},
        {"no major", conf, without(GoodSystem(), "majorversion"), true, UPDT_ERR_SYS_VERSION},
        {"no minor", conf, without(GoodSystem(), "minorversion"), true, UPDT_ERR_SYS_VERSION},
        {"no buildphase", conf, without(GoodSystem(), "buildphase"), true, UPDT_ERR_SYS_VERSION},
        {"no buildnumber", conf, without(GoodSystem(), "buildnumber"), true, UPDT_ERR_SYS_VERSION},
        {"major of five characters", conf, with(GoodSystem(), "majorversion", "12345"), true,
         UPDT_ERR_SYS_VERSION},
        {"buildnumber 0", conf, with(GoodSystem(), "buildnumber", "0"), true, UPDT_ERR_SYS_VERSION},
        {"buildnumber not a number", conf, with(GoodSystem(), "buildnumber", "x12"), true,
         UPDT_ERR_SYS_VERSION},
        {"version 99", conf, with(with(GoodSystem(), "majorversion", "0"), "minorversion", "99"),
         true, UPDT_ERR_SYS_VERSION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared each case so no file from the previous case survives; VERSION is written only
        // when the case asks for it.
        fs::remove_all(dir_ / "etc.defaults");
        WriteKeys(dir_ / "etc.defaults/varninfo.conf", c.conf);
        if (c.writeVersion)
            WriteKeys(dir_ / "etc.defaults/VERSION", c.version);
        UPDT_SYSTEM_INFO info;
        int err;
        EXPECT_EQ(ReadSystem(info, err), -1);
        EXPECT_EQ(err, c.code);
    }
}

TEST_F(VersionRecords, SystemInvalidRecordKeepsWhatWasRead)
{
    Keys v = GoodSystem();
    v["buildnumber"] = "0";
    WriteSystem(GoodConf(), v);
    UPDT_SYSTEM_INFO info;
    int err;
    // A build number of 0 fails the record, yet nVersion and the unique read before it stay
    // filled.
    ASSERT_EQ(ReadSystem(info, err), -1);
    EXPECT_EQ(err, UPDT_ERR_SYS_VERSION);
    EXPECT_EQ(info.nVersion, 602);
    EXPECT_STREQ(info.szUnique, "varn_armada_ds115j");
}

TEST_F(VersionRecords, SystemOptionalKeys)
{
    // No os_name: "KXO"; no productversion: empty; a too long one: empty too.
    Keys conf = GoodConf();
    conf.erase("os_name");
    Keys v = GoodSystem();
    v.erase("productversion");
    WriteSystem(conf, v);
    UPDT_SYSTEM_INFO info;
    int err;
    ASSERT_EQ(ReadSystem(info, err), 0);
    EXPECT_STREQ(info.szOSName, "KXO");
    EXPECT_STREQ(info.szProductVersion, "");

    // 33 characters is too long, so the product version comes back empty; the 11-character os_name
    // falls back to "KXO".
    v["productversion"] = std::string(33, '9');
    conf["os_name"] = "LONGERTHAN8";
    WriteSystem(conf, v);
    ASSERT_EQ(ReadSystem(info, err), 0);
    EXPECT_STREQ(info.szProductVersion, "");
    EXPECT_STREQ(info.szOSName, "KXO");
}

TEST_F(VersionRecords, MinorVersionRemainderKeepsItsSign)
{
    struct Case {
        const char *major, *minor;
        int version;
    };
    // Minor is taken modulo 100 with C's sign rule: 123 gives 623, 112 gives 612 (the same as 12),
    // -5 gives 600 - 5 = 595, and 1.0 gives 100, one above the refused 99.
    const Case cases[] = {{"6", "3", 603},   {"6", "123", 623}, {"6", "12", 612},
                          {"6", "112", 612}, {"6", "-5", 595},  {"1", "0", 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.major) + "." + c.minor);
        Keys v = GoodSystem();
        v["majorversion"] = c.major;
        v["minorversion"] = c.minor;
        WriteSystem(GoodConf(), v);
        UPDT_SYSTEM_INFO info;
        int err;
        EXPECT_EQ(ReadSystem(info, err), 0);
        EXPECT_EQ(info.nVersion, c.version);
    }
}

TEST_F(VersionRecords, PatchRecordIsReadAndDerived)
{
    WriteKeys(dir_ / "VERSION", GoodPatch());
    UPDT_PATCH_VERSION ver;
    int err;
    ASSERT_EQ(ReadPatch(ver, err), 0);
    EXPECT_STREQ(ver.szUnique, "varn_armada_ds115j");
    EXPECT_STREQ(ver.szProductVersion, "6.2.1");
    EXPECT_EQ(ver.nMajor, 6);
    EXPECT_EQ(ver.nMinor, 2);
    EXPECT_EQ(ver.nBuildPhase, 1);
    EXPECT_EQ(ver.nBuildNumber, 7100);
    // The package's nVersion is derived the same way as the system's, 602 here.
    EXPECT_EQ(ver.nVersion, 602);
    EXPECT_EQ(ver.llExtractSize, 123456);
    EXPECT_EQ(ver.llPackageExtractSize, 2048);
    EXPECT_EQ(ver.llIndexdbExtractSize, 512);
    EXPECT_EQ(ver.llVarnhdpackImgExtractSize, 9999999999LL);
}

// Each of four file states fails with UPDT_ERR_PATCH_VERSION: missing, empty, a directory, and
// mode 0044 with the owner-read bit cleared.
TEST_F(VersionRecords, PatchFileMustBeANonEmptyReadableRegularFile)
{
    UPDT_PATCH_VERSION ver;
    int err;
    EXPECT_EQ(ReadPatch(ver, err), -1);  // missing
    EXPECT_EQ(err, UPDT_ERR_PATCH_VERSION);

    // The temporary stream creates the file and closes it at once, leaving zero bytes.
    std::ofstream(dir_ / "VERSION").close();  // empty
    EXPECT_EQ(ReadPatch(ver, err), -1);
    EXPECT_EQ(err, UPDT_ERR_PATCH_VERSION);

    fs::remove(dir_ / "VERSION");
    fs::create_directory(dir_ / "VERSION");  // a directory
    EXPECT_EQ(ReadPatch(ver, err), -1);
    EXPECT_EQ(err, UPDT_ERR_PATCH_VERSION);

    fs::remove(dir_ / "VERSION");
    WriteKeys(dir_ / "VERSION", GoodPatch());
    chmod((dir_ / "VERSION").c_str(), 0044);  // no owner-read bit
    EXPECT_EQ(ReadPatch(ver, err), -1);
    EXPECT_EQ(err, UPDT_ERR_PATCH_VERSION);
}

TEST_F(VersionRecords, PatchKeyFailures)
{
    struct Case {
        const char *key;
        const char *value;  // nullptr: key removed
        int code;
    };
    // Only a missing unique yields UPDT_ERR_PATCH_UNIQUE. Every other key, all four extract sizes
    // included, is required and fails with UPDT_ERR_PATCH_VERSION. Major 0 gives 0 * 100 + 2 = 2,
    // below 100.
    const Case cases[] = {
        {"unique", nullptr, UPDT_ERR_PATCH_UNIQUE},
        {"majorversion", nullptr, UPDT_ERR_PATCH_VERSION},
        {"minorversion", nullptr, UPDT_ERR_PATCH_VERSION},
        {"buildphase", nullptr, UPDT_ERR_PATCH_VERSION},
        {"buildnumber", nullptr, UPDT_ERR_PATCH_VERSION},
        {"extractsize", nullptr, UPDT_ERR_PATCH_VERSION},
        {"packageextractsize", nullptr, UPDT_ERR_PATCH_VERSION},
        {"indexdbextractsize", nullptr, UPDT_ERR_PATCH_VERSION},
        {"varnhdpackimgextractsize", nullptr, UPDT_ERR_PATCH_VERSION},
        {"buildnumber", "0", UPDT_ERR_PATCH_VERSION},
        {"buildnumber", "123456789", UPDT_ERR_PATCH_VERSION},  // longer than 8
        {"majorversion", "0", UPDT_ERR_PATCH_VERSION},          // version below 100
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(none)"));
        Keys k = GoodPatch();
        if (c.value)
            k[c.key] = c.value;
        else
            k.erase(c.key);
        fs::remove(dir_ / "VERSION");
        WriteKeys(dir_ / "VERSION", k);
        UPDT_PATCH_VERSION ver;
        int err;
        EXPECT_EQ(ReadPatch(ver, err), -1);
        EXPECT_EQ(err, c.code);
    }
}

// productversion is the one optional key of the package record; without it the field stays empty.
TEST_F(VersionRecords, PatchWithoutProductVersionIsValid)
{
    Keys k = GoodPatch();
    k.erase("productversion");
    WriteKeys(dir_ / "VERSION", k);
    UPDT_PATCH_VERSION ver;
    int err;
    ASSERT_EQ(ReadPatch(ver, err), 0);
    EXPECT_STREQ(ver.szProductVersion, "");
}

// Both readers return -1 on any null argument before touching err, so 77 survives all six calls.
TEST_F(VersionRecords, NullArgumentsLeaveTheCodeAlone)
{
    UPDT_SYSTEM_INFO info {};
    UPDT_PATCH_VERSION ver {};
    int err = 77;
    EXPECT_EQ(UPDTGetSystemVersionInfo(nullptr, &info, &err), -1);
    EXPECT_EQ(UPDTGetSystemVersionInfo("/", nullptr, &err), -1);
    EXPECT_EQ(UPDTGetSystemVersionInfo("/", &info, nullptr), -1);
    EXPECT_EQ(UPDTGetPatchVersionInfo(nullptr, &ver, &err), -1);
    EXPECT_EQ(UPDTGetPatchVersionInfo("/", nullptr, &err), -1);
    EXPECT_EQ(UPDTGetPatchVersionInfo("/", &ver, nullptr), -1);
    EXPECT_EQ(err, 77);
}
