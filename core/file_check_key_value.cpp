// Compares the value of one key of a key=value file with an expected text.
#include <strings.h>

#include "vlibc_cxx.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "file_check_key_value";
// A value of 512 characters or more fails the read and so counts as no match.
constexpr int kValueBufSize = 512;
}

extern "C" int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int def)
{
    if (!path || !key || !expected) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    char value[kValueBufSize] = {};
    const int ret = VLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
    if (ret < 0) {
        VLIBC_LOG_DEBUG("VLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", key, VLIBCErrorGetCode(),
                        vlibc::LastErrorFile(), VLIBCErrorGetLine());
        return 0;
    }
    // Only a missing key, or one with nothing after its "=", returns the caller's default.
    if (ret == 0)
        return def;
    // Case is ignored: "YES" matches "yes".
    return strcasecmp(value, expected) == 0 ? 1 : 0;
}
