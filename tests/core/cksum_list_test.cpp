// Checksum lists without a device: the sample rule, whose sizes and offsets
// are 32-bit on the device's processor too, and the verifier's argument
// checks. The sample rule reads files in a directory of the host; the
// verifier itself runs the device's checksum program (cksum_list_device_test).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/cksum_fixture.h"
#include "support/host_files.h"
#include "vlibc.h"

namespace {

using cksum_test::MakeFixtureDir;
using cksum_test::WriteBytes;

// The fixture directory in a directory of its own; device nodes need root.
class CksumSample : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the fixture's device nodes need root";
        MakeFixtureDir(dir_);
    }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    varn::test::TempDir tmp_{"vlibc-cksum"};
    const std::string dir_ = (tmp_.path() / "d").string();
};

TEST(CksumListArgs, NoDirectoryNamed)
{
    EXPECT_EQ(VLIBCCksumVerifyDir(nullptr), VLIBC_ERR_NO_DIR_ARG);
    EXPECT_EQ(VLIBCCksumVerifyDir(""), VLIBC_ERR_NO_DIR_ARG);
    EXPECT_EQ(VLIBCCksumVerifyDirEx(nullptr, 1), VLIBC_ERR_NO_DIR_ARG);
}

TEST_F(CksumSample, SampleRule)
{
    WriteBytes(Path("high"), "\xff\xff\xff\xff\xff");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(Path("sock").size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, Path("sock").c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    struct Case {
        const char *name;
        int input;  // *pOffset in
        int rc;
        int offset, sample, size;  // out, when rc is 0
    };
    const Case cases[] = {
        // Three bytes: the window is at 0 for any offset input that
        // leaves 0 to 4 (random ones included); beyond that it leaves
        // the file.
        {"a", -1, 0, 0, 294, 3},
        {"a", 3, 0, 0, 294, 3},
        {"a", 7, 0, 0, 294, 3},
        {"a", 8, VLIBC_ERR_READ, 0, 0, 0},
        {"a", 2, VLIBC_ERR_BAD_OFFSET, 0, 0, 0},
        // Ten bytes: at the offset while the window fits, else just
        // before it.
        {"b", 10, 0, 0, '0' + '1' + '2' + '3', 10},
        {"b", 12, 0, 2, '2' + '3' + '4' + '5', 10},
        {"b", 16, 0, 6, '6' + '7' + '8' + '9', 10},
        {"b", 17, 0, 3, '3' + '4' + '5' + '6', 10},
        {"b", 19, 0, 5, '5' + '6' + '7' + '8', 10},
        {"b", INT_MAX, VLIBC_ERR_READ, 0, 0, 0},
        {"high", 5, 0, 0, 1020, 5},  // bytes count unsigned
        // Not read: fixed answers whatever the input.
        {"empty", 12345, 0, 0, 2767, 0},
        {"blk", -1, 0, 117, 2552, 0},
        {"chr", 5, 0, 130, 1814, 0},
        {"fifo", 0, 0, 51, 1824, 0},
        // A link: its own length, the offset as its sample.
        {"link", 16, 0, 5, 5, 11},
        {"link", 10, VLIBC_ERR_BAD_OFFSET, 0, 0, 0},
        {"missing", 0, VLIBC_ERR_STAT, 0, 0, 0},
        {"sub", 100000, VLIBC_ERR_READ, 0, 0, 0},
        {"sock", -1, 0, 0, 2767, 0},  // a socket has no size
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " input " + std::to_string(c.input));
        int offset = c.input;
        int sample = -7;
        int size = -7;
        ASSERT_EQ(VLIBCCksumFileSample(Path(c.name).c_str(), &offset, &sample, &size), c.rc);
        if (c.rc != 0)
            continue;
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(sample, c.sample);
        EXPECT_EQ(size, c.size);
    }

    // A random offset is found again from size plus the reported one.
    for (int i = 0; i < 20; ++i) {
        int offset = -1;
        int sample = 0;
        int size = 0;
        ASSERT_EQ(VLIBCCksumFileSample(Path("b").c_str(), &offset, &sample, &size), 0);
        ASSERT_GE(offset, 0);
        ASSERT_LE(offset, 6);
        int again = size + offset;
        int sample2 = 0;
        int size2 = 0;
        ASSERT_EQ(VLIBCCksumFileSample(Path("b").c_str(), &again, &sample2, &size2), 0);
        EXPECT_EQ(again, offset);
        EXPECT_EQ(sample2, sample);
    }
    close(sock);
}

// The sample's sizes and offsets are 32-bit: files of 2 GiB or more are
// refused with the checksum error (they would read as negative, or as empty
// with a division by zero for a random offset at multiples of 4 GiB); the
// largest file below keeps the rule. Sparse files, so nothing is written.
TEST_F(CksumSample, FilesOfTwoGibibytesOrMoreAreRefused)
{
    auto sparse = [](const std::string &path, off_t size, const char *head) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, head, std::strlen(head)), static_cast<ssize_t>(std::strlen(head)));
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    };
    const off_t kTwoGiB = off_t(1) << 31;
    const off_t kFourGiB = off_t(1) << 32;
    sparse(Path("below"), kTwoGiB - 1, "wxyz");
    sparse(Path("two"), kTwoGiB, "wxyz");
    sparse(Path("four"), kFourGiB, "wxyz");
    sparse(Path("four3"), kFourGiB + 3, "wxyz");

    int offset = INT_MAX;  // size plus 0
    int sample = 0;
    int size = 0;
    ASSERT_EQ(VLIBCCksumFileSample(Path("below").c_str(), &offset, &sample, &size), 0);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(sample, 'w' + 'x' + 'y' + 'z');
    EXPECT_EQ(size, INT_MAX);
    offset = -1;
    ASSERT_EQ(VLIBCCksumFileSample(Path("below").c_str(), &offset, &sample, &size), 0);
    EXPECT_GE(offset, 0);
    EXPECT_EQ(size, INT_MAX);

    for (const char *name : {"two", "four", "four3"}) {
        SCOPED_TRACE(name);
        for (int input : {-1, 0, 3, INT_MAX}) {
            offset = input;
            EXPECT_EQ(VLIBCCksumFileSample(Path(name).c_str(), &offset, &sample, &size), VLIBC_ERR_CHECKSUM);
        }
    }
}

}  // namespace
