// The device's cksum flavour: the host's POSIX checksum and size, with the
// device's "-o 3" accepted. The host's cksum is the reference.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/device_test.h"

namespace {

class CksumFlavour : public sim::test::DeviceTest {};

// The host's cksum line for the bytes read from standard input: "CRC SIZE\n".
std::string HostCksumStdin(const std::string &bytes)
{
    // mkstemp overwrites the trailing XXXXXX in place, so tmpl afterwards holds the real file name
    // that the redirect and unlink below use.
    char tmpl[] = "/tmp/varn-cksum-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0)
        return "mkstemp failed";
    // A short write leaves ok false; the host's cksum is then never run and the result is the
    // empty string.
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    std::string out;
    if (ok) {
        // Reading through a redirect makes cksum print only "CRC SIZE" with no name; HostCksum
        // adds the name itself.
        const std::string cmd = std::string("cksum < ") + tmpl;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[256];
            // The loop collects the whole output, however many fgets calls it takes.
            while (fgets(buf, sizeof buf, p))
                out += buf;
            pclose(p);
        }
    }
    unlink(tmpl);
    return out;
}

// ... and for a file of that name: "CRC SIZE NAME\n".
std::string HostCksum(const std::string &bytes, const std::string &name)
{
    std::string line = HostCksumStdin(bytes);
    // The newline is dropped so the name lands on the same line: "CRC SIZE" becomes "CRC SIZE
    // /tmp/a\n".
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line + " " + name + "\n";
}

TEST_F(CksumFlavour, PrintsThePosixChecksumWithAndWithoutTheOption)
{
    std::string big(300000, '\0');
    // Each byte is the low 8 bits of a mix of the index, so the data does not repeat a single
    // byte; for i = 128, (128*131)^1 = 0x4181, giving byte 0x81.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) ^ (i >> 7));
    // The cases cover zero length, one byte, a name containing a space, a large input and a run of
    // all-ones bytes.
    const struct {
        const char *path;
        std::string bytes;
    } files[] = {
        {"/tmp/empty", ""},
        {"/tmp/one", "a"},
        {"/tmp/text", "The quick brown fox\n"},
        {"/tmp/big file", big},
        {"/tmp/ff", std::string(65536, '\xFF')},
    };
    sim::DeviceOptions opts;
    // The files go into the options, so they are on the device when it is built.
    for (const auto &f : files)
        opts.Put(f.path, f.bytes);
    sim::Device dev(opts);
    for (const auto &f : files) {
        SCOPED_TRACE(f.path);
        const std::string want = HostCksum(f.bytes, f.path);
        // The device must print exactly the host's line both with "-o 3" and with no option.
        const sim::RunResult a = dev.Run({"/usr/bin/cksum", "-o", "3", f.path});
        EXPECT_EQ(a.exit_status, 0) << sim::test::Dump(a);
        EXPECT_EQ(a.stdout_text, want);
        const sim::RunResult b = dev.Run({"/usr/bin/cksum", f.path});
        EXPECT_EQ(b.stdout_text, want);
    }
    // Standard input: checksum and size only.
    const sim::RunResult s = dev.Run({"/bin/sh", "-c", "/usr/bin/cksum -o 3 < /tmp/text"});
    EXPECT_EQ(s.stdout_text, HostCksumStdin("The quick brown fox\n"));
}

TEST_F(CksumFlavour, ReportsFilesItCannotReadAndOtherAlgorithms)
{
    sim::DeviceOptions opts;
    opts.Put("/tmp/a", "abc");
    sim::Device dev(opts);
    // One unreadable file among several: the exit status is 1, its name goes to stderr, and the
    // readable file is still summed on stdout.
    const sim::RunResult missing = dev.Run({"/usr/bin/cksum", "-o", "3", "/tmp/missing", "/tmp/a"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_NE(missing.stderr_text.find("/tmp/missing"), std::string::npos);
    EXPECT_EQ(missing.stdout_text, HostCksum("abc", "/tmp/a"));
    const sim::RunResult dir = dev.Run({"/usr/bin/cksum", "/tmp"});
    EXPECT_EQ(dir.exit_status, 1);
    // Any other -o value fails with status 1 and prints nothing.
    const sim::RunResult other = dev.Run({"/usr/bin/cksum", "-o", "1", "/tmp/a"});
    EXPECT_EQ(other.exit_status, 1);
    EXPECT_EQ(other.stdout_text, "");
}

TEST_F(CksumFlavour, ATestsOwnFlavourWins)
{
    sim::DeviceOptions opts;
    // The script is installed at /usr/bin/cksum in place of the device's flavour; its echo shows
    // which one ran.
    opts.AddUsrFlavour("bin/cksum", "#!/bin/sh\necho 1 2 \"$@\"\n");
    sim::Device dev(opts);
    const sim::RunResult r = dev.Run({"/usr/bin/cksum", "/x"});
    EXPECT_EQ(r.stdout_text, "1 2 /x\n");
}

}  // namespace

namespace {

TEST_F(CksumFlavour, AnswersWrongForANamedFileAsOftenAsAskedAndRecordsItsCalls)
{
    sim::DeviceOptions opts;
    opts.Put("/tmp/a", "abc").Put("/tmp/b", "abc");
    // The count is how many runs on /tmp/a answer wrong: with 2, the first two runs are wrong and
    // the third is right.
    opts.cksum_faults["/tmp/a"] = 2;
    sim::Device dev(opts);
    const std::string right = HostCksum("abc", "/tmp/a");
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i)
        seen.push_back(dev.Run({"/usr/bin/cksum", "-o", "3", "/tmp/a"}).stdout_text);
    EXPECT_NE(seen[0], right);
    EXPECT_NE(seen[1], right);
    EXPECT_EQ(seen[2], right);
    // Only the lowest bit differs, and only for the named file.
    EXPECT_EQ(std::stoul(seen[0]) ^ 1, std::stoul(right));
    EXPECT_EQ(dev.Run({"/usr/bin/cksum", "/tmp/b"}).stdout_text, HostCksum("abc", "/tmp/b"));
    // Each call adds one line to the record, in call order, with its arguments joined by tabs; the
    // last line is the /tmp/b run without the option.
    EXPECT_EQ(dev.ReadFile("/.sim/cksum.args"), "-o\t3\t/tmp/a\n-o\t3\t/tmp/a\n-o\t3\t/tmp/a\n/tmp/b\n");
}

}  // namespace
