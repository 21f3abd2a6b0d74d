/*
 * Describes a simulated device's flash as a list of erase-aligned partitions, builds an image file
 * from such a layout, and reads partitions and the FIS directory back out of an image.
 * BuildFlashImage runs Validate before touching the file. It then fills each partition with the
 * given contents, with a FIS directory generated from the layout, or with a pattern seeded by the
 * partition's name. The FIS directory is a run of fixed-size little-endian records, ended by a
 * record whose first byte is 0xFF.
 */
#include "flash_layout.h"

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_fd.h"

namespace simkernel {

namespace {

void PutLe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLe32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// 3 MiB with 128 KiB blocks stays 3 MiB; 640 KiB with 256 KiB blocks becomes 768 KiB.
uint32_t RoundUp(uint32_t v, uint32_t unit) { return (v + unit - 1) / unit * unit; }

bool WriteAllAt(int fd, const void *data, size_t len, uint64_t off)
{
    const auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR)
            continue;
        // A pwrite that writes nothing counts as a failure, so the loop cannot spin forever.
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

int FlashLayout::IndexOf(std::string_view name) const
{
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i].name == name)
            return static_cast<int>(i);
    return -1;
}

const Partition *FlashLayout::Find(std::string_view name) const
{
    int i = IndexOf(name);
    return i < 0 ? nullptr : &parts[static_cast<size_t>(i)];
}

std::string FlashLayout::Validate() const
{
    // A power of two has exactly one bit set, so x & (x - 1) is zero only for powers of two.
    if (erase_size == 0 || (erase_size & (erase_size - 1)) != 0)
        return "erase size must be a power of two";
    if (flash_size == 0 || flash_size % erase_size != 0)
        return "flash size must be a whole number of erase blocks";
    if (parts.empty())
        return "no partitions";
    for (const Partition &p : parts) {
        if (p.name.empty() || p.name.size() >= kFisNameSize)
            return "partition name must have 1 to 15 characters: \"" + p.name + "\"";
        if (p.size == 0 || p.start % erase_size != 0 || p.size % erase_size != 0)
            return "partition \"" + p.name + "\" is not erase-aligned";
        // Comparing size with flash_size - start, once start is known to lie inside, avoids the
        // overflow that start + size could hit near 4 GiB.
        if (p.start >= flash_size || p.size > flash_size - p.start)
            return "partition \"" + p.name + "\" lies outside the flash";
    }
    return {};
}

FlashLayout PresetLayout(FlashModel model, uint32_t flash_size, uint32_t erase_size)
{
    FlashLayout layout;
    layout.flash_size = flash_size;
    layout.erase_size = erase_size;
    if (model == FlashModel::MSys) {
        // The MSys model ignores the given sizes and uses its fixed unit table. The partitions are
        // laid end to end from 0, each holding data in its first three quarters.
        layout.flash_size = kMsysUnits * kMsysUnit;
        layout.erase_size = kMsysUnit;
        constexpr std::pair<const char *, uint32_t> kUnits[kMsysParts] = {
            {"RedBoot", 32},     {"zImage", 160}, {"rd.gz", 320},          {"zImage.rcv", 160},
            {"rd.gz.rcv", 263},  {"vendor", 16},  {"RedBoot Config", 8}, {kFisDirectoryName, 8},
        };
        uint32_t start = 0;
        for (const auto &[name, units] : kUnits) {
            const uint32_t size = units * kMsysUnit;
            layout.parts.push_back({name, start, size, size / 4 * 3});
            start += size;
        }
        return layout;
    }
    const uint32_t eb = erase_size;
    const uint32_t redboot = RoundUp(256u << 10, eb);
    if (model == FlashModel::UsbBoot) {
        layout.parts = {
            {"RedBoot", 0, redboot, redboot / 4 * 3},
            {"RedBoot Config", redboot, eb, std::min<uint32_t>(eb, 0x1000)},
        };
        return layout;
    }
    const uint32_t zimage = RoundUp(3u << 20, eb);
    const uint32_t vendor = RoundUp(640u << 10, eb);
    // The FIS directory and the config take the last two erase blocks, vendor sits below them, and
    // rd.gz fills the gap after zImage. With 16 MiB flash and 128 KiB blocks: zImage ends at
    // 0x340000, rd.gz takes 0xBE0000 from there, vendor is at 0xF20000, config at 0xFC0000 and FIS
    // at 0xFE0000.
    const uint32_t fis = flash_size - eb;
    const uint32_t config = fis - eb;
    const uint32_t vendor_start = config - vendor;
    const uint32_t rd_start = redboot + zimage;
    // On a flash too small for the other partitions, rd.gz gets size 0, which Validate rejects.
    const uint32_t rd = vendor_start > rd_start ? vendor_start - rd_start : 0;
    layout.parts = {
        {"RedBoot", 0, redboot, redboot / 4 * 3},
        {"zImage", redboot, zimage, zimage / 6 * 5},
        {"rd.gz", rd_start, rd, rd / 4 * 3},
        {"vendor", vendor_start, vendor, std::min<uint32_t>(vendor, 0x10000)},
        {"RedBoot Config", config, eb, std::min<uint32_t>(eb, 0x1000)},
        {kFisDirectoryName, fis, eb, eb},
    };
    return layout;
}

std::array<uint8_t, kFisRecordSize> EncodeFisRecord(const FisRecord &record)
{
    // The record starts zero-filled and the name is cut to kFisNameSize - 1 bytes, so at least one
    // NUL always follows it. The five 32-bit fields follow at byte 16.
    std::array<uint8_t, kFisRecordSize> b{};
    std::memcpy(b.data(), record.name.data(), std::min(record.name.size(), kFisNameSize - 1));
    PutLe32(&b[16], record.start);
    PutLe32(&b[20], record.mem_base);
    PutLe32(&b[24], record.size);
    PutLe32(&b[28], record.entry_point);
    PutLe32(&b[32], record.data_length);
    return b;
}

FisRecord DecodeFisRecord(std::span<const uint8_t, kFisRecordSize> b)
{
    FisRecord r;
    const char *name = reinterpret_cast<const char *>(b.data());
    // strnlen keeps an unterminated name from being read past its kFisNameSize bytes.
    r.name.assign(name, strnlen(name, kFisNameSize));
    r.start = GetLe32(&b[16]);
    r.mem_base = GetLe32(&b[20]);
    r.size = GetLe32(&b[24]);
    r.entry_point = GetLe32(&b[28]);
    r.data_length = GetLe32(&b[32]);
    return r;
}

const FisRecord *FisDirectory::Find(std::string_view name) const
{
    for (const FisRecord &r : records)
        if (r.name == name)
            return &r;
    return nullptr;
}

FisDirectory ParseFisDirectory(std::span<const uint8_t> bytes)
{
    FisDirectory dir;
    for (size_t off = 0; off + kFisRecordSize <= bytes.size(); off += kFisRecordSize) {
        // The first erased record ends the directory and sets terminated. If the bytes run out
        // first, terminated stays false, and a trailing piece shorter than a record is ignored.
        if (bytes[off] == 0xFF) {
            dir.terminated = true;
            break;
        }
        dir.records.push_back(DecodeFisRecord(bytes.subspan(off).first<kFisRecordSize>()));
    }
    return dir;
}

std::vector<FisRecord> FisRecordsFor(const FlashLayout &layout)
{
    std::vector<FisRecord> records;
    for (const Partition &p : layout.parts)
        records.push_back({p.name, p.start, 0, p.size, 0, p.data_length});
    return records;
}

std::vector<uint8_t> MakeFisDirectory(const std::vector<FisRecord> &records, size_t partition_size)
{
    // Room for one record past the last leaves a 0xFF terminator. The resize to the partition size
    // then drops the terminator, and any records that do not fit, when the partition is too small.
    std::vector<uint8_t> bytes(std::max(partition_size, (records.size() + 1) * kFisRecordSize), 0xFF);
    for (size_t i = 0; i < records.size(); ++i) {
        auto rec = EncodeFisRecord(records[i]);
        std::copy(rec.begin(), rec.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i * kFisRecordSize));
    }
    bytes.resize(partition_size);
    return bytes;
}

std::vector<uint8_t> Pattern(std::string_view seed, size_t length)
{
    // FNV-1a of the seed drives a xorshift generator.
    uint64_t x = 1469598103934665603ull;
    for (char c : seed)
        x = (x ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    // Xorshift from a zero state stays zero forever, so a zero hash is replaced by 1.
    if (x == 0)
        x = 1;
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Equal names give equal bytes, so a partition without given contents has the same content
        // in every image.
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

std::string BuildFlashImage(const std::string &path, const FlashLayout &layout,
                            const FlashImageOptions &options)
{
    // Everything is checked before open, so a bad layout or oversized contents leave any existing
    // file at path untouched.
    if (std::string bad = layout.Validate(); !bad.empty())
        return bad;
    for (const auto &[name, bytes] : options.contents) {
        const Partition *p = layout.Find(name);
        if (!p)
            return "no partition \"" + name + "\" for its contents";
        if (bytes.size() > p->size)
            return "contents of \"" + name + "\" larger than the partition";
    }
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        return "cannot create " + path + ": " + std::strerror(errno);
    if (ftruncate(fd.get(), static_cast<off_t>(layout.flash_size)) != 0)
        return "cannot size " + path + ": " + std::strerror(errno);
    // ftruncate leaves holes that read as zeros. Unless sparse is set, the whole image is
    // overwritten with 0xFF in 1 MiB steps. In a sparse image, the bytes after each partition's
    // data therefore read 0 rather than 0xFF.
    if (!options.sparse) {
        std::vector<uint8_t> erased(1u << 20, 0xFF);
        for (uint64_t off = 0; off < layout.flash_size; off += erased.size()) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(erased.size(), layout.flash_size - off));
            if (!WriteAllAt(fd.get(), erased.data(), n, off))
                return "cannot write " + path + ": " + std::strerror(errno);
        }
    }
    for (const Partition &p : layout.parts) {
        std::vector<uint8_t> bytes;
        if (auto it = options.contents.find(p.name); it != options.contents.end())
            bytes.assign(it->second.begin(), it->second.end());
        else if (p.name == kFisDirectoryName)
            bytes = MakeFisDirectory(FisRecordsFor(layout), p.size);
        else
            bytes = Pattern(p.name, std::min(p.data_length, p.size));
        if (!WriteAllAt(fd.get(), bytes.data(), bytes.size(), p.start))
            return "cannot write " + path + ": " + std::strerror(errno);
    }
    return {};
}

std::vector<uint8_t> ReadImage(const std::string &path, uint64_t offset, uint64_t length)
{
    std::vector<uint8_t> out;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return out;
    out.resize(static_cast<size_t>(length));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file or a read error stops the loop, and the result is cut to what was read. A
        // short or empty vector can mean either, and a failed open also gives an empty one.
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

std::vector<uint8_t> ReadPartition(const std::string &path, const Partition &part)
{
    return ReadImage(path, part.start, part.size);
}

FisDirectory ReadFisDirectory(const std::string &path, const FlashLayout &layout)
{
    const Partition *fis = layout.Find(kFisDirectoryName);
    // A layout without a FIS partition gives a default-constructed directory.
    if (!fis)
        return {};
    std::vector<uint8_t> bytes = ReadPartition(path, *fis);
    return ParseFisDirectory(bytes);
}

}  // namespace simkernel
