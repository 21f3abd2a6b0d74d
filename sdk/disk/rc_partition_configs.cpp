// Start, size and type id of one partition of a disk, as the system's
// partitioning tool reports them in sectors.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk/partition_line.h"
#include "varnsdk_internal.h"
#include "vlibc_cxx.h"

namespace varn::disk {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsFieldChar(char c) { return c != '\0' && !IsBlank(c); }

char *SkipBlanks(char *p)
{
    while (IsBlank(*p))
        ++p;
    return p;
}

char *SkipField(char *p)
{
    while (IsFieldChar(*p))
        ++p;
    return p;
}

// A field that must be followed by a blank, which becomes its end. Returns
// the field's start and moves *p past the blank, or nullptr.
char *TakeField(char **p)
{
    char *field = *p;
    char *end = SkipField(field);
    if (end == field || !IsBlank(*end))
        return nullptr;
    *end = '\0';
    *p = end + 1;
    return field;
}

}  // namespace

bool ParsePartitionLine(char *line, PartitionLine *out)
{
    char *p = line;
    p = SkipBlanks(SkipField(p));  // the device name, when the line has one
    char *start = TakeField(&p);
    if (!start)
        return false;
    p = SkipBlanks(SkipField(SkipBlanks(p)));  // the end sector is not used
    char *sectors = TakeField(&p);
    if (!sectors)
        return false;
    p = SkipBlanks(p);
    char *id = TakeField(&p);
    if (!id)
        return false;

    out->start = std::strtoull(start, nullptr, 10);
    out->id = static_cast<int>(std::strtoul(id, nullptr, 16));
    out->sectors = std::strtoll(sectors, nullptr, 10);
    return true;
}

}  // namespace varn::disk

namespace {

constexpr char kSfdisk[] = "/sbin/sfdisk";

}  // namespace

extern "C" int64_t RCPartitionConfigs(int partNo, const char *szDisk, uint64_t *pStart, int *pId)
{
    if (partNo < 1 || !szDisk)
        return -1;
    const char *disk = std::strncmp(szDisk, "/dev/", 5) == 0 ? szDisk + 5 : szDisk;

    char szPartArg[64];
    char szDevArg[64];
    std::snprintf(szPartArg, sizeof szPartArg, "-N%d", partNo);
    std::snprintf(szDevArg, sizeof szDevArg, "/dev/%s", disk);

    // The tool's exit status is not looked at: a parsable first line counts.
    vlibc::UniqueProcPipe pipe(
        VLIBCProcPopen(kSfdisk, "r", "-l", "-uS", szPartArg, szDevArg, static_cast<char *>(nullptr)));
    if (!pipe)
        return -1;

    char line[256];
    if (!VLIBCProcFgets(line, sizeof line, pipe.get()))
        return -1;
    varn::disk::PartitionLine parsed;
    if (!varn::disk::ParsePartitionLine(line, &parsed))
        return -1;
    if (pStart)
        *pStart = parsed.start;
    if (pId)
        *pId = parsed.id;
    return parsed.sectors;
}
