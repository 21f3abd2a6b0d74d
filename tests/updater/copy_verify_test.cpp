// The block copy onto a device and the read-back comparison, on plain files
// inside the simulated device (their log lines are checked).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/device_test.h"
#include "updater.h"

namespace {

class CopyVerify : public sim::test::DeviceTest {};

// Fills n bytes from a seeded pattern of the index, so files made with different seeds differ and
// a mismatch shows up.
std::string Bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 2654435761u + seed) >> 11);
    return s;
}

TEST_F(CopyVerify, CopiesTheWholeSourceIntoAnExistingFile)
{
    const std::string src = Bytes(40000, 1);
    sim::DeviceOptions opts;
    opts.Put("/tmp/src", src);
    opts.Put("/tmp/dev", std::string(65536, '\xFF'));
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        // The work counter starts at 5 to show that the calls add to it rather than reset it. The
        // copy adds its 40000 bytes (40005), and the verify adds another 40000 (80005).
        gullDoneWork = 5;
        EXPECT_EQ(UPDTCopyFile("/tmp/src", "/tmp/dev", 40000, 16384), 0);
        EXPECT_EQ(gullDoneWork, 40005u);
        EXPECT_EQ(UPDTVerifyFile("/tmp/src", "/tmp/dev", 40000, 8192), 0);
        EXPECT_EQ(gullDoneWork, 80005u);
        // More source than the expected size: copied whole, logged only.
        EXPECT_EQ(UPDTCopyFile("/tmp/src", "/tmp/dev", 30000, 16384), 0);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    // No creation, no truncation: the device keeps its length.
    EXPECT_EQ(dev.ReadFile("/tmp/dev"), src + std::string(65536 - 40000, '\xFF'));
    const auto lines = r.SyslogTexts();
    // Exactly one log line is expected: the note from the third copy, whose expected size is
    // smaller than the source. The successful copy and verify log nothing.
    ASSERT_EQ(lines.size(), 1u) << sim::test::Dump(r);
    EXPECT_NE(lines[0].find("updater:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("(UPDTCopyFile) read file [/tmp/src] only 40000 bytes, 30000 bytes needed: ("),
              std::string::npos)
        << lines[0];
}

TEST_F(CopyVerify, FewerBytesThanTheDataLengthFailTheAttempt)
{
    sim::DeviceOptions opts;
    opts.Put("/tmp/src", Bytes(1000, 2));
    opts.Put("/tmp/dev", std::string(4096, '\xFF'));
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        // A data length one byte beyond the 1000-byte source makes both copy and verify return -1
        // and log the shortfall.
        EXPECT_EQ(UPDTCopyFile("/tmp/src", "/tmp/dev", 1001, 16384), -1);
        EXPECT_EQ(UPDTVerifyFile("/tmp/src", "/tmp/dev", 1001, 8192), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("(UPDTCopyFile) read file [/tmp/src] only 1000 bytes, 1001 bytes needed")) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("(UPDTVerifyFile) read file [/tmp/src] only 1000 bytes, 1001 bytes needed")) << sim::test::Dump(r);
}

TEST_F(CopyVerify, RefusesBadArgumentsAndFilesThatDoNotOpen)
{
    sim::DeviceOptions opts;
    opts.Put("/tmp/src", "abc");
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        // Null paths, a zero data length or a zero block size are rejected with -1 before any file
        // is opened, which is why no log line follows.
        EXPECT_EQ(UPDTCopyFile(nullptr, "/tmp/dev", 3, 16384), -1);
        EXPECT_EQ(UPDTCopyFile("/tmp/src", nullptr, 3, 16384), -1);
        EXPECT_EQ(UPDTCopyFile("/tmp/src", "/tmp/src", 0, 16384), -1);
        EXPECT_EQ(UPDTCopyFile("/tmp/src", "/tmp/src", 3, 0), -1);
        EXPECT_EQ(UPDTVerifyFile("/tmp/src", "/tmp/src", 0, 8192), -1);
        EXPECT_EQ(UPDTVerifyFile("/tmp/src", "/tmp/src", 3, 0), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.syslog.empty()) << sim::test::Dump(r);

    const sim::RunResult o = dev.RunFunction([] {
        // A destination that does not exist is not created: opening it fails with errno 2 and the
        // copy returns -1.
        EXPECT_EQ(UPDTCopyFile("/tmp/src", "/tmp/nodev", 3, 16384), -1);
        EXPECT_EQ(UPDTVerifyFile("/tmp/nosrc", "/tmp/src", 3, 8192), -1);
    });
    EXPECT_TRUE(o.ok()) << sim::test::Dump(o);
    EXPECT_FALSE(dev.Exists("/tmp/nodev"));
    EXPECT_TRUE(o.SyslogContains("(UPDTCopyFile) open [/tmp/nodev] error: (2) No such file or directory."))
        << sim::test::Dump(o);
    EXPECT_TRUE(o.SyslogContains("(UPDTVerifyFile) open [/tmp/nosrc] error: (2)")) << sim::test::Dump(o);
}

TEST_F(CopyVerify, ReportsWhereTheDeviceDiffers)
{
    const std::string src = Bytes(30000, 3);
    std::string bad = src;
    bad[16384 + 100] ^= 0x40;  // in the third block of 8192
    sim::DeviceOptions opts;
    opts.Put("/tmp/src", src);
    opts.Put("/tmp/bad", bad);
    opts.Put("/tmp/short", src.substr(0, 20000));
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        gullDoneWork = 0;
        EXPECT_EQ(UPDTVerifyFile("/tmp/src", "/tmp/bad", 30000, 8192), -1);
        // Verification goes block by block. The blocks at 0 and 8192 match and are counted, and
        // the block at 16384 differs, so 16384 bytes are counted before -1.
        EXPECT_EQ(gullDoneWork, 16384u);  // the two good blocks
        // The device file holds only 20000 of the 30000 bytes, so reading it runs short and fails
        // as a read error rather than a compare error.
        EXPECT_EQ(UPDTVerifyFile("/tmp/src", "/tmp/short", 30000, 8192), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    // The log is expected to cite 16384, the start of the differing block, rather than the offset
    // of the flipped byte.
    EXPECT_TRUE(r.SyslogContains("(UPDTVerifyFile) compare file [/tmp/src] vs [/tmp/bad] error at offset 0x16384"))
        << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("(UPDTVerifyFile) read file [/tmp/short] error: (")) << sim::test::Dump(r);
}

}  // namespace
