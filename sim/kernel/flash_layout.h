// The simulated device's NOR flash: its partition layout, RedBoot's FIS
// directory records, and the image file that holds the flash's bytes.
//
// Tests use this to build the flash a device starts with and to read the
// image back after a run (bytes of each partition, the FIS records).
#ifndef SIMKERNEL_FLASH_LAYOUT_H
#define SIMKERNEL_FLASH_LAYOUT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace simkernel {

inline constexpr uint32_t kDefaultFlashSize = 16u << 20;
inline constexpr uint32_t kDefaultEraseSize = 64u << 10;
inline constexpr size_t kFisRecordSize = 256;
inline constexpr size_t kFisNameSize = 16;
inline constexpr char kFisDirectoryName[] = "FIS Directory";

// One MTD partition: /dev/mtd<i> is the i-th partition of the layout, a
// window [start, start + size) on the flash. data_length is what the FIS
// record of the partition says is used.
struct Partition {
    std::string name;
    uint32_t start = 0;
    uint32_t size = 0;
    uint32_t data_length = 0;
};

struct FlashLayout {
    uint32_t flash_size = kDefaultFlashSize;
    uint32_t erase_size = kDefaultEraseSize;
    std::vector<Partition> parts;

    // Index of the first partition with this name (case-sensitive), or -1.
    int IndexOf(std::string_view name) const;
    const Partition *Find(std::string_view name) const;
    bool HasFisDirectory() const { return IndexOf(kFisDirectoryName) >= 0; }
    // Empty when the layout is usable: erase size a power of two, flash a
    // whole number of erase blocks, every window erase-aligned, non-empty
    // and inside the flash, names at most 15 characters.
    std::string Validate() const;
};

// The flash of one kind of model.
enum class FlashModel {
    Flash,    // flash-only: six partitions, FIS directory on /dev/mtd5
    Emmc,     // eMMC boot: the same flash as Flash
    UsbBoot,  // USB boot device: /dev/mtd0 "RedBoot", /dev/mtd1 "RedBoot Config"
    MSys,     // MSys flash: 967 units of 16 KiB in eight partitions, whose
              // layout the kernel sets at once (no FIS directory in use)
};

// The MSys flash's geometry, whatever PresetLayout is given.
inline constexpr uint32_t kMsysUnit = 16u << 10;
inline constexpr uint32_t kMsysUnits = 967;
inline constexpr size_t kMsysParts = 8;

// The model's partitions, fitted to the given geometry: "RedBoot" (256 KiB),
// "zImage" (3 MiB), "rd.gz" (the rest), "vendor" (640 KiB), "RedBoot Config"
// and "FIS Directory" (one erase block each, at the end of the flash). The
// MSys flash has its own geometry and, in units: "RedBoot" 32, "zImage" 160,
// "rd.gz" 320, "zImage.rcv" 160, "rd.gz.rcv" 263, "vendor" 16,
// "RedBoot Config" 8, "FIS Directory" 8, every unit in use.
FlashLayout PresetLayout(FlashModel model, uint32_t flash_size = kDefaultFlashSize,
                         uint32_t erase_size = kDefaultEraseSize);

// One 256-byte record of RedBoot's FIS directory (little-endian):
// name[16], flash start, memory address, size, entry point, data length,
// the rest unused by this system.
struct FisRecord {
    std::string name;
    uint32_t start = 0;
    uint32_t mem_base = 0;
    uint32_t size = 0;
    uint32_t entry_point = 0;
    uint32_t data_length = 0;

    bool operator==(const FisRecord &) const = default;
};

std::array<uint8_t, kFisRecordSize> EncodeFisRecord(const FisRecord &record);
FisRecord DecodeFisRecord(std::span<const uint8_t, kFisRecordSize> bytes);

struct FisDirectory {
    std::vector<FisRecord> records;
    bool terminated = false;  // an all-0xFF record ended the list
    const FisRecord *Find(std::string_view name) const;
};

// Reads records from the start of the bytes up to the first one whose first
// byte is 0xFF (the end record) or the end of the bytes.
FisDirectory ParseFisDirectory(std::span<const uint8_t> bytes);
// The records of a layout: one per partition in flash order.
std::vector<FisRecord> FisRecordsFor(const FlashLayout &layout);
// A directory partition's bytes: the records, then 0xFF (the end record and
// erased flash) up to partition_size.
std::vector<uint8_t> MakeFisDirectory(const std::vector<FisRecord> &records, size_t partition_size);

// Deterministic filler bytes, different for every seed.
std::vector<uint8_t> Pattern(std::string_view seed, size_t length);

struct FlashImageOptions {
    // Bytes to place at the start of a partition (by name); the partition's
    // other bytes are erased (0xFF). A partition not named here holds
    // Pattern(name, data_length), the FIS directory its records.
    std::map<std::string, std::string> contents;
    // Leave the flash sparse (zero) instead of erased outside the bytes
    // written; for very large test flashes.
    bool sparse = false;
};

// Creates or replaces the image file: flash_size bytes, erased, with the
// partitions' contents and, when the layout has "FIS Directory", the
// directory of FisRecordsFor(layout). Returns an empty string or the error.
std::string BuildFlashImage(const std::string &path, const FlashLayout &layout,
                            const FlashImageOptions &options = {});

// Reads length bytes at offset of an image file; short when the file ends.
std::vector<uint8_t> ReadImage(const std::string &path, uint64_t offset, uint64_t length);
// The bytes of one partition's window (as the layout gives it).
std::vector<uint8_t> ReadPartition(const std::string &path, const Partition &part);
// The FIS directory held by the layout's "FIS Directory" partition.
FisDirectory ReadFisDirectory(const std::string &path, const FlashLayout &layout);

}  // namespace simkernel

#endif
