// Whether a line of text matches a pattern: at its start, at its end
// (before a final newline) or anywhere, optionally without regard to case.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vlibc_cxx.h"
#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "file_line_match";

using Text = vlibc::UniqueMalloc<char>;

// A working copy of text: plain, or its Unicode upper-cased form in a buffer
// measured for that form (upper-casing can lengthen a text, and a form cut
// to the original's length would compare as something else).
bool Copy(const char *text, bool nocase, Text &out)
{
    std::size_t len = std::strlen(text);
    if (nocase) {
        const int upper = VLIBCUnicodeUTF8StrUpper(text, nullptr, 0);
        if (upper < 0)
            return false;
        len = static_cast<std::size_t>(upper);
    }
    out.reset(static_cast<char *>(std::malloc(len + 1)));
    if (!out) {
        VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        return false;
    }
    if (!nocase) {
        std::memcpy(out.get(), text, len + 1);
        return true;
    }
    return VLIBCUnicodeUTF8StrUpper(text, out.get(), static_cast<int>(len) + 1) == static_cast<int>(len);
}

bool Matches(std::string_view text, std::string_view pattern, int flags)
{
    if (flags & VLIBC_MATCH_PREFIX)
        return text.starts_with(pattern);
    if (flags & VLIBC_MATCH_SUFFIX) {
        // A line's own newline is not part of it; what follows the last
        // newline is left out of the test.
        const std::size_t end = text.rfind('\n');
        if (end != std::string_view::npos)
            text = text.substr(0, end);
        return text.ends_with(pattern);
    }
    return text.find(pattern) != std::string_view::npos;
}
}  // namespace

extern "C" int VLIBCFileLineMatch(const char *text, const char *pattern, int flags)
{
    if (flags < 0 || !pattern || !text) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (text[0] == '#' || text[0] == ';')
        return 0;
    const bool nocase = (flags & VLIBC_MATCH_NOCASE) != 0;
    Text t;
    Text p;
    if (!Copy(text, nocase, t) || !Copy(pattern, nocase, p))
        return 0;
    return Matches(t.get(), p.get(), flags) ? 1 : 0;
}
