// The shell-command runner of the flash, boot-partition and archive steps,
// and the quoting of the names those steps put into command lines.
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "flash_internal.h"
#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
}

namespace updt {

std::string ShellQuoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '$' || c == '`' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace updt

extern "C" int UPDTShellQuote(const char *szText, char *szOut, int cbOut)
{
    const std::string q = updt::ShellQuoted(szText ? szText : "");
    if (szOut != nullptr && cbOut > 0)
        std::snprintf(szOut, static_cast<size_t>(cbOut), "%s", q.c_str());
    return static_cast<int>(q.size());
}

extern "C" int UPDTExecute(const char *szCmd)
{
    if (szCmd == nullptr)
        return -1;
    const int status = std::system(szCmd);
    if (status == -1) {
        UPDT_LOG_SRC_FN_LINE("UPDTExecute", "failed to execute cmd=[%s], ret = %d", szCmd, -1);
        return -1;
    }
    // Only a normal exit with status 0 is success; a command ended by a
    // signal reports the shell's number for it (128 + signal).
    int ret = 0;
    if (WIFEXITED(status))
        ret = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        ret = 128 + WTERMSIG(status);
    else
        ret = status;
    if (ret != 0) {
        UPDT_LOG_SRC_FN_LINE("UPDTExecute", "failed to execute cmd=[%s], ret = %d", szCmd, ret);
        return -1;
    }
    return 0;
}
