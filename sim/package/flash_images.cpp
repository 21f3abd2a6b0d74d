// Flash images of update packages (see flash_images.h).
#include "flash_images.h"

#include <algorithm>

namespace sim {

namespace {

// One row of the partitions the update writes: the flash partition, the package file its image
// goes to, and whether PlannedLayout keeps the partition where and as large as it is (a fixed one
// never gives blocks and never moves).
struct Slot {
    const char *partition;
    const char *file;
    bool fixed;
};

// The order counts: PlannedLayout shifts the start of each movable partition by the blocks moved
// in earlier rows, and on a tie for donor the earlier row is chosen.
constexpr Slot kSlots[] = {
    {"RedBoot", "RedBoot.msys", false},
    {"zImage", "zImage", false},
    {"rd.gz", "rd.bin", false},
    {"vendor", "vendor", true},
    {"RedBoot Config", "RedBoot Config", true},
    {"FIS Directory", "FIS Directory", true},
};

// "FIS Directory" fills its whole partition on `flash` when asked for (0 when that partition is
// absent); otherwise given contents win over a declared size, and a partition with neither has
// size 0.
std::uint64_t ImageSize(const FlashImagesSpec &images, const std::string &part, const simkernel::FlashLayout &flash)
{
    if (part == simkernel::kFisDirectoryName) {
        const simkernel::Partition *p = flash.Find(part);
        return images.fis_directory && p ? p->size : 0;
    }
    if (auto c = images.contents.find(part); c != images.contents.end())
        return c->second.size();
    auto s = images.sizes.find(part);
    return s == images.sizes.end() ? 0 : s->second;
}

// Uses the same precedence as ImageSize, so a partition with only contents still counts as having
// an image.
bool HasImage(const FlashImagesSpec &images, const std::string &part)
{
    if (part == simkernel::kFisDirectoryName)
        return images.fis_directory;
    return images.contents.count(part) || images.sizes.count(part);
}

}  // namespace

std::string FlashImageFile(const std::string &partition)
{
    // A linear scan of kSlots; a partition outside it, such as "hda1", gets the empty name.
    for (const Slot &s : kSlots)
        if (partition == s.partition)
            return s.file;
    return {};
}

FlashImagesSpec SampleFlashImages(const simkernel::FlashLayout &flash)
{
    FlashImagesSpec images;
    for (const Slot &s : kSlots) {
        const simkernel::Partition *p = flash.Find(s.partition);
        // "FIS Directory" gets no sized image: FlashImageBytes builds it from the planned layout
        // when fis_directory is set.
        if (!p || s.partition == std::string(simkernel::kFisDirectoryName))
            continue;
        // About two thirds of the partition, at most 5 MiB, not a whole
        // number of erase blocks.
        const std::uint64_t size = std::min<std::uint64_t>(p->size / 3 * 2, 5u << 20) + 1234;
        // For a 3 MiB partition: 3145728 / 3 * 2 = 2097152, plus 1234 gives 2098386, which fits.
        // For a 12 MiB one the 5 MiB cap applies. For a 1000-byte one, 666 + 1234 = 1900 is cut
        // back to 1000.
        images.sizes[s.partition] = std::min<std::uint64_t>(size, p->size);
    }
    return images;
}

std::string FlashImageBytes(const FlashImagesSpec &images, const std::string &partition,
                            const simkernel::FlashLayout *flash)
{
    if (partition == simkernel::kFisDirectoryName) {
        if (!images.fis_directory || !flash)
            return {};
        // The directory describes the layout after the update, not `flash`, and takes the size of
        // the planned "FIS Directory" partition (0 when it has none).
        const auto planned = PlannedLayout(*flash, images);
        if (!planned)
            throw PackageError("package: the flash images cannot be given room on the flash");
        const simkernel::Partition *p = planned->Find(partition);
        const auto bytes = simkernel::MakeFisDirectory(simkernel::FisRecordsFor(*planned), p ? p->size : 0);
        return std::string(bytes.begin(), bytes.end());
    }
    if (auto c = images.contents.find(partition); c != images.contents.end())
        return c->second;
    auto s = images.sizes.find(partition);
    if (s == images.sizes.end())
        return {};
    // Seeding by partition makes each image differ from the others, and changing `seed` changes
    // them all.
    const auto bytes = simkernel::Pattern(images.seed + "/" + partition, s->second);
    return std::string(bytes.begin(), bytes.end());
}

std::optional<simkernel::FlashLayout> PlannedLayout(const simkernel::FlashLayout &flash, const FlashImagesSpec &images)
{
    const std::int64_t eb = flash.erase_size;
    struct Entry {
        simkernel::Partition *part;
        bool fixed;
        bool boot_loader;
        std::int64_t balance = 0;
        std::int64_t adjust = 0;
    };
    simkernel::FlashLayout out = flash;
    std::vector<Entry> table;
    for (const Slot &s : kSlots) {
        const int i = out.IndexOf(s.partition);
        if (i < 0)
            return std::nullopt;
        simkernel::Partition &p = out.parts[static_cast<size_t>(i)];
        if (HasImage(images, s.partition))
            p.data_length = static_cast<std::uint32_t>(ImageSize(images, s.partition, flash));
        // Blocks needed, rounded up: with 128 KiB blocks a 4 MiB + 1 byte image needs 33. In a 3
        // MiB (24-block) partition that leaves a balance of -9.
        const std::int64_t need = (static_cast<std::int64_t>(p.data_length) + eb - 1) / eb;
        table.push_back({&p, s.fixed, s.partition == std::string("RedBoot"), p.size / eb - need, 0});
    }
    // Entries are settled in table order, one block at a time. The donor is the other non-fixed,
    // non-boot-loader entry with the largest balance. It is replaced only by a strictly larger
    // one, so a tie keeps the earlier. Planning fails once no donor has a block to spare.
    for (Entry &e : table) {
        while (e.balance < 0) {
            Entry *donor = nullptr;
            for (Entry &d : table) {
                if (&d == &e || d.fixed || d.boot_loader)
                    continue;
                if (!donor || d.balance > donor->balance)
                    donor = &d;
            }
            if (!donor || donor->balance < 1)
                return std::nullopt;
            --donor->balance;
            --donor->adjust;
            ++e.balance;
            ++e.adjust;
        }
    }
    // `shift` sums the adjustments of the movable entries before this one. If zImage gains 9
    // blocks and rd.gz gives 9, zImage keeps its start and grows by 9. rd.gz starts 9 blocks later
    // and shrinks by 9, so its end stays put. Fixed entries keep both start and size.
    std::int64_t shift = 0;
    for (Entry &e : table) {
        if (e.fixed)
            continue;
        e.part->start = static_cast<std::uint32_t>(e.part->start + shift * eb);
        shift += e.adjust;
        e.part->size = static_cast<std::uint32_t>(e.part->size + e.adjust * eb);
    }
    return out;
}

void AddFlashImages(PackageSpec &spec, const simkernel::FlashLayout &flash, const FlashImagesSpec &images)
{
    for (const Slot &s : kSlots) {
        if (!HasImage(images, s.partition))
            continue;
        // Mode 0644 for every image, and an extra file of the same name already in the spec is
        // replaced. Building "FIS Directory" can throw PackageError here.
        spec.extra_files[s.file] = PackageFile{FlashImageBytes(images, s.partition, &flash), 0644};
    }
}

}  // namespace sim
