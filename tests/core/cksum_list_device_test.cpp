// Checksum lists: the verifier (lenient and strict), the comparison with the
// checksum program's output, and the verifier's temporary file. The verifier
// runs the device's "/usr/bin/cksum -o 3" and writes /tmp/cksum.tmp, so
// these run inside the simulated device (the sample rule and the argument
// checks, which need neither, are in cksum_list_test.cpp).
// Lists are written by hand here: checksums come from the device's cksum,
// samples are summed by the test itself.
#include <gtest/gtest.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/cksum_fixture.h"
#include "support/device_test.h"
#include "vlibc.h"

namespace {

using cksum_test::MakeFixtureDir;
using cksum_test::ReadBytes;
using cksum_test::WriteBytes;

class CksumList : public sim::test::DeviceTest {};

constexpr char kDir[] = "/tmp/d";
constexpr char kList[] = "/tmp/d/checksum.varn";
constexpr char kTmp[] = "/tmp/cksum.tmp";

// "CRC SIZE" as the device's checksum program prints them for the file.
std::string CksumOf(const std::string &path)
{
    const std::string cmd = "/usr/bin/cksum -o 3 '" + path + "'";
    std::FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "<popen failed>";
    char line[512] = "";
    if (!std::fgets(line, sizeof line, p))
        line[0] = '\0';
    pclose(p);
    unsigned long crc = 0;
    unsigned long size = 0;
    if (std::sscanf(line, "%lu %lu", &crc, &size) != 2)
        return "<no output>";
    return std::to_string(crc) + " " + std::to_string(size);
}

// The list line of a regular file of the list's directory, sampled at 0:
// the first (up to) four bytes, summed.
std::string Entry(const std::string &rel)
{
    const std::string bytes = ReadBytes(std::string(kDir) + "/" + rel);
    int sample = 0;
    for (size_t i = 0; i < bytes.size() && i < 4; ++i)
        sample += static_cast<unsigned char>(bytes[i]);
    return CksumOf(std::string(kDir) + "/" + rel) + " " + rel + " " + std::to_string(bytes.size()) + " " +
           std::to_string(sample) + "\n";
}

int OpenFdCount()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d))
        ++n;
    if (d)
        closedir(d);
    return n;
}

// Files of 2 GiB or more, which the sample rule refuses, are refused by the
// verifier before the checksum program reads them. Sparse files, so nothing
// is written.
TEST_F(CksumList, FilesOfTwoGibibytesOrMoreAreRefused)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        MakeFixtureDir(kDir);
        auto sparse = [](const char *path, off_t size, const char *head) {
            const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, head, std::strlen(head)), static_cast<ssize_t>(std::strlen(head)));
            ASSERT_EQ(ftruncate(fd, size), 0);
            close(fd);
        };
        sparse("/tmp/d/two", off_t(1) << 31, "wxyz");
        sparse("/tmp/d/four", off_t(1) << 32, "wxyz");

        WriteBytes(kTmp, "untouched");
        for (const char *line : {"0 0 four 3 442\n", "0 2147483648 two 2147483648 442\n"}) {
            SCOPED_TRACE(line);
            WriteBytes(kList, line);
            EXPECT_EQ(VLIBCCksumVerifyDir(kDir), VLIBC_ERR_CHECKSUM);
        }
        EXPECT_EQ(ReadBytes(kTmp), "untouched");
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(CksumList, VerifiesListsLenientAndStrict)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        MakeFixtureDir(kDir);
        const std::string a = Entry("a");        // 3 bytes: field 4 is 3, sample 294
        const std::string c = Entry("sub/c");    // 12 bytes
        const std::string empty = CksumOf("/tmp/d/empty") + " empty 0 2767\n";
        const std::string crcA = CksumOf("/tmp/d/a").substr(0, CksumOf("/tmp/d/a").find(' '));
        ASSERT_EQ(a, crcA + " 3 a 3 294\n");
        const int cSample = 'n' + 'e' + 's' + 't';
        // Sums of fields 2, 4 and 5 over a and sub/c.
        const std::string totals = "#Varncksum 15 15 " + std::to_string(294 + cSample) + "\n";
        const std::string devices = "0 0 blk 117 2552\n0 0 chr 130 1814\n0 0 fifo 51 1824\n";
        const std::string link = "0 11 link 16 5\n";
        // Names with blanks or tabs, as a writer lists them: more than five
        // fields. "Old" beside "Old Name" keeps the narrow reading.
        for (const char *name : {"Red Boot", "FIS  Dir", "tab\tname", "Old", "Old Name"})
            WriteBytes(std::string(kDir) + "/" + name, "abc");
        // A name with a blank whose path has 255 characters, and a longer
        // one that would be cut to it.
        const std::string longName = std::string(240, 'x') + " " + std::string(255 - std::strlen(kDir) - 242, 'y');
        WriteBytes(std::string(kDir) + "/" + longName, "abc");
        const std::string redBoot = Entry("Red Boot");
        const std::string crcRed = redBoot.substr(0, redBoot.find(' '));

        struct Case {
            std::string what;
            std::string list;
            int lenient, strict;
        };
        const int CK = VLIBC_ERR_CHECKSUM;
        const std::vector<Case> cases = {
            {"one good entry", a, 0, CK},
            {"good entries and their totals", a + c + totals, 0, 0},
            {"nothing after the totals is read", a + "#Varncksum 3 3 294\n\n#junk\nx\n", 0, 0},
            {"totals with blanks and tabs", a + "# \tVarncksum\t3 3  294 trailing words\n", 0, 0},
            {"wrong size total", a + "#Varncksum 4 3 294\n", CK, CK},
            {"wrong offset total", a + "#Varncksum 3 4 294\n", CK, CK},
            {"wrong sample total", a + "#Varncksum 3 3 295\n", CK, CK},
            {"totals short of a field", a + "#Varncksum 3 3\n", CK, CK},
            {"other totals word", a + "#Varncksumm 3 3 294\n", CK, CK},
            {"over-long totals word", a + "#VarncksumVarncksum 3 3 294\n", CK, CK},
            {"comment line", a + "# comment\n", CK, CK},
            {"empty list", "", CK, CK},
            {"totals first", "#Varncksum 0 0 0\n", CK, CK},
            {"blank line between entries", a + "\n" + c, CK, CK},
            {"blank line at the end", a + "\n", CK, CK},
            {"entry of four fields", crcA + " 3 a 3\n", CK, CK},
            {"entry cut by a NUL", crcA + " 3 a 3" + std::string(1, '\0') + " 294\n", CK, CK},
            {"line starting with NUL", std::string(1, '\0') + a, CK, CK},
            {"blanks then '#': an entry line", a + "  #Varncksum 3 3 294\n", CK, CK},
            {"leading blanks and tabs, words after field 5", " \t" + crcA + "\t3  a 3 294 x y\n", 0, CK},
            {"last line without newline", a.substr(0, a.size() - 1), 0, CK},
            // An unterminated last line is checked like any other.
            {"last line without newline, of a changed file", a + "1" + a.substr(0, a.size() - 1), CK, CK},
            // A line is read in pieces of 511 characters: the rest of a long
            // one is a line of its own, here one without fields.
            {"line over 511 characters", a.substr(0, a.size() - 1) + std::string(600, ' ') + "\n", CK, CK},
            {"line of 511 characters", a.substr(0, a.size() - 1) + std::string(510 - a.size() + 1, ' ') + "\n",
             0, CK},
            // A field over its limit is cut, its rest is the next field.
            {"field 4 of 15 characters", crcA + " 3 a 000000000000003 294\n", 0, CK},
            // (cut to 0, an offset of -3)
            {"field 4 of 16 characters", crcA + " 3 a 0000000000000003 294\n", VLIBC_ERR_BAD_OFFSET,
             VLIBC_ERR_BAD_OFFSET},
            {"field 1 of 16 characters: its rest is field 2", "1234567890123456 3 a 3 294\n", VLIBC_ERR_STAT,
             VLIBC_ERR_STAT},
            {"size as other text", crcA + " 03 a 3 294\n", CK, CK},
            {"wrong checksum", "1" + a, CK, CK},
            {"wrong sample", crcA + " 3 a 3 293\n", CK, CK},
            {"wrong size", crcA + " 4 a 4 294\n", CK, CK},
            {"empty file", empty, 0, CK},
            {"devices and FIFO", devices + "#Varncksum 0 298 6190\n", 0, 0},
            {"FIFO with a character device's sample", "0 0 fifo 51 1814\n", CK, CK},
            {"link", link + "#Varncksum 11 16 5\n", 0, 0},
            {"link with too small an offset", "0 11 link 10 5\n", VLIBC_ERR_BAD_OFFSET, VLIBC_ERR_BAD_OFFSET},
            // Numbers are 32-bit: a long one saturates, sums wrap.
            {"saturated field 4, wrapped totals",
             "0 11 link 99999999999 2147483636\n0 11 link 2147483647 2147483636\n#Varncksum 22 -2 -24\n", 0, 0},
            {"directory", "0 0 sub 0 0\n", VLIBC_ERR_EXEC, VLIBC_ERR_EXEC},
            {"missing file", a + "0 0 missing 0 0\n", VLIBC_ERR_STAT, VLIBC_ERR_STAT},
            {"good entries before a bad one", a + c + "1" + a, CK, CK},
            {"name with a blank", redBoot + "#Varncksum 3 3 294\n", 0, 0},
            {"name with two blanks in a row", Entry("FIS  Dir"), 0, CK},
            {"name with a tab", Entry("tab\tname"), 0, CK},
            {"name with blanks, wrong sample", crcRed + " 3 Red Boot 3 293\n", CK, CK},
            {"name with blanks, missing file", crcRed + " 3 Red Boat 3 294\n", VLIBC_ERR_STAT, VLIBC_ERR_STAT},
            {"field 3 names a file: words after field 5 stay ignored", crcRed + " 3 Old 3 294 x y\n", 0, CK},
            // (field 4 "Name" reads as 0, an offset of -3)
            {"field 3 names a file: the rest is not its name", Entry("Old Name"), VLIBC_ERR_BAD_OFFSET,
             VLIBC_ERR_BAD_OFFSET},
            {"name with blanks too long for the path",
             crcRed + " 3 " + longName + "y 3 294\n", VLIBC_ERR_STAT, VLIBC_ERR_STAT},
            {"name with blanks of the longest path", crcRed + " 3 " + longName + " 3 294\n", 0, CK},
        };
        const int fds = OpenFdCount();
        for (const Case &k : cases) {
            SCOPED_TRACE(k.what);
            WriteBytes(kList, k.list);
            EXPECT_EQ(VLIBCCksumVerifyDirEx(kDir, 0), k.lenient);
            EXPECT_EQ(VLIBCCksumVerifyDir(kDir), k.lenient);
            EXPECT_EQ(VLIBCCksumVerifyDirEx(kDir, 1), k.strict);
        }
        EXPECT_EQ(OpenFdCount(), fds);  // the list is closed on every way out

        EXPECT_EQ(VLIBCCksumVerifyDir("/tmp/nowhere"), VLIBC_ERR_OPEN);
        // The directory, '/' and the path are cut at 255 characters.
        std::string deep = "sub";
        while (std::strlen(kDir) + 1 + deep.size() + 2 + 2 <= 255)
            deep += "/.";
        WriteBytes(kList, CksumOf("/tmp/d/sub/c") + " " + deep + "/c 12 " + std::to_string(cSample) + "\n");
        EXPECT_EQ(VLIBCCksumVerifyDir(kDir), 0) << deep;
        WriteBytes(kList, CksumOf("/tmp/d/sub/c") + " " + deep + "/./c 12 " + std::to_string(cSample) + "\n");
        EXPECT_EQ(VLIBCCksumVerifyDir(kDir), VLIBC_ERR_EXEC);  // cut to ".../sub/./.", a directory
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(CksumList, ChangedFiles)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        MakeFixtureDir(kDir);
        struct Case {
            const char *what;
            std::string before, after;
            int stored_offset;  // field 4 is size plus this
            int rc;
        };
        const Case cases[] = {
            {"unchanged", "0123456789", "0123456789", 2, 0},
            {"same size, other bytes", "0123456789", "0123456780", 2, VLIBC_ERR_CHECKSUM},
            {"other bytes in the window", "0123456789", "01x3456789", 2, VLIBC_ERR_CHECKSUM},
            {"grown by more than the offset", "0123456789", "0123456789abc", 2, VLIBC_ERR_BAD_OFFSET},
            {"grown within the offset", "0123456789", "0123456789a", 2, VLIBC_ERR_CHECKSUM},
            {"shrunk, window beyond the end", "0123456789", "01234", 8, VLIBC_ERR_READ},
            {"shrunk, window inside", "0123456789", "012345678", 2, VLIBC_ERR_CHECKSUM},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            WriteBytes("/tmp/d/f", c.before);
            int offset = static_cast<int>(c.before.size()) + c.stored_offset;
            int sample = 0;
            int size = 0;
            ASSERT_EQ(VLIBCCksumFileSample("/tmp/d/f", &offset, &sample, &size), 0);
            WriteBytes(kList, CksumOf("/tmp/d/f") + " f " + std::to_string(size + offset) + " " +
                                  std::to_string(sample) + "\n");
            WriteBytes("/tmp/d/f", c.after);
            EXPECT_EQ(VLIBCCksumVerifyDir(kDir), c.rc);
        }
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

// Devices, FIFOs and links are not handed to the checksum program; every
// other file is, and the program's failure or answer decides.
TEST_F(CksumList, ChecksumProgramDecidesForFilesOnly)
{
    struct Case {
        const char *what;
        const char *program;  // the device's /usr/bin/cksum
        int rc_file;          // for a regular file's entry
        mode_t mode = 0755;
    };
    const Case cases[] = {
        {"cannot be started", "#!/bin/sh\necho 7 3 \"$3\"\n", VLIBC_ERR_EXEC, 0644},
        {"fails", "#!/bin/sh\nexit 1\n", VLIBC_ERR_EXEC},
        {"answers, then fails", "#!/bin/sh\necho 1 3 \"$3\"\nexit 2\n", VLIBC_ERR_EXEC},
        {"killed", "#!/bin/sh\nkill -9 $$\n", VLIBC_ERR_EXEC},
        {"other checksum", "#!/bin/sh\necho 1 3 \"$3\"\n", VLIBC_ERR_CHECKSUM},
        {"nothing printed", "#!/bin/sh\nexit 0\n", VLIBC_ERR_CHECKSUM},
        {"as listed, only with -o 3",
         "#!/bin/sh\n[ \"$1 $2\" = \"-o 3\" ] && [ \"$3\" = /tmp/d/a ] && echo 7 3 \"$3\"\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::DeviceOptions opts;
        opts.AddUsrFlavour("bin/cksum", c.program, c.mode);
        sim::Device dev(opts);
        const sim::RunResult r = dev.RunFunction([&c] {
            MakeFixtureDir(kDir);
            WriteBytes(kList, "0 0 blk 117 2552\n0 0 fifo 51 1824\n0 11 link 16 5\n");
            EXPECT_EQ(VLIBCCksumVerifyDirEx(kDir, 0), 0);
            WriteBytes(kList, "7 3 a 3 294\n");
            EXPECT_EQ(VLIBCCksumVerifyDirEx(kDir, 0), c.rc_file);
        });
        EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    }
}

// /tmp/cksum.tmp has a fixed name in a directory everyone may write to: the
// verifier removes whatever stands there and creates its own file, never
// following a link. The file stays behind with the last entry's answer.
TEST_F(CksumList, TemporaryFileIsCreatedAfreshWithoutFollowingLinks)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        MakeFixtureDir(kDir);
        WriteBytes("/tmp/precious", "keep me\n");
        const std::string list = Entry("a") + "0 0 fifo 51 1824\n";
        struct Case {
            const char *what;
            std::function<void()> plant;
        };
        const Case cases[] = {
            {"nothing there", [] {}},
            {"link to a file", [] { ASSERT_EQ(symlink("/tmp/precious", kTmp), 0); }},
            {"dangling link", [] { ASSERT_EQ(symlink("/tmp/created-through-link", kTmp), 0); }},
            {"empty directory", [] { ASSERT_EQ(mkdir(kTmp, 0777), 0); }},
            {"someone else's file", [] {
                 WriteBytes(kTmp, "0 0 planted answer\n");
                 ASSERT_EQ(chown(kTmp, 1000, 1000), 0);
             }},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            c.plant();
            WriteBytes(kList, list);
            EXPECT_EQ(VLIBCCksumVerifyDir(kDir), 0);
            struct stat st;
            ASSERT_EQ(lstat(kTmp, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(ReadBytes(kTmp), "0 0\n");  // the FIFO's line was the last
            EXPECT_EQ(ReadBytes("/tmp/precious"), "keep me\n");
            EXPECT_EQ(access("/tmp/created-through-link", F_OK), -1);
            ASSERT_EQ(unlink(kTmp), 0);
        }
        // After a file's entry it holds the checksum program's line.
        WriteBytes(kList, Entry("a"));
        EXPECT_EQ(VLIBCCksumVerifyDir(kDir), 0);
        EXPECT_EQ(ReadBytes(kTmp), CksumOf("/tmp/d/a") + " /tmp/d/a\n");
        // A directory that is not empty cannot be replaced.
        ASSERT_EQ(unlink(kTmp), 0);
        ASSERT_EQ(mkdir(kTmp, 0777), 0);
        WriteBytes(std::string(kTmp) + "/x", "");
        EXPECT_EQ(VLIBCCksumVerifyDir(kDir), VLIBC_ERR_EXEC);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

// A list that cannot be read to its end is not a good list, also after good
// entries: the files after the failure were never checked.
TEST_F(CksumList, ReadErrorFailsTheVerification)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        MakeFixtureDir(kDir);
        // A FIFO list whose writer stays: the verifier reads the good entry,
        // then its next read fails (nothing there yet, and no end either).
        ASSERT_EQ(mkfifo(kList, 0644), 0);
        const int writer = open(kList, O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        const std::string entry = Entry("a");
        ASSERT_EQ(write(writer, entry.data(), entry.size()), static_cast<ssize_t>(entry.size()));
        EXPECT_EQ(VLIBCCksumVerifyDirEx(kDir, 0), VLIBC_ERR_READ);
        close(writer);
        // The same list read to its end is good.
        ASSERT_EQ(unlink(kList), 0);
        WriteBytes(kList, entry);
        EXPECT_EQ(VLIBCCksumVerifyDirEx(kDir, 0), 0);
        // A list that is a directory fails its first read.
        ASSERT_EQ(unlink(kList), 0);
        ASSERT_EQ(mkdir(kList, 0755), 0);
        EXPECT_EQ(VLIBCCksumVerifyDirEx(kDir, 0), VLIBC_ERR_READ);
        // A FIFO without a writer is an empty list, not a hang.
        ASSERT_EQ(rmdir(kList), 0);
        ASSERT_EQ(mkfifo(kList, 0644), 0);
        EXPECT_EQ(VLIBCCksumVerifyDirEx(kDir, 0), VLIBC_ERR_CHECKSUM);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

// A list on a medium that fails in the middle: the device's flash, whose
// second read request fails. The first request (one stdio buffer) holds
// eight good entries and the start of a ninth.
TEST_F(CksumList, ReadErrorOfTheMediumFailsTheVerification)
{
    std::string line = "0 11 link 16 5";
    line += std::string(510 - line.size(), ' ') + "\n";  // 511 characters: one read piece
    std::string list;
    for (int i = 0; i < 9; ++i)
        list += line;
    list += "#Varncksum 99 144 45\n";
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "second read fails" : "reads succeed");
        sim::DeviceOptions opts;
        opts.flash.contents["vendor"] = list;
        if (fails)
            opts.Kernel().faults.push_back({simkernel::FaultOp::Read, "vendor", 2, 1, EIO});
        sim::Device dev(opts);
        const sim::RunResult r = dev.RunFunction([fails] {
            ASSERT_EQ(mkdir(kDir, 0755), 0);
            ASSERT_EQ(symlink("abcdefghijk", "/tmp/d/link"), 0);
            ASSERT_EQ(symlink("/dev/mtd3", kList), 0);  // the vendor partition
            char name[64] = "";
            std::FILE *mtd = std::fopen("/proc/mtd", "r");
            ASSERT_NE(mtd, nullptr);
            char buf[256];
            while (std::fgets(buf, sizeof buf, mtd))
                if (std::strncmp(buf, "mtd3:", 5) == 0)
                    std::sscanf(buf, "%*s %*s %*s \"%63[^\"]\"", name);
            std::fclose(mtd);
            ASSERT_STREQ(name, "vendor");
            EXPECT_EQ(VLIBCCksumVerifyDirEx(kDir, 1), fails ? VLIBC_ERR_READ : 0);
        });
        EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    }
}

// With /tmp full the temporary file is created but cannot be filled: the
// fixed answers fail as the checksum program's failure, a copied answer as
// a write error.
TEST_F(CksumList, FullTemporaryDirectory)
{
    sim::DeviceOptions opts;
    opts.tmp_size_mib = 1;
    sim::Device dev(opts);
    const sim::RunResult r = dev.RunFunction([] {
        MakeFixtureDir(kDir);
        // The lists are written before /tmp fills up.
        WriteBytes(kList, Entry("a"));
        ASSERT_EQ(VLIBCCksumVerifyDir(kDir), 0);
        ASSERT_EQ(unlink(kTmp), 0);
        WriteBytes("/tmp/d/sub/checksum.varn", "0 0 ../fifo 51 1824\n");
        ASSERT_EQ(mkdir("/tmp/e", 0755), 0);
        WriteBytes("/tmp/e/checksum.varn", "0 11 ../d/link 16 5\n");
        const int fill = open("/tmp/fill", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fill, 0);
        static char block[4096];
        while (write(fill, block, sizeof block) > 0) {
        }
        close(fill);
        EXPECT_EQ(VLIBCCksumVerifyDir("/tmp/d/sub"), VLIBC_ERR_EXEC);
        EXPECT_EQ(VLIBCCksumVerifyDir("/tmp/e"), VLIBC_ERR_EXEC);
        EXPECT_EQ(VLIBCCksumVerifyDir(kDir), VLIBC_ERR_WRITE);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

TEST_F(CksumList, TemporaryFileComparison)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        struct Case {
            std::string content;
            const char *crc, *size;
            int rc;
        };
        const int CK = VLIBC_ERR_CHECKSUM;
        const Case cases[] = {
            {"123 45 /some/name\n", "123", "45", 0},
            {"123 45\n", "123", "45", 0},
            {"123 45", "123", "45", 0},
            {" \t123\t 45 x\nsecond line\n", "123", "45", 0},
            {"123 45 name\n", "123", "4", CK},
            {"123 45 name\n", "12", "45", CK},
            {"123 45 name\n", "123", "45 name", CK},
            {"123\n", "123", "", CK},
            {"\n123 45\n", "123", "45", CK},
            {"", "123", "45", CK},
            // Fields of at most 15 characters; the rest is the next field.
            {"1234567890123456 7\n", "123456789012345", "6", 0},
            {"1234567890123456 7\n", "1234567890123456", "7", CK},
            {"123 45\n", nullptr, "45", CK},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE("[" + c.content + "]");
            WriteBytes(kTmp, c.content);
            EXPECT_EQ(VLIBCCksumTmpCompare(c.crc, c.size), c.rc);
        }
        ASSERT_EQ(unlink(kTmp), 0);
        EXPECT_EQ(VLIBCCksumTmpCompare("123", "45"), VLIBC_ERR_OPEN);
        // Not read through a planted link either.
        WriteBytes("/tmp/elsewhere", "123 45\n");
        ASSERT_EQ(symlink("/tmp/elsewhere", kTmp), 0);
        EXPECT_EQ(VLIBCCksumTmpCompare("123", "45"), VLIBC_ERR_OPEN);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
}

}  // namespace
