// Token splitter of the key=value reader: strsep that skips empty tokens.
#include <cstring>

#include "vlibc.h"

extern "C" char *VLIBCStrSep(char **cursor, const char *delims)
{
    if (!cursor || !delims)
        return nullptr;
    while (*cursor) {
        char *token = strsep(cursor, delims);
        if (token && *token)
            return token;
    }
    return nullptr;
}
