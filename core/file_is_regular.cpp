// Regular-file test, following symbolic links.
#include <sys/stat.h>

#include "vlibc.h"

extern "C" int VLIBCFileIsRegular(const char *path)
{
    struct stat st {};
    if (!path || stat(path, &st) != 0)
        return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}
