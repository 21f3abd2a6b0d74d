/*
 * Tests the two volume path parsers: VARNVolumePathParse, which finds the kind and number of a
 * volume path, and VARNVolumeRootPathParse, which finds the volume root and, for USB and SATA, the
 * share below it. Each parser has a parameterised table of paths whose cases are named after the
 * path, and each record is filled with sentinel values first, so a refused path is seen to leave
 * it as it was. Separate tests check that a null argument is recorded as VLIBC_ERR_BAD_PARAMETER
 * and that an over-long root is cut to 127 characters.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>

#include "support/case_name.h"
#include "varnsdk.h"

namespace {

// A case is named by its path, without the leading slash.
constexpr auto kPathName = [](const auto &info) {
    // "/volume1/share/file" is passed on as "volume1/share/file"; the empty path stays empty.
    std::string_view path = info.param.path;
    if (path.starts_with('/'))
        path.remove_prefix(1);
    return varn::test::CaseName(path);
};

// result is the parser's return: 1 for a recognised path, 0 for a refused one; number and type are
// only checked on 1.
struct KindCase {
    const char *path;
    int result;
    int number;
    int type;
};

class VolumePathParse : public ::testing::TestWithParam<KindCase> {};

TEST_P(VolumePathParse, KindAndNumber)
{
    const KindCase &c = GetParam();
    // -7 for both fields marks a record the parser did not touch.
    VARN_VOLUME_PATH_INFO info{-7, -7};
    EXPECT_EQ(VARNVolumePathParse(c.path, &info), c.result);
    if (c.result == 1) {
        EXPECT_EQ(info.nNumber, c.number);
        EXPECT_EQ(info.nType, c.type);
    } else {
        // Refused paths leave the record alone.
        EXPECT_EQ(info.nNumber, -7);
        EXPECT_EQ(info.nType, -7);
    }
}

// "/volume" gives number 0 and "/volume1a" is refused, yet "/volumeUSBx" is accepted with number
// 0: trailing letters refuse only the plain volume kind here.
INSTANTIATE_TEST_SUITE_P(
    Paths, VolumePathParse,
    ::testing::Values(KindCase{"/volume1/share/file", 1, 1, VARN_VOL_TYPE_VOLUME},
                      KindCase{"/volume12", 1, 12, VARN_VOL_TYPE_VOLUME},
                      KindCase{"/volume", 1, 0, VARN_VOL_TYPE_VOLUME},
                      KindCase{"/volume1a", 0, 0, 0},
                      KindCase{"/volumeX2b", 0, 0, 0},
                      KindCase{"/volumeX2/dir", 1, 2, VARN_VOL_TYPE_VOLUMEX},
                      KindCase{"/volumeUSB1/usbshare1-2", 1, 1, VARN_VOL_TYPE_USB},
                      KindCase{"/volumeUSB1", 1, 1, VARN_VOL_TYPE_USB},
                      KindCase{"/volumeUSBx", 1, 0, VARN_VOL_TYPE_USB},
                      KindCase{"/volumeGluster3", 1, 3, VARN_VOL_TYPE_GLUSTER},
                      KindCase{"/volumeSATA/satashare", 1, 0, VARN_VOL_TYPE_SATA},
                      KindCase{"/volumeSATA2/satashare1-1", 1, 2, VARN_VOL_TYPE_SATA},
                      KindCase{"/mnt/disk", 0, 0, 0},
                      KindCase{"", 0, 0, 0},
                      // Digits beyond int still parse, held at the largest int as
                      // the device's atoi holds them, on every build host.
                      KindCase{"/volume2147483648", 1, INT_MAX, VARN_VOL_TYPE_VOLUME},
                      KindCase{"/volume99999999999999999999/x", 1, INT_MAX, VARN_VOL_TYPE_VOLUME}),
    kPathName);

TEST(VolumePathParseArgs, NullArgumentsAreRecorded)
{
    VARN_VOLUME_PATH_INFO info{};
    // The error is cleared first so the code read back comes from this call alone.
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VARNVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorGetFile(), "volume_path_parse");
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VARNVolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
}

struct RootCase {
    const char *path;
    int result;
    // Unlike KindCase, success here is 0 and refusal is -1.
    const char *root;
    int type;
};

class VolumeRootPathParse : public ::testing::TestWithParam<RootCase> {};

TEST_P(VolumeRootPathParse, Root)
{
    const RootCase &c = GetParam();
    VARN_VOLUME_ROOT_INFO info{};
    // "untouched" and -7 are the sentinels a refused path must leave in place.
    std::snprintf(info.szRootPath, sizeof info.szRootPath, "untouched");
    info.nType = -7;
    EXPECT_EQ(VARNVolumeRootPathParse(c.path, &info), c.result);
    if (c.result == 0) {
        EXPECT_STREQ(info.szRootPath, c.root);
        EXPECT_EQ(info.nType, c.type);
    } else {
        EXPECT_STREQ(info.szRootPath, "untouched");
        EXPECT_EQ(info.nType, -7);
    }
}

// USB and SATA roots take the share component as well, which must start with usbshare or
// satashare; "/volume1abc" is cut to "/volume1", while "/volume1.snap_3" is kept whole.
INSTANTIATE_TEST_SUITE_P(
    Paths, VolumeRootPathParse,
    ::testing::Values(
        RootCase{"/volume2/share/dir", 0, "/volume2", VARN_VOL_TYPE_VOLUME},
        RootCase{"/volume1.snap_3/share", 0, "/volume1.snap_3", VARN_VOL_TYPE_VOLUME},
        RootCase{"/volume1", 0, "/volume1", VARN_VOL_TYPE_VOLUME},
        RootCase{"/volume1abc", 0, "/volume1", VARN_VOL_TYPE_VOLUME},
        RootCase{"/volumeGluster4/x", 0, "/volumeGluster4", VARN_VOL_TYPE_GLUSTER},
        RootCase{"/volumeX3/x", 0, "/volumeX3", VARN_VOL_TYPE_VOLUMEX},
        RootCase{"/volumeUSB1/usbshare1-2/dir", 0, "/volumeUSB1/usbshare1-2", VARN_VOL_TYPE_USB},
        RootCase{"/volumeUSB1/usbshare1/dir", 0, "/volumeUSB1/usbshare1", VARN_VOL_TYPE_USB},
        RootCase{"/volumeUSB1/other/dir", -1, "", 0},
        RootCase{"/volumeUSB1", -1, "", 0},
        RootCase{"/volumeSATA1/satashare/dir", 0, "/volumeSATA1/satashare", VARN_VOL_TYPE_SATA},
        RootCase{"/volumeSATA1/satashare3-4/dir", 0, "/volumeSATA1/satashare3-4", VARN_VOL_TYPE_SATA},
        RootCase{"/volumeSATA/satashare2-1/dir", 0, "/volumeSATA/satashare2-1", VARN_VOL_TYPE_SATA},
        RootCase{"/volumeSATA/satashareX", 0, "/volumeSATA/satashare", VARN_VOL_TYPE_SATA},
        RootCase{"/volumeSATA1", -1, "", 0},
        RootCase{"/mnt/x", -1, "", 0}),
    kPathName);

TEST(VolumeRootPathParseArgs, LongRootIsCut)
{
    // "/volumeUSB1/" is 12 characters and the share 208, 220 in all; only the first 127 remain.
    const std::string share = "usbshare" + std::string(200, 'a');
    const std::string path = "/volumeUSB1/" + share + "/dir";
    VARN_VOLUME_ROOT_INFO info{};
    ASSERT_EQ(VARNVolumeRootPathParse(path.c_str(), &info), 0);
    EXPECT_EQ(std::string(info.szRootPath), ("/volumeUSB1/" + share).substr(0, 127));
    EXPECT_EQ(info.nType, VARN_VOL_TYPE_USB);
}

TEST(VolumeRootPathParseArgs, ComponentLongerThanItsBufferStaysInside)
{
    // A share component of 5000 characters: more than the 4095 that one
    // component may hold. It must neither overflow nor lose the match.
    const std::string share = "usbshare" + std::string(5000, 'b');
    // The path is 12 + 5008 + 4 = 5024 characters; the result is still the first 127 of the root.
    const std::string path = "/volumeUSB7/" + share + "/dir";
    VARN_VOLUME_ROOT_INFO info{};
    ASSERT_EQ(VARNVolumeRootPathParse(path.c_str(), &info), 0);
    EXPECT_EQ(std::string(info.szRootPath), ("/volumeUSB7/" + share).substr(0, 127));
}

TEST(VolumeRootPathParseArgs, NullArgumentsAreRecorded)
{
    VARN_VOLUME_ROOT_INFO info{};
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VARNVolumeRootPathParse(nullptr, &info), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VARNVolumeRootPathParse("/volume1/x", nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
}

}  // namespace
