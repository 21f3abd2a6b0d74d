// The device's /usr/bin/cksum: the POSIX checksum, size and name, as the
// host's cksum prints them, and the device's option "-o 3" (the POSIX
// algorithm, the only one the system asks for) accepted.
//
//   cksum [-o 3] [FILE...]     no FILE (or "-"): standard input
//
// For the simulator's tests it records every call, one line of
// tab-separated arguments per call, in /.sim/cksum.args, and it can answer
// wrong: /.sim/cksum.faults holds lines "COUNT PATH"; the next COUNT sums of
// the file named exactly PATH come out with their lowest bit flipped (the
// count in the file goes down with each one), as a medium that reads back
// other bytes than were written would make them.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "package/checksum_list.h"

namespace {

constexpr char kCallsPath[] = "/.sim/cksum.args";
constexpr char kFaultsPath[] = "/.sim/cksum.faults";

// The checksum of one open file; false (errno set) on a read error.
bool Sum(int fd, uint32_t *crc_out, uint64_t *len_out)
{
    static unsigned char buf[1 << 16];
    uint32_t crc = 0;
    uint64_t len = 0;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        crc = sim::PosixCksumUpdate(crc, buf, static_cast<size_t>(n));
        len += static_cast<uint64_t>(n);
    }
    *crc_out = sim::PosixCksumFinish(crc, len);
    *len_out = len;
    return true;
}

// Appends this call's arguments to the call record; a device without the
// record's directory (or a user who may not write it) records nothing.
void RecordCall(int argc, char **argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += (i > 1 ? "\t" : "") + std::string(argv[i]);
    line += "\n";
    const int fd = open(kCallsPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

// Whether the sum of this file is to come out wrong this time; takes one
// from its count.
bool TakeFault(const char *name)
{
    const int fd = open(kFaultsPath, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    flock(fd, LOCK_EX);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    std::string out;
    bool hit = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t sp = line.find(' ');
        if (!hit && sp != std::string::npos && line.substr(sp + 1) == name) {
            const unsigned long count = std::strtoul(line.c_str(), nullptr, 10);
            if (count > 0) {
                hit = true;
                out += std::to_string(count - 1) + line.substr(sp) + "\n";
                continue;
            }
        }
        out += line + "\n";
    }
    if (hit && (lseek(fd, 0, SEEK_SET) != 0 || ftruncate(fd, 0) != 0 ||
                write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())))
        hit = false;
    close(fd);
    return hit;
}

int Usage()
{
    std::fprintf(stderr, "usage: cksum [-o 3] [file ...]\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    RecordCall(argc, argv);
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-o" && i + 1 < argc) {
            if (std::string_view(argv[++i]) != "3") {
                std::fprintf(stderr, "cksum: unsupported algorithm %s\n", argv[i]);
                return 1;
            }
            continue;
        }
        if (a == "-o3")
            continue;
        if (a.size() > 1 && a[0] == '-')
            return Usage();
        break;
    }
    int status = 0;
    auto one = [&](const char *name) {
        const bool stdin_input = name == nullptr || std::strcmp(name, "-") == 0;
        const int fd = stdin_input ? 0 : open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "cksum: %s: %s\n", name, std::strerror(errno));
            status = 1;
            return;
        }
        uint32_t crc = 0;
        uint64_t len = 0;
        const bool ok = Sum(fd, &crc, &len);
        const int err = errno;
        if (!stdin_input)
            close(fd);
        if (!ok) {
            std::fprintf(stderr, "cksum: %s: %s\n", stdin_input ? "-" : name, std::strerror(err));
            status = 1;
            return;
        }
        if (!stdin_input && TakeFault(name))
            crc ^= 1;
        if (name == nullptr)
            std::printf("%" PRIu32 " %" PRIu64 "\n", crc, len);
        else
            std::printf("%" PRIu32 " %" PRIu64 " %s\n", crc, len, name);
    };
    if (i >= argc)
        one(nullptr);
    for (; i < argc; ++i)
        one(argv[i]);
    if (std::fflush(stdout) != 0)
        status = 1;
    return status;
}
