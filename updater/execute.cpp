// The shell-command runner of the flash, boot-partition and archive steps.
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "flash_internal.h"
#include "updater_internal.h"

namespace {
constexpr char kSrc[] = "updater";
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

int UPDTRunShell(const std::string &command, size_t nCommandSize)
{
    constexpr int kNotRun = 255;
    if (command.size() >= nCommandSize)
        return kNotRun;
    const int status = std::system(command.c_str());
    if (status == -1)
        return kNotRun;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
