// The shell-command runner, the cksum reader and the boot-loader image test,
// inside the simulated device (the image test reads the boot-loader
// partition /dev/mtd0 of the device's flash and writes /tmp/imgbuff.tmp).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>
#include <string>

#include <unistd.h>

#include "support/device_test.h"
#include "updater.h"

namespace {

class CommandRunner : public sim::test::DeviceTest {};

constexpr size_t kDevSize = 256 * 1024;

std::string Bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
    return s;
}

TEST_F(CommandRunner, SuccessIsANormalExitWithStatusZero)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        EXPECT_EQ(UPDTExecute("true"), 0);
        EXPECT_EQ(UPDTExecute("exit 3"), -1);
        // Ended by a signal: a failure, though the wait status / 256 is 0.
        EXPECT_EQ(UPDTExecute("kill -9 $$"), -1);
        EXPECT_EQ(UPDTExecute(nullptr), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    const auto lines = r.SyslogTexts();
    ASSERT_EQ(lines.size(), 2u) << sim::test::Dump(r);
    EXPECT_NE(lines[0].find("updater:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" UPDTExecute("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("): failed to execute cmd=[exit 3], ret = 3"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("failed to execute cmd=[kill -9 $$], ret = 137"), std::string::npos) << lines[1];
}

// A hostile name reaches the shell as one word: the checksum reader sums
// the file itself and no command hidden in the name runs.
TEST_F(CommandRunner, QuotingKeepsANameOneWord)
{
    const std::string name = "/tmp/a b\"$(touch /tmp/pwned)`touch /tmp/pwned2`\\";
    sim::DeviceOptions opts;
    opts.Put(name, "The quick brown fox\n");
    opts.Put("/tmp/plain", "The quick brown fox\n");
    sim::Device dev(opts);
    const std::string host = dev.Run({"/usr/bin/cksum", "/tmp/plain"}).stdout_text;
    const sim::RunResult r = dev.RunFunction([&name, &host] {
        char crc[16] = "";
        char size[16] = "";
        EXPECT_EQ(UPDTGetCksum(name.c_str(), crc, size), 0);
        EXPECT_EQ(std::string(crc) + " " + size + " /tmp/plain\n", host);
        EXPECT_NE(access("/tmp/pwned", F_OK), 0);
        EXPECT_NE(access("/tmp/pwned2", F_OK), 0);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(CommandRunner, ChecksumReaderKeepsCrcAndSizeAsText)
{
    sim::DeviceOptions opts;
    opts.Put("/tmp/text", "The quick brown fox\n");
    sim::Device dev(opts);
    const std::string host = dev.Run({"/usr/bin/cksum", "/tmp/text"}).stdout_text;
    const sim::RunResult r = dev.RunFunction([&host] {
        char crc[16] = "keep";
        char size[16] = "keep";
        EXPECT_EQ(UPDTGetCksum("/tmp/text", crc, size), 0);
        EXPECT_EQ(std::string(crc) + " " + size + " /tmp/text\n", host);
        // No output at all: the buffers stay as they were.
        char crc2[16] = "keep";
        char size2[16] = "keep2";
        EXPECT_EQ(UPDTGetCksum("/tmp/missing", crc2, size2), 0);
        EXPECT_STREQ(crc2, "keep");
        EXPECT_STREQ(size2, "keep2");
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("Fail to get checksum, err=")) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("Fail to get file size, err=")) << sim::test::Dump(r);
}

TEST_F(CommandRunner, LongCksumOutputIsCutToTheBuffers)
{
    sim::DeviceOptions opts;
    opts.AddUsrFlavour("bin/cksum", "#!/bin/sh\necho 12345678901234567890 98765432109876543210 \"$1\"\n");
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        char guard1[8] = "guard";
        char crc[16] = "";
        char guard2[8] = "guard";
        char size[16] = "";
        char guard3[8] = "guard";
        EXPECT_EQ(UPDTGetCksum("/x", crc, size), 0);
        EXPECT_STREQ(crc, "123456789012345");
        EXPECT_STREQ(size, "67890");  // the rest of the cut first word
        EXPECT_STREQ(guard1, "guard");
        EXPECT_STREQ(guard2, "guard");
        EXPECT_STREQ(guard3, "guard");
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(CommandRunner, ImageComparedWithTheBootLoaderPaddedWithErasedBytes)
{
    const std::string image = Bytes(100000, 7);
    std::string flash = image + std::string(kDevSize - image.size(), '\xFF');
    std::string changed = flash;
    changed[kDevSize - 1] = '\0';  // a byte past the image's end differs
    std::string larger = Bytes(kDevSize + 4096, 9);

    struct Case {
        const char *what;
        std::string dev;
        std::string image;
        int want;
    };
    const Case cases[] = {
        {"same image, rest erased", flash, image, 0},
        {"same image, rest not erased", changed, image, 1},
        {"other image", flash, Bytes(100000, 8), 1},
        {"image as large as the device", image.substr(0, 50000) + std::string(kDevSize - 50000, '\xFF'),
         image.substr(0, 50000) + std::string(kDevSize - 50000, '\xFF'), 0},
        {"image larger than the device", flash, larger, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::DeviceOptions opts;
        opts.flash.contents["RedBoot"] = c.dev;
        opts.Put("/volume1/upd@te/RedBoot.msys", c.image);
        sim::Device dev(opts);
        const uint32_t size = static_cast<uint32_t>(c.image.size());
        const sim::RunResult r = dev.RunFunction(
            [&] { return UPDTIsImageChanged("/volume1/upd@te/RedBoot.msys", &size); });
        EXPECT_EQ(r.exit_status, c.want) << sim::test::Dump(r);
        EXPECT_FALSE(dev.Exists("/tmp/imgbuff.tmp"));
    }
}

TEST_F(CommandRunner, ImageThatCannotBeCopiedCountsAsChanged)
{
    struct Case {
        const char *what;
        const char *image;
        const char *cp;  // a cp flavour, or none
        int want;        // the copy's status
    };
    const Case cases[] = {
        {"missing image", "/volume1/upd@te/missing.msys", nullptr, 1},
        // A name with blanks and shell characters is copied as it is.
        {"hostile name", "/volume1/upd@te/Red Boot $(touch /tmp/pwned).msys", nullptr, 0},
        // The whole image arrived, but a copy killed on its way out is no
        // copy to judge by (the image equals the flash: 0 had it counted).
        // The shell that runs the copy is killed, as the copy is where the
        // shell hands over its own process.
        {"copy killed by a signal", "/volume1/upd@te/RedBoot.msys",
         "#!/bin/sh\ncat \"$1\" > \"$2\"\nkill -9 $PPID\n", 128 + 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::DeviceOptions opts;
        opts.flash.contents["RedBoot"] = "abc";
        opts.Put("/volume1/upd@te/RedBoot.msys", "abc");
        opts.Put("/volume1/upd@te/Red Boot $(touch /tmp/pwned).msys", "abc");
        if (c.cp)
            opts.AddUsrFlavour("bin/cp", c.cp);
        sim::Device dev(opts);
        const sim::RunResult r = dev.RunFunction([&c] {
            const uint32_t size = 3;
            return UPDTIsImageChanged(c.image, &size);
        });
        EXPECT_EQ(r.exit_status, c.want) << sim::test::Dump(r);
        EXPECT_FALSE(dev.Exists("/tmp/pwned"));
        EXPECT_FALSE(dev.Exists("/tmp/imgbuff.tmp"));
        if (c.want != 0)
            EXPECT_TRUE(r.SyslogContains("fail to copy Image (" + std::string(c.image) +
                                         ") to a temp file. WEXITSTATUS()=" + std::to_string(c.want)))
                << sim::test::Dump(r);
        else
            EXPECT_TRUE(r.SyslogTexts().empty()) << sim::test::Dump(r);
    }
}

// Whatever stands at the fixed name of the padded copy goes first, and the
// copy never follows a link: the comparison is made, and nothing outside
// the copy is written or created.
TEST_F(CommandRunner, WhateverStandsAtTheCopysNameIsRemovedFirst)
{
    struct Case {
        const char *what;
        std::function<void(sim::DeviceOptions &)> plant;
    };
    const Case cases[] = {
        {"nothing", [](sim::DeviceOptions &) {}},
        {"a file", [](sim::DeviceOptions &o) { o.Put("/tmp/imgbuff.tmp", std::string(300000, 'x'), 0444); }},
        {"a directory with files",
         [](sim::DeviceOptions &o) { o.Put("/tmp/imgbuff.tmp/sub/file", "x").MakeDir("/tmp/imgbuff.tmp", 0555); }},
        {"a link to a file", [](sim::DeviceOptions &o) { o.Symlink("/tmp/imgbuff.tmp", "/etc/victim"); }},
        {"a link to nowhere", [](sim::DeviceOptions &o) { o.Symlink("/tmp/imgbuff.tmp", "/etc/created"); }},
        {"a link to a directory", [](sim::DeviceOptions &o) { o.Symlink("/tmp/imgbuff.tmp", "/etc"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::DeviceOptions opts;
        opts.flash.contents["RedBoot"] = "";  // erased
        opts.Put("/volume1/upd@te/RedBoot.msys", "abc");
        opts.Put("/etc/victim", "kept\n");
        c.plant(opts);
        sim::Device dev(opts);
        const std::vector<std::string> etc = dev.ListDir("/etc");
        const sim::RunResult r = dev.RunFunction([] {
            const uint32_t size = 3;
            return UPDTIsImageChanged("/volume1/upd@te/RedBoot.msys", &size);
        });
        EXPECT_EQ(r.exit_status, 1) << sim::test::Dump(r);
        EXPECT_EQ(dev.ReadFile("/etc/victim"), "kept\n");
        EXPECT_EQ(dev.ListDir("/etc"), etc);
        EXPECT_FALSE(dev.Exists("/tmp/imgbuff.tmp"));
    }
}

// A copy that cannot be padded to the device's size is no image of the
// boot loader: the comparison decides nothing (the boot loader is not
// rewritten), however different the image is.
TEST_F(CommandRunner, CopyThatCannotBePaddedDecidesNothing)
{
    sim::DeviceOptions opts;
    opts.flash.contents["RedBoot"] = "";  // erased
    opts.Put("/volume1/upd@te/RedBoot.msys", "abc");
    // /tmp with room for less than the 256 KiB of the padded copy.
    opts.tmp_size_mib = 1;
    opts.Put("/tmp/filler", std::string(900 * 1024, 'f'));
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        const uint32_t size = 3;
        return UPDTIsImageChanged("/volume1/upd@te/RedBoot.msys", &size);
    });
    EXPECT_EQ(r.exit_status, 0) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("fail to pad /tmp/imgbuff.tmp to the size of /dev/mtd0")) << sim::test::Dump(r);
    EXPECT_FALSE(dev.Exists("/tmp/imgbuff.tmp"));
}

}  // namespace
