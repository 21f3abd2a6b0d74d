// The flash images of an update package for a flash model: "RedBoot.msys",
// "zImage", "rd.bin", "vendor", "RedBoot Config" and the "FIS Directory"
// image that describes the layout the updater will leave on the flash.
//
//   simkernel::FlashLayout flash = simkernel::PresetLayout(simkernel::FlashModel::Flash);
//   sim::FlashImagesSpec images = sim::SampleFlashImages(flash);
//   images.sizes["zImage"] = 4u << 20;              // outgrows its 3 MiB
//   sim::AddFlashImages(spec, flash, images);        // into spec.extra_files
//   simkernel::FlashLayout after = sim::PlannedLayout(flash, images);
//
// The planned layout follows the updater's rules on its own (a cross-check
// of the updater, not a copy of it): a partition with an image gets the
// image's data length; when an image needs more erase blocks than its
// partition has, the movable partitions ("RedBoot", "zImage", "rd.gz")
// give it blocks, one at a time from the one with the most to spare (the
// earlier on a tie; the boot loader never gives), and the partitions behind
// a moved block shift; "vendor", "RedBoot Config" and "FIS Directory" stay.
#ifndef SIM_PACKAGE_FLASH_IMAGES_H
#define SIM_PACKAGE_FLASH_IMAGES_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kernel/flash_layout.h"
#include "package.h"

namespace sim {

// The package file of a flash partition ("rd.gz" -> "rd.bin"); empty for
// a partition the updater does not write.
std::string FlashImageFile(const std::string &partition);

struct FlashImagesSpec {
    // Image size by partition name ("RedBoot", "zImage", "rd.gz", "vendor",
    // "RedBoot Config"); a partition not named gets no image.
    std::map<std::string, std::uint64_t> sizes;
    // Bytes of an image: these when given (its size is theirs), else
    // simkernel::Pattern(seed + "/" + partition, size).
    std::map<std::string, std::string> contents;
    std::string seed = "package";
    // "FIS Directory": one erase block holding the records of the planned
    // layout (which must then be possible).
    bool fis_directory = true;
};

// Images of every partition, each smaller than its partition on `flash`
// and different from what the preset flash holds.
FlashImagesSpec SampleFlashImages(const simkernel::FlashLayout &flash);

// The bytes of one partition's image ("" when it has none). "FIS Directory"
// needs the flash.
std::string FlashImageBytes(const FlashImagesSpec &images, const std::string &partition,
                            const simkernel::FlashLayout *flash = nullptr);

// The layout after the update (see above); nullopt when an image cannot be
// given room.
std::optional<simkernel::FlashLayout> PlannedLayout(const simkernel::FlashLayout &flash,
                                                    const FlashImagesSpec &images);

// Writes the images as extra files of the package (throws PackageError when
// the FIS image is asked for and the layout cannot be planned).
void AddFlashImages(PackageSpec &spec, const simkernel::FlashLayout &flash, const FlashImagesSpec &images);

}  // namespace sim

#endif
