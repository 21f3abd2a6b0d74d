// Checksum lists ("checksum.varn") as a writer makes them, for the
// simulator's packages and installed boot partitions, and the POSIX
// checksum that the device's cksum prints. Written from the list's format
// alone, so that the system's verifier is checked against an independent
// writer. Header-only: the device's cksum flavour uses it too.
//
// One line per file: "<cksum> <size> <name> <size + window> <sample>\n",
// where the sample is the sum of the four bytes (as unsigned) of a window
// that starts at the chosen offset, moved back to stay inside the file, and
// window is where it ended up. An empty file has the sample 2767.
#ifndef SIM_PACKAGE_CHECKSUM_LIST_H
#define SIM_PACKAGE_CHECKSUM_LIST_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

namespace checksum_detail {

// Eight tables for eight bytes a step: kCrcTables[0] is the plain byte
// table, kCrcTables[k][i] the effect of byte i followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeCrcTables()
{
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (std::uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

inline constexpr std::array<std::array<std::uint32_t, 256>, 8> kCrcTables = MakeCrcTables();

}  // namespace checksum_detail

// The POSIX cksum CRC, fed in pieces: Update over the data, then Finish
// with the total length.
inline std::uint32_t PosixCksumUpdate(std::uint32_t crc, const unsigned char *p, std::size_t n)
{
    const auto &t = checksum_detail::kCrcTables;
    for (; n >= 8; n -= 8, p += 8) {
        crc ^= static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
               static_cast<std::uint32_t>(p[2]) << 8 | p[3];
        crc = t[7][crc >> 24] ^ t[6][(crc >> 16) & 0xFF] ^ t[5][(crc >> 8) & 0xFF] ^ t[4][crc & 0xFF] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; --n, ++p)
        crc = (crc << 8) ^ t[0][((crc >> 24) ^ *p) & 0xFF];
    return crc;
}

inline std::uint32_t PosixCksumFinish(std::uint32_t crc, std::uint64_t length)
{
    for (std::uint64_t l = length; l != 0; l >>= 8) {
        const unsigned char b = static_cast<unsigned char>(l & 0xFF);
        crc = PosixCksumUpdate(crc, &b, 1);
    }
    return ~crc;
}

inline std::uint32_t PosixCksum(std::string_view bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    return PosixCksumFinish(PosixCksumUpdate(0, p, bytes.size()), bytes.size());
}

// Where the four-byte window of a file of this size lies for an offset, and
// the sum of its bytes.
struct ChecksumSample {
    std::int64_t window = 0;
    int sample = 0;
};

// Where the window starts in a file of `size` bytes (not empty).
inline std::int64_t SampleWindow(std::int64_t size, std::int64_t offset)
{
    if (offset + 3 < size)
        return offset;
    if (offset > 3)
        return offset - 4;
    if (size > 3)
        return size - 4;
    return 0;
}

// The sample of a file whose bytes from the window on are `from_window`
// (those of them inside the file; at most four are summed).
inline ChecksumSample SampleOf(std::int64_t size, std::int64_t window, std::string_view from_window)
{
    if (size == 0)
        return {0, 2767};
    ChecksumSample s{window, 0};
    for (std::size_t i = 0; i < 4 && i < from_window.size(); ++i)
        s.sample += static_cast<unsigned char>(from_window[i]);
    return s;
}

inline ChecksumSample SampleAt(std::string_view bytes, std::int64_t offset)
{
    const auto size = static_cast<std::int64_t>(bytes.size());
    const std::int64_t at = size == 0 ? 0 : SampleWindow(size, offset);
    return SampleOf(size, at, at < size ? bytes.substr(static_cast<std::size_t>(at)) : std::string_view());
}

// One list line from a file's checksum, size and sample.
inline std::string ChecksumLineOf(std::string_view name, std::uint32_t cksum, std::int64_t size,
                                  const ChecksumSample &s)
{
    return std::to_string(cksum) + " " + std::to_string(size) + " " + std::string(name) + " " +
           std::to_string(size + s.window) + " " + std::to_string(s.sample) + "\n";
}

// One list line for a file of these bytes, its window chosen at offset.
inline std::string ChecksumLine(std::string_view name, std::string_view bytes, std::int64_t offset)
{
    return ChecksumLineOf(name, PosixCksum(bytes), static_cast<std::int64_t>(bytes.size()), SampleAt(bytes, offset));
}

// A list of (name, bytes) in the given order, each window a third into its
// file.
inline std::string ChecksumList(const std::vector<std::pair<std::string, std::string>> &files)
{
    std::string out;
    for (const auto &[name, bytes] : files)
        out += ChecksumLine(name, bytes, static_cast<std::int64_t>(bytes.size() / 3));
    return out;
}

}  // namespace sim

#endif
