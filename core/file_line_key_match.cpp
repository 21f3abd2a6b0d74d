// Tells whether one line of a key=value file holds a given key.
#include <cstdlib>
#include <cstring>

#include "vlibc_cxx.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "file_line_key_match";
}

extern "C" int VLIBCFileLineKeyMatch(char *line, const char *key)
{
    if (!line || !key) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    vlibc::UniqueMalloc<char> work(static_cast<char *>(std::malloc(std::strlen(line) + 1)));
    if (!work)
        return 0;
    if (line[0] == '#' || line[0] == ';')
        return 0;
    char *cursor = line;
    char *token = VLIBCStrSep(&cursor, "=");
    if (!token)
        return 0;
    // The token fits: it is a part of the line, whose length sized the buffer.
    if (VLIBCStringTrimSpace(token, work.get()) < 0)
        return 0;
    return std::strcmp(work.get(), key) == 0 ? 1 : 0;
}
