// Syslog datagrams as the C library sends them, and the result helpers.
#include <csignal>
#include <cstring>
#include <string>

#include "device.h"

namespace sim {

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "Mmm dd hh:mm:ss " (the day space-padded), as syslog(3) stamps it.
bool IsTimestamp(std::string_view s)
{
    // Fewer than 16 characters cannot hold the stamp and its trailing space; the size check also
    // keeps every index below in range.
    if (s.size() < 16)
        return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return alpha(s[0]) && alpha(s[1]) && alpha(s[2]) && s[3] == ' ' &&
           (s[4] == ' ' || IsDigit(s[4])) && IsDigit(s[5]) && s[6] == ' ' &&
           IsDigit(s[7]) && IsDigit(s[8]) && s[9] == ':' && IsDigit(s[10]) &&
           IsDigit(s[11]) && s[12] == ':' && IsDigit(s[13]) && IsDigit(s[14]) &&
           s[15] == ' ';
}

}  // namespace

// Each part is taken only when it matches exactly; anything not recognised stays in the text. For
// example "<13>Jan  5 10:00:00 upd[42]: hi\n" gives priority 13, ident "upd", pid 42 and text
// "hi".
SyslogLine ParseSyslogDatagram(std::string_view d)
{
    SyslogLine line;
    std::string_view rest = d;
    // "<PRI>"
    if (rest.size() >= 3 && rest[0] == '<') {
        size_t i = 1;
        int pri = 0;
        // At most four digits are read (i stays below 5), so the priority is at most 9999; "<>" or
        // "<12345>" leaves the whole datagram in rest.
        while (i < rest.size() && i < 5 && IsDigit(rest[i]))
            pri = pri * 10 + (rest[i++] - '0');
        // Without a closing '>' right after the digits, the "<..." prefix stays part of the text
        // and the priority is left unset.
        if (i > 1 && i < rest.size() && rest[i] == '>') {
            line.priority = pri;
            rest.remove_prefix(i + 1);
        }
    }
    if (IsTimestamp(rest)) {
        std::string_view after = rest.substr(16);
        // "TAG[PID]: " or "TAG: "; the tag holds no blank.
        const size_t colon = after.find(": ");
        const size_t blank = after.find(' ');
        // The first blank must be the one right after the colon, so the tag holds no blank; with
        // "a b: c" the blank is at 1 and the colon at 3, and everything after the stamp becomes
        // text.
        if (colon != std::string_view::npos && blank == colon + 1) {
            std::string_view tag = after.substr(0, colon);
            if (!tag.empty() && tag.back() == ']') {
                const size_t open = tag.rfind('[');
                if (open != std::string_view::npos) {
                    int pid = 0;
                    // Empty brackets ("upd[]: x") start digits as false, so the ident keeps its
                    // brackets and no pid is set.
                    bool digits = open + 1 < tag.size() - 1;
                    for (size_t k = open + 1; k + 1 < tag.size(); ++k) {
                        if (!IsDigit(tag[k])) {
                            digits = false;
                            break;
                        }
                        pid = pid * 10 + (tag[k] - '0');
                    }
                    if (digits) {
                        line.pid = pid;
                        tag = tag.substr(0, open);
                    }
                }
            }
            line.ident = std::string(tag);
            rest = after.substr(colon + 2);
        } else {
            rest = after;
        }
    }
    // Trailing newlines and NUL bytes are stripped, however many there are.
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\0'))
        rest.remove_suffix(1);
    line.text = std::string(rest);
    return line;
}

// A signal takes precedence over the exit status; e.g. signal 9 with timed_out gives "killed by
// signal 9 (...) after the time limit", with ", waiting: ..." added only when waiting_in is set.
std::string RunResult::Describe() const
{
    std::string s;
    if (signal != 0) {
        s = "killed by signal " + std::to_string(signal);
        if (const char *name = ::strsignal(signal))
            s += std::string(" (") + name + ")";
    } else {
        s = "exit status " + std::to_string(exit_status);
    }
    if (timed_out)
        s += " after the time limit" + (waiting_in.empty() ? "" : ", waiting: " + waiting_in);
    return s;
}

std::vector<std::string> RunResult::SyslogTexts() const
{
    std::vector<std::string> texts;
    texts.reserve(syslog.size());
    for (const SyslogLine &l : syslog)
        texts.push_back(l.text);
    return texts;
}

// Only each line's text is searched, not its ident or pid.
bool RunResult::SyslogContains(std::string_view needle) const
{
    for (const SyslogLine &l : syslog)
        if (l.text.find(needle) != std::string::npos)
            return true;
    return false;
}

}  // namespace sim
