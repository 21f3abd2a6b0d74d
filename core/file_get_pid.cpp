// Reads the process id that a daemon keeps in its pid file.
#include <cctype>
#include <climits>
#include <cstdio>

#include "vlibc_cxx.h"
#include "vlibc_internal.h"

namespace {
[[maybe_unused]] constexpr char kSrc[] = "file_get_pid";

// One unsigned decimal number after optional white space. A number that
// does not fit an int counts as none: cut down to an int it would name some
// other process.
int ReadPid(FILE *fp)
{
    int c;
    do {
        c = std::getc(fp);
    } while (c != EOF && std::isspace(c));
    if (c == '+')
        c = std::getc(fp);
    long long value = 0;
    bool digits = false;
    for (; c != EOF && std::isdigit(c); c = std::getc(fp)) {
        digits = true;
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            return 0;
    }
    return digits ? static_cast<int>(value) : 0;
}

}  // namespace

extern "C" int VLIBCFileGetPid(const char *path)
{
    if (!path)
        return -1;
    vlibc::UniqueFile fp(std::fopen(path, "r"));
    if (!fp)
        return -1;
    return ReadPid(fp.get());
}
