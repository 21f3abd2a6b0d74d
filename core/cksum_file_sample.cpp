// The sample rule of checksum lists: four bytes of a file at an offset of
// the writer's choosing, summed, so that a list entry pins one spot of the
// file besides its checksum and size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "cksum_internal.h"
#include "vlibc_cxx.h"
#include "vlibc.h"

namespace {

// Fixed answers for files that are not read; the offset input is not used.
struct SpecialSample {
    int offset;
    int sample;
};
constexpr SpecialSample kBlockDevice{117, 2552};
constexpr SpecialSample kCharDevice{130, 1814};
constexpr SpecialSample kFifo{51, 1824};
constexpr SpecialSample kEmptyFile{0, 2767};

constexpr int kWindow = 4;

// Where the four-byte window goes for an offset: there when the window
// fits before the end, else just before the offset, else at the end.
// Wide arithmetic: an offset near the int limit must not wrap.
std::int64_t WindowPosition(std::int64_t offset, std::int64_t size)
{
    if (offset + 3 < size)
        return offset;
    if (offset > 3)
        return offset - kWindow;
    if (size > 3)
        return size - kWindow;
    return 0;
}

}  // namespace

extern "C" int VLIBCCksumFileSample(const char *path, int *pOffset, int *pSample, int *pSize)
{
    if (!pOffset || !pSample || !pSize)
        return VLIBC_ERR_BAD_PARAMETER;
    const int input = *pOffset;
    struct stat st;
    if (!path || lstat(path, &st) != 0)
        return VLIBC_ERR_STAT;

    auto fixed = [&](SpecialSample s) {
        *pOffset = s.offset;
        *pSample = s.sample;
        *pSize = 0;
        return 0;
    };
    if (S_ISBLK(st.st_mode))
        return fixed(kBlockDevice);
    if (S_ISCHR(st.st_mode))
        return fixed(kCharDevice);
    if (S_ISFIFO(st.st_mode))
        return fixed(kFifo);
    if (vlibc::cksum::TooLargeToSample(st))
        return VLIBC_ERR_CHECKSUM;
    if (st.st_size == 0)
        return fixed(kEmptyFile);

    const int size = static_cast<int>(st.st_size);
    // The system never seeds random(): a writer's offsets repeat from run
    // to run, which the lists it writes do not depend on.
    const long offset = input < 0 ? random() % size : static_cast<long>(input) - size;
    if (offset < 0)
        return VLIBC_ERR_BAD_OFFSET;

    if (S_ISLNK(st.st_mode)) {
        *pOffset = static_cast<int>(offset);
        *pSample = static_cast<int>(offset);
        *pSize = size;
        return 0;
    }

    // Not blocking: a FIFO put in the file's place since it was examined
    // must not hold the verification up.
    vlibc::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return VLIBC_ERR_OPEN;
    const std::int64_t pos = WindowPosition(offset, size);
    if (lseek(fd.get(), static_cast<off_t>(pos), SEEK_SET) == static_cast<off_t>(-1))
        return VLIBC_ERR_SEEK;
    unsigned char window[kWindow] = {0, 0, 0, 0};
    const size_t want = size < kWindow ? static_cast<size_t>(size) : static_cast<size_t>(kWindow);
    const ssize_t got = VLIBCProcRead(fd.get(), window, want);
    fd.reset();
    if (got < 0 || static_cast<size_t>(got) < want)
        return VLIBC_ERR_READ;

    *pOffset = static_cast<int>(pos);
    *pSample = window[0] + window[1] + window[2] + window[3];
    *pSize = size;
    return 0;
}
