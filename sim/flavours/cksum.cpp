// The device's /usr/bin/cksum: the POSIX checksum, size and name, as the
// host's cksum prints them, and the device's option "-o 3" (the POSIX
// algorithm, the only one the system asks for) accepted.
//
//   cksum [-o 3] [FILE...]     no FILE (or "-"): standard input
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::array<uint32_t, 256> MakeTable()
{
    std::array<uint32_t, 256> t {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t Update(uint32_t crc, const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        crc = (crc << 8) ^ kTable[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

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
        crc = Update(crc, buf, static_cast<size_t>(n));
        len += static_cast<uint64_t>(n);
    }
    for (uint64_t l = len; l != 0; l >>= 8) {
        const unsigned char b = static_cast<unsigned char>(l & 0xFF);
        crc = Update(crc, &b, 1);
    }
    *crc_out = ~crc;
    *len_out = len;
    return true;
}

int Usage()
{
    std::fprintf(stderr, "usage: cksum [-o 3] [file ...]\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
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
