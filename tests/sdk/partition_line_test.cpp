// The reading of the system sfdisk's partition line, field by field.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "disk/partition_line.h"
#include "support/case_name.h"

namespace {

struct LineCase {
    const char *name;
    const char *line;
    bool ok;
    std::uint64_t start;
    int id;
    std::int64_t sectors;
};

class PartitionLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(PartitionLine, Fields)
{
    const LineCase &c = GetParam();
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s", c.line);
    varn::disk::PartitionLine out{7, 7, 7};
    ASSERT_EQ(varn::disk::ParsePartitionLine(buf, &out), c.ok) << c.line;
    if (c.ok) {
        EXPECT_EQ(out.start, c.start);
        EXPECT_EQ(out.id, c.id);
        EXPECT_EQ(out.sectors, c.sectors);
    } else {
        EXPECT_EQ(out.start, 7u);  // nothing written on failure
        EXPECT_EQ(out.sectors, 7);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PartitionLine,
    ::testing::Values(
        LineCase{"FullLine", "/dev/sda3 100 299 200 fd Linux\n", true, 100, 0xfd, 200},
        // The same line ending right after the id: its newline belongs to the id.
        LineCase{"IdThenNewline", "/dev/sda3 100 299 200 fd\n", false, 0, 0, 0},
        LineCase{"IdAtTheEnd", "/dev/sda3 100 299 200 fd", false, 0, 0, 0},
        LineCase{"IdThenBlank", "/dev/sda3 100 299 200 fd ", true, 100, 0xfd, 200},
        // Tabs and runs of spaces are the same blank.
        LineCase{"TabsAndBlanks",
                 "/dev/sda1\t\t2048 \t 4982527\t4980480  fd\tLinux raid autodetect\n", true,
                 2048, 0xfd, 4980480},
        LineCase{"RunsOfSpaces",
                 "/dev/sda1          2048   4982527    4980480  fd  Linux raid autodetect\n",
                 true, 2048, 0xfd, 4980480},
        // A line that starts with a blank has no device field.
        LineCase{"LeadingBlank", " 100 299 200 83 Linux\n", true, 100, 0x83, 200},
        LineCase{"LeadingTab", "\t100 299 200 83 Linux\n", true, 100, 0x83, 200},
        // An empty slot: the end field "-" is passed over.
        LineCase{"EmptySlot", "/dev/sda4 0 - 0 0 Empty\n", true, 0, 0, 0},
        // Fields that are not numbers convert to their numeric start, or 0.
        LineCase{"NumericStarts", "/dev/sda1 12abc 20 9x zz Linux\n", true, 12, 0, 9},
        LineCase{"Words", "/dev/sda1 start end size id Linux\n", true, 0, 0, 0},
        // Short lines.
        LineCase{"EmptyLine", "", false, 0, 0, 0},
        LineCase{"NewlineOnly", "\n", false, 0, 0, 0},
        LineCase{"DeviceOnly", "/dev/sda1\n", false, 0, 0, 0},
        LineCase{"StartOnly", "/dev/sda1 100\n", false, 0, 0, 0},
        LineCase{"NoSize", "/dev/sda1 100 299 ", false, 0, 0, 0},
        LineCase{"NoId", "/dev/sda1 100 299 200 ", false, 0, 0, 0},
        LineCase{"DiskHeader", "Disk /dev/sda: 1 cylinders\n", false, 0, 0, 0},
        // Large counts keep their 64 bits.
        LineCase{"LargeCounts", "/dev/sda3 9437184 8598323199 8588886016 fd Linux\n", true,
                 9437184, 0xfd, 8588886016LL}),
    varn::test::RowName<LineCase>);

}  // namespace
