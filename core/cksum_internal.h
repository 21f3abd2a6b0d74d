// What the checksum-list functions share: the line and field rules of the
// list and of the checksum program's output, and the size limit of the
// sample rule. Not public.
#ifndef VLIBC_CKSUM_INTERNAL_H
#define VLIBC_CKSUM_INTERNAL_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace vlibc::cksum {

// A line is read in pieces of at most 511 characters; a longer line gives
// several pieces, each taken as a line of its own.
inline constexpr int kLineBufferSize = 512;
// Field limits: the checksum, the sizes and the sample; the path.
inline constexpr std::size_t kNumberFieldMax = 15;
inline constexpr std::size_t kPathFieldMax = 255;
// Joined paths (directory, '/', name) are cut to fit this buffer.
inline constexpr std::size_t kPathBufferSize = 256;

inline bool IsSeparator(char c) { return c == ' ' || c == '\t'; }
inline bool EndsLine(char c) { return c == '\n' || c == '\0'; }

// Splits one line into fields: runs of characters other than blank, tab,
// newline and NUL, separated by blanks or tabs. A field longer than the
// limit it is asked with is cut there, and its rest is the next field.
class FieldScanner {
public:
    explicit FieldScanner(const char *line) : p_(line) {}

    // The next field of at most `limit` characters; nothing when the line
    // ends before one begins.
    std::optional<std::string_view> Next(std::size_t limit)
    {
        while (IsSeparator(*p_))
            ++p_;
        const char *start = p_;
        while (static_cast<std::size_t>(p_ - start) < limit && !IsSeparator(*p_) && !EndsLine(*p_))
            ++p_;
        if (p_ == start)
            return std::nullopt;
        return std::string_view(start, static_cast<std::size_t>(p_ - start));
    }

private:
    const char *p_;
};

// A numeric field as the device's 32-bit strtol reads it in base 10:
// leading digits only (0 when there are none), saturated at the int range.
inline std::int32_t FieldNumber(std::string_view field)
{
    char text[kNumberFieldMax + 1] = "";
    const std::size_t n = field.size() < kNumberFieldMax ? field.size() : kNumberFieldMax;
    std::memcpy(text, field.data(), n);
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// The sample rule works on sizes and offsets of 32 bits; a file of 2 GiB or
// more would read as negative or, at multiples of 4 GiB, as empty (and its
// random offset would divide by zero). Such files are refused.
inline bool TooLargeToSample(const struct stat &st)
{
    return st.st_size > static_cast<off_t>(INT32_MAX);
}

}  // namespace vlibc::cksum

#endif
