// Reads the value of one key from a key=value file.
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "vlibc_cxx.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "file_get_key_value";

// The matcher cuts the line it looks at, so it gets a copy. A line that
// cannot be copied counts as not holding the key.
bool LineHoldsKey(const char *line, const char *key)
{
    vlibc::UniqueMalloc<char> copy(strdup(line));
    return copy && VLIBCFileLineKeyMatch(copy.get(), key) == 1;
}

// The trimmed value of a line that holds the key, or none when nothing
// follows its "=" (or it has no "=" at all). Cuts `line` up.
std::optional<std::string> TakeValue(char *line)
{
    char *cursor = line;
    if (!VLIBCStrSep(&cursor, "="))
        return std::nullopt;
    char *value = VLIBCStrSep(&cursor, "\n");
    if (!value)
        return std::nullopt;
    const int len = VLIBCStringTrimSpace(value, nullptr);
    if (len < 0)
        return std::nullopt;
    return std::string(value, static_cast<size_t>(len));
}

}  // namespace

extern "C" int VLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int buflen, int flags)
{
    if (!key || !path || flags < 0 || buflen < 0 || (!buf && buflen != 0)) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueFile fp(std::fopen(path, "re"));
    if (!fp) {
        VLIBC_SET_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }

    const bool takeLast = (flags & VLIBC_KEY_LAST) != 0;
    // The value is kept aside and copied only at the end, so that the
    // caller's buffer holds a whole value or stays as it was.
    std::optional<std::string> found;
    vlibc::LineBuffer line;
    // A read error ends the scan as the end of the file does.
    while (getline(&line.data, &line.cap, fp.get()) >= 0) {
        if (!LineHoldsKey(line.data, key))
            continue;
        // With the flag a later line of the key replaces an earlier value;
        // a line without a value replaces nothing.
        std::optional<std::string> value = TakeValue(line.data);
        if (value)
            found = std::move(value);
        if (!takeLast)
            break;
    }
    fp.reset();

    if (!found) {
        VLIBC_SET_ERROR(VLIBC_ERR_KEY_NOT_FOUND);
        return 0;
    }
    if (found->size() >= static_cast<size_t>(INT_MAX)) {
        VLIBC_SET_ERROR(VLIBC_ERR_BUF_TOO_SMALL);
        return -1;
    }
    const int needed = static_cast<int>(found->size()) + 1;
    if (buf) {
        if (needed > buflen) {
            VLIBC_SET_ERROR(VLIBC_ERR_BUF_TOO_SMALL);
            return -1;
        }
        std::memcpy(buf, found->c_str(), static_cast<size_t>(needed));
    }
    return needed;
}
