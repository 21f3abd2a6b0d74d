// The update hooks (-k pre, -k post): built-in tables of actions that the
// system runs around an update, each in a forked child whose exit status is
// its result. A failing pre-update hook of the hard type stops the
// pre-update run with its status; other failures are only logged.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater_hook";

// The installed build: "buildnumber" of the system's VERSION as a base-10
// number, 0 without digits. An unreadable one is logged and counts as 0, so
// every hook runs. A number beyond the device's 32-bit long is held at its
// largest value, as strtol holds it there.
unsigned int InstalledBuild()
{
    char text[16] = {};
    if (VLIBCFileGetKeyValue(UPDT_SYS_VERSION_FILE, "buildnumber", text, sizeof text, 0) < 0)
        UPDT_LOG("Failed to get buildnum from %s", UPDT_SYS_VERSION_FILE);
    const long long build = std::clamp<long long>(std::strtoll(text, nullptr, 10), INT_MIN, INT_MAX);
    return static_cast<unsigned int>(build);
}

}  // namespace

extern "C" int UPDTHookNop(void)
{
    return 0;
}

extern "C" const UPDT_HOOK UPDT_PRE_HOOK_TABLE[] = {
    {0, UPDTHookNop, UPDT_HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

extern "C" const UPDT_HOOK UPDT_POST_HOOK_TABLE[] = {
    {0, nullptr, 0},
};

extern "C" int UPDTHookFork(const UPDT_HOOK_ACTION *pAction)
{
    if (!pAction || !*pAction) {
        UPDT_LOG("bad parameter");
        return -1;
    }
    const pid_t pid = VLIBCProcFork();
    if (pid == 0) {
        // Only the low byte of an exit status arrives: a failure such as 256
        // must not arrive as 0.
        const int rc = (*pAction)();
        _exit(rc != 0 && (rc & 0xFF) == 0 ? 0xFF : rc);  // no exit handlers of the updater in the child
    }
    if (pid < 0) {
        UPDT_LOG("fork failed");
        return -1;
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Without the child's status there is no success to report.
    if (waited < 0) {
        UPDT_LOG("failed to wait for the hook action [%m]");
        return -1;
    }
    // An action that ended by a signal did not succeed: the shell's 128 + N.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return (status >> 8) & 0xFF;
}

extern "C" int UPDTHookExecute(const UPDT_HOOK *pHook, unsigned int build)
{
    if (!pHook) {
        UPDT_LOG("bad parameter");
        return -1;
    }
    if (pHook->version != 0 && pHook->version < build)
        return 0;
    if (pHook->version != 0)
        UPDT_LOG("execute hook action for version: %d", static_cast<int>(pHook->version));
    const int ret = UPDTHookFork(&pHook->action);
    if (ret == 0)
        return 0;
    UPDT_LOG("failed to execute action: %d", static_cast<int>(pHook->version));
    return ret;
}

extern "C" int UPDTRunHookTable(const UPDT_HOOK *pTable, int blPre, unsigned int build)
{
    for (const UPDT_HOOK *hook = pTable; hook && hook->action; ++hook) {
        const int ret = UPDTHookExecute(hook, build);
        if (ret == 0)
            continue;
        if (blPre == 1) {
            if (hook->type == UPDT_HOOK_TYPE_HARD) {
                UPDT_LOG("upgrade flow is interruptted by hard type pre-hook, err=%d", ret);
                return ret;
            }
        } else {
            UPDT_LOG("post-hook of version %d failed, err=%d", static_cast<int>(hook->version), ret);
        }
    }
    return 0;
}

extern "C" int UPDTRunHooks(int blPre)
{
    const unsigned int build = InstalledBuild();
    return UPDTRunHookTable(blPre == 1 ? UPDT_PRE_HOOK_TABLE : UPDT_POST_HOOK_TABLE, blPre, build);
}
