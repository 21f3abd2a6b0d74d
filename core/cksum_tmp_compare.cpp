// Compares the checksum and size that the checksum program wrote into the
// verifier's temporary file with a list entry's first two fields.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "cksum_internal.h"
#include "vlibc.h"
#include "vlibc_cxx.h"

extern "C" int VLIBCCksumTmpCompare(const char *checksum, const char *size)
{
    // Not through a link someone may have planted under the fixed name.
    vlibc::UniqueFd fd(open(VLIBC_CKSUM_TMP_PATH, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return VLIBC_ERR_OPEN;
    vlibc::UniqueFile fp(fdopen(fd.get(), "r"));
    if (!fp)
        return VLIBC_ERR_OPEN;
    fd.release();

    char line[vlibc::cksum::kLineBufferSize];
    if (!VLIBCProcFgets(line, sizeof line, fp.get()) || vlibc::cksum::EndsLine(line[0]))
        return VLIBC_ERR_CHECKSUM;

    vlibc::cksum::FieldScanner fields(line);
    const auto crc = fields.Next(vlibc::cksum::kNumberFieldMax);
    const auto bytes = fields.Next(vlibc::cksum::kNumberFieldMax);
    if (!crc || !bytes || !checksum || !size || *crc != std::string_view(checksum) ||
        *bytes != std::string_view(size))
        return VLIBC_ERR_CHECKSUM;
    return 0;
}
