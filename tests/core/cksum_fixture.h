// Files for the checksum-list tests, on the device or in a directory of the
// host: whole-file reads and writes, and the directory of files of every
// kind that the lists and samples describe.
#ifndef TESTS_CORE_CKSUM_FIXTURE_H
#define TESTS_CORE_CKSUM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace cksum_test {

inline void WriteBytes(const std::string &path, const std::string &bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

inline std::string ReadBytes(const std::string &path)
{
    std::string out;
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// The directory (made here) that the lists and samples describe: files with
// known samples, a link with an 11-byte target, a FIFO, devices, a
// subdirectory.
inline void MakeFixtureDir(const std::string &dir)
{
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    WriteBytes(dir + "/a", "abc");                                    // sample 294
    WriteBytes(dir + "/b", "0123456789");                             // sample at 2: 206
    WriteBytes(dir + "/empty", "");                                   // sample 2767
    ASSERT_EQ(symlink("abcdefghijk", (dir + "/link").c_str()), 0);  // size 11
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mknod((dir + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
    ASSERT_EQ(mknod((dir + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    WriteBytes(dir + "/sub/c", "nested file\n");
}

}  // namespace cksum_test

#endif
