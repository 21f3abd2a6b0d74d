// Reading the shim's journal and naming its settings.
#include "journal.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace sim {

namespace {

// Splits on every tab and keeps empty fields: "a\t\tb" gives three fields and an empty line gives
// one empty field, so the field counts in ParseShimJournal include trailing empty fields.
std::vector<std::string> SplitTabs(std::string_view line)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == '\t') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// Undoes the shim's escaping of progress content: "\n" and "\t" become newline and tab, and any
// other escaped character stands for itself, so "\\" gives one backslash. A lone backslash at the
// end is kept.
std::string Unescape(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

// "EIO" or "5" -> 5; -1 when neither.
int ErrnoFromText(const std::string &text)
{
    static const std::pair<const char *, int> kNames[] = {
        {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},
        {"ENXIO", ENXIO},   {"E2BIG", E2BIG},   {"EBADF", EBADF},   {"EAGAIN", EAGAIN},
        {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT}, {"EBUSY", EBUSY},
        {"EEXIST", EEXIST}, {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENFILE", ENFILE},
        {"EMFILE", EMFILE}, {"ENOSPC", ENOSPC}, {"EROFS", EROFS},   {"ENOSYS", ENOSYS},
        {"ETIMEDOUT", ETIMEDOUT},
    };
    for (const auto &[name, value] : kNames)
        if (text == name)
            return value;
    // Only when no name matches: one to four decimal digits, so "0" gives 0 (success), while "-5",
    // "12345" or "5x" give -1.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::atoi(text.c_str());
}

}  // namespace

// A line with fewer than three fields, an unknown tag, or a known tag with too few fields is
// skipped. Numbers that cannot be read parse as 0.
ShimJournal ParseShimJournal(std::string_view text)
{
    ShimJournal j;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const auto f = SplitTabs(text.substr(pos, end - pos));
        // When the last line has no newline, pos becomes size + 1, which ends the loop.
        pos = end + 1;
        if (f.size() < 3)
            continue;
        const int pid = std::atoi(f[1].c_str());
        // The tcsetattr flags (fields 6 to 9) are read in base 8 to match the shim's octal output;
        // the speeds and actions are decimal.
        if (f[0] == "405" && f.size() >= 4)
            j.syscalls.push_back({pid, std::strtol(f[2].c_str(), nullptr, 10), std::atoi(f[3].c_str())});
        else if (f[0] == "sleep" && f.size() >= 4)
            j.sleeps.push_back({pid, f[2], std::strtoll(f[3].c_str(), nullptr, 10)});
        else if (f[0] == "tcsetattr" && f.size() >= 10)
            j.line_settings.push_back({pid, f[2], std::atoi(f[3].c_str()),
                                       static_cast<unsigned>(std::strtoul(f[4].c_str(), nullptr, 10)),
                                       static_cast<unsigned>(std::strtoul(f[5].c_str(), nullptr, 10)),
                                       static_cast<unsigned>(std::strtoul(f[6].c_str(), nullptr, 8)),
                                       static_cast<unsigned>(std::strtoul(f[7].c_str(), nullptr, 8)),
                                       static_cast<unsigned>(std::strtoul(f[8].c_str(), nullptr, 8)),
                                       static_cast<unsigned>(std::strtoul(f[9].c_str(), nullptr, 8))});
        else if (f[0] == "progress")
            j.progress.push_back(Unescape(f[2]));
        else if (f[0] == "peak_rss")
            j.peak_rss_kib = std::strtol(f[2].c_str(), nullptr, 10);
    }
    return j;
}

// Each call appears as "405 <argument>", leaving out its pid and the errno the shim returned.
std::vector<std::string> ShimJournal::SyscallTexts() const
{
    std::vector<std::string> out;
    for (const auto &c : syscalls)
        out.push_back("405 " + std::to_string(c.argument));
    return out;
}

std::vector<std::string> ShimJournal::ProgressLines() const
{
    std::vector<std::string> out;
    for (const auto &p : progress)
        out.push_back(NormalizeProgress(p));
    return out;
}

// For example, "A:10:   " keeps digits from index 2 up to the colon at index 4, giving "A:10";
// "B:-3:" gives "B:-3". "A:5" (too short) and "A::x" (no digit) fall through to trimming.
std::string NormalizeProgress(std::string_view raw)
{
    // "<letter>:<number>:" followed by padding (and whatever an earlier,
    // longer line left behind the padding).
    if (raw.size() >= 4 && raw[1] == ':') {
        size_t i = 2;
        if (i < raw.size() && raw[i] == '-')
            ++i;
        const size_t digits = i;
        while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9')
            ++i;
        if (i > digits && i < raw.size() && raw[i] == ':')
            return std::string(raw.substr(0, i));
    }
    // The fallback trims only trailing spaces, newlines and NULs.
    size_t end = raw.size();
    while (end > 0 && (raw[end - 1] == ' ' || raw[end - 1] == '\n' || raw[end - 1] == '\0'))
        --end;
    return std::string(raw.substr(0, end));
}

// The four fixed settings come first. Each fault then appends one more variable, so a fault given
// twice adds a second pair with the same name.
std::vector<std::pair<std::string, std::string>> ShimEnvironment(const std::vector<std::string> &faults,
                                                                 long sleep_max_us)
{
    std::vector<std::pair<std::string, std::string>> env = {
        {"LD_PRELOAD", kShimDevicePath},
        {"VARN_SHIM_TARGET", "updater"},
        {"VARN_SHIM_JOURNAL", kShimJournalDevicePath},
        {"VARN_SHIM_SLEEP_MAX_US", std::to_string(sleep_max_us)},
    };
    for (const auto &f : faults) {
        const auto eq = f.find('=');
        const std::string name = f.substr(0, eq);
        // A fault with no '=' or an empty value is refused. The name is taken before this check,
        // and for a fault without '=' it is the whole text.
        if (eq == std::string::npos || eq + 1 >= f.size())
            throw std::invalid_argument("fault needs NAME=VALUE: " + f);
        const int err = ErrnoFromText(f.substr(eq + 1));
        if (err < 0)
            throw std::invalid_argument("not an errno name or number: " + f);
        // A name such as "EIO" is passed on as its decimal number, so a name and its number set
        // the variable to the same value.
        const std::string value = std::to_string(err);
        if (name == "syscall405.1")
            env.emplace_back("VARN_SHIM_405_1", value);
        else if (name == "syscall405.0")
            env.emplace_back("VARN_SHIM_405_0", value);
        else
            throw std::invalid_argument("unknown fault: " + name);
    }
    return env;
}

}  // namespace sim
