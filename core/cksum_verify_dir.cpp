// Verifies a directory against its checksum list: every listed file's
// checksum and size as the checksum program reports them, and its sample.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "cksum_internal.h"
#include "vlibc.h"
#include "vlibc_cxx.h"

namespace {

using vlibc::cksum::FieldNumber;
using vlibc::cksum::FieldScanner;
using vlibc::cksum::kNumberFieldMax;
using vlibc::cksum::kPathBufferSize;

// Sums over the entries verified so far, wrapping as 32-bit values do.
struct Totals {
    std::uint32_t sizes = 0;
    std::uint32_t offsets = 0;
    std::uint32_t samples = 0;
};

constexpr std::string_view kTotalsWord = "Varncksum";

// dir, '/' and name, cut to the buffer.
void JoinCut(char (&buf)[kPathBufferSize], const char *dir, std::string_view name)
{
    std::snprintf(buf, sizeof buf, "%s/%.*s", dir, static_cast<int>(name.size()), name.data());
}

bool WriteAll(int fd, const char *data, size_t size)
{
    return VLIBCProcWrite(fd, data, size) == static_cast<ssize_t>(size);
}

// "#Varncksum SIZES OFFSETS SAMPLES": it closes a list of at least one entry.
int CheckTotals(const char *line, const Totals &totals, bool verified)
{
    if (!verified)
        return VLIBC_ERR_CHECKSUM;
    FieldScanner fields(line + 1);
    const auto word = fields.Next(kNumberFieldMax);
    if (!word || *word != kTotalsWord)
        return VLIBC_ERR_CHECKSUM;
    for (const std::uint32_t want : {totals.sizes, totals.offsets, totals.samples}) {
        const auto field = fields.Next(kNumberFieldMax);
        if (!field || static_cast<std::uint32_t>(FieldNumber(*field)) != want)
            return VLIBC_ERR_CHECKSUM;
    }
    return 0;
}

// A fresh temporary file under the fixed name. Whatever stands there is
// removed first and nothing is followed: root writes it in a directory
// everyone may write to.
vlibc::UniqueFd CreateTmp()
{
    if (unlink(VLIBC_CKSUM_TMP_PATH) != 0 && errno == EISDIR)
        rmdir(VLIBC_CKSUM_TMP_PATH);
    return vlibc::UniqueFd(open(VLIBC_CKSUM_TMP_PATH, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

// Puts what the checksum program says of one file into the temporary file:
// devices, FIFOs and links get the fixed "0 SIZE" the lists hold for them.
int WriteTmp(const char *path, const struct stat &st)
{
    const vlibc::UniqueFd tmp = CreateTmp();
    if (!tmp)
        return VLIBC_ERR_EXEC;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode))
        return WriteAll(tmp.get(), "0 0\n", 4) ? 0 : VLIBC_ERR_EXEC;
    if (S_ISLNK(st.st_mode)) {
        char text[32];
        const int n = std::snprintf(text, sizeof text, "0 %ld\n", static_cast<long>(st.st_size));
        return WriteAll(tmp.get(), text, static_cast<size_t>(n)) ? 0 : VLIBC_ERR_EXEC;
    }

    vlibc::UniqueProcPipe pipe(VLIBCProcPopen(VLIBC_CKSUM_PROGRAM, "r", "-o", "3", path, nullptr));
    if (!pipe)
        return VLIBC_ERR_EXEC;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) {
        if (!WriteAll(tmp.get(), buf, n))
            return VLIBC_ERR_WRITE;
    }
    return VLIBCProcPclose(pipe.release()) == 0 ? 0 : VLIBC_ERR_EXEC;
}

// The five fields of an entry line.
struct Entry {
    std::string_view crc, size, name, sizePlusOffset, sample;
};

// A writer lists a name with blanks or tabs (such as "RedBoot Config") as
// the checksum program prints it, so such a line has more than five fields.
// Read after the narrow reading named no file: the path is the line's own
// text from field 3 to the third field from the end, the last two fields
// are fields 4 and 5. Nothing when the line has only five fields.
std::optional<Entry> WideEntry(const Entry &narrow, FieldScanner &rest)
{
    std::vector<std::string_view> tail = {narrow.sizePlusOffset, narrow.sample};
    while (const auto field = rest.Next(kNumberFieldMax))
        tail.push_back(*field);
    if (tail.size() < 3)
        return std::nullopt;
    const std::string_view last = tail[tail.size() - 3];
    Entry wide = narrow;
    wide.name = std::string_view(narrow.name.data(),
                                 static_cast<size_t>(last.data() + last.size() - narrow.name.data()));
    wide.sizePlusOffset = tail[tail.size() - 2];
    wide.sample = tail.back();
    return wide;
}

// Re-checks the file of one entry line against the disk.
int VerifyEntry(const char *dir, const char *line, Totals &totals)
{
    FieldScanner fields(line);
    const auto crc = fields.Next(kNumberFieldMax);
    const auto size = fields.Next(kNumberFieldMax);
    const auto name = fields.Next(vlibc::cksum::kPathFieldMax);
    const auto sizePlusOffset = fields.Next(kNumberFieldMax);
    const auto sample = fields.Next(kNumberFieldMax);
    if (!crc || !size || !name || !sizePlusOffset || !sample)
        return VLIBC_ERR_CHECKSUM;
    Entry entry {*crc, *size, *name, *sizePlusOffset, *sample};

    char path[kPathBufferSize];
    JoinCut(path, dir, entry.name);
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT)
            return VLIBC_ERR_STAT;
        const std::optional<Entry> wide = WideEntry(entry, fields);
        // A path that does not fit would name some other file.
        if (!wide ||
            !vlibc::FormatInto(path, "%s/%.*s", dir, static_cast<int>(wide->name.size()), wide->name.data()) ||
            lstat(path, &st) != 0)
            return VLIBC_ERR_STAT;
        entry = *wide;
    }
    // Refused before the checksum program reads gigabytes for nothing.
    if (vlibc::cksum::TooLargeToSample(st))
        return VLIBC_ERR_CHECKSUM;
    if (const int rc = WriteTmp(path, st))
        return rc;

    int offset = FieldNumber(entry.sizePlusOffset);
    totals.offsets += static_cast<std::uint32_t>(offset);
    int gotSample = 0;
    int gotSize = 0;
    if (const int rc = VLIBCCksumFileSample(path, &offset, &gotSample, &gotSize))
        return rc;
    if (FieldNumber(entry.sample) != gotSample || FieldNumber(entry.size) != gotSize)
        return VLIBC_ERR_CHECKSUM;
    totals.samples += static_cast<std::uint32_t>(gotSample);

    char crcText[kNumberFieldMax + 1] = "";
    char sizeText[kNumberFieldMax + 1] = "";
    entry.crc.copy(crcText, kNumberFieldMax);
    entry.size.copy(sizeText, kNumberFieldMax);
    if (const int rc = VLIBCCksumTmpCompare(crcText, sizeText))
        return rc;
    totals.sizes += static_cast<std::uint32_t>(gotSize);
    return 0;
}

}  // namespace

extern "C" int VLIBCCksumVerifyDirEx(const char *dir, int strict)
{
    if (!dir)
        return VLIBC_ERR_NO_DIR_ARG;
    char listPath[kPathBufferSize];
    JoinCut(listPath, dir, VLIBC_CKSUM_LIST_NAME);
    // Not blocking: a FIFO in the list's place reads as an empty list.
    vlibc::UniqueFd fd(open(listPath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return VLIBC_ERR_OPEN;
    vlibc::UniqueFile list(fdopen(fd.get(), "r"));
    if (!list)
        return VLIBC_ERR_OPEN;
    fd.release();

    Totals totals;
    bool verified = false;
    char line[vlibc::cksum::kLineBufferSize];
    for (;;) {
        if (!VLIBCProcFgets(line, sizeof line, list.get())) {
            // A list that cannot be read to its end vouches for nothing
            // after the failure: that is not a good list.
            if (std::ferror(list.get()))
                return VLIBC_ERR_READ;
            return strict || !verified ? VLIBC_ERR_CHECKSUM : 0;
        }
        if (vlibc::cksum::EndsLine(line[0]))
            return VLIBC_ERR_CHECKSUM;
        if (line[0] == '#')
            return CheckTotals(line, totals, verified);
        if (const int rc = VerifyEntry(dir, line, totals))
            return rc;
        if (std::ferror(list.get()))
            return VLIBC_ERR_READ;
        // A last line without its newline: nothing can follow it, no totals
        // line either.
        if (std::feof(list.get()))
            return strict ? VLIBC_ERR_CHECKSUM : 0;
        verified = true;
    }
}

extern "C" int VLIBCCksumVerifyDir(const char *dir)
{
    if (!dir || !*dir)
        return VLIBC_ERR_NO_DIR_ARG;
    return VLIBCCksumVerifyDirEx(dir, 0);
}
