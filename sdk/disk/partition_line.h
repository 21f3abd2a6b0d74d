// The reading of one partition line of the system's sfdisk; shared by the
// partition query and its tests, not public.
#ifndef VARNSDK_DISK_PARTITION_LINE_H
#define VARNSDK_DISK_PARTITION_LINE_H

#include <cstdint>

namespace varn::disk {

struct PartitionLine {
    uint64_t start = 0;   // start sector
    int id = 0;           // partition type id (hexadecimal in the line)
    int64_t sectors = 0;  // size in sectors
};

// "DEVICE START END SECTORS ID SYSTEM...": blanks are spaces and tabs
// only, so a newline belongs to the field it ends. A line that starts with
// a blank has no device field. The start, sectors and id fields must each
// be followed by a blank (the buffer is cut there); false when the line
// ends before that. Fields that are not numbers convert as strtoull,
// strtoul and strtoll read them.
bool ParsePartitionLine(char *line, PartitionLine *out);

}  // namespace varn::disk

#endif
