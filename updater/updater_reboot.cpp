// The reboot guard: the updater in the place of the system's reboot, which
// powers the device off with the board controller set to switch it on again
// a minute or two later, and the way back to the system's own commands.
//
// The system's reboot is moved to /sbin/reboot.bak and is never moved over
// or lost: a second replace leaves it alone (and says it is done only when
// the guard really stands at /sbin/reboot), and a replace that fails part
// of the way puts back what it had changed.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "updater_internal.h"
#include "vlibc_cxx.h"

namespace {

constexpr char kSrc[] = "updater_reboot";

constexpr char kReboot[] = "/sbin/reboot";
constexpr char kRebootBackup[] = "/sbin/reboot.bak";
constexpr char kPoweroff[] = "/sbin/poweroff";
constexpr char kHalt[] = "/sbin/halt";
constexpr char kKelmdPidFile[] = "/var/run/kelmd.pid";
// poweroff and halt wait here while a replace is under way, so that a
// failed replace can put them back as they were.
constexpr char kKeptSuffix[] = ".keep";

// The guard that a replace puts in the place of reboot: the program file
// of the working directory.
constexpr char kUpdaterFile[] = "updater";

constexpr int kKelmdWaits = 5;

bool Exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

enum class Sameness { Same, Different, Unreadable };

// Whether the file holds the same bytes as the reference (symbolic links
// followed). A missing file differs; without the reference nothing can be
// told.
Sameness SameContent(const char *file, const char *reference)
{
    vlibc::UniqueFd fa(open(file, O_RDONLY | O_CLOEXEC));
    if (!fa)
        return errno == ENOENT ? Sameness::Different : Sameness::Unreadable;
    vlibc::UniqueFd fb(open(reference, O_RDONLY | O_CLOEXEC));
    if (!fb)
        return Sameness::Unreadable;
    struct stat sa, sb;
    if (fstat(fa.get(), &sa) != 0 || fstat(fb.get(), &sb) != 0)
        return Sameness::Unreadable;
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
        return Sameness::Different;
    char bufA[16384], bufB[16384];
    for (;;) {
        const ssize_t n = read(fa.get(), bufA, sizeof bufA);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Sameness::Unreadable;
        if (n == 0)
            return Sameness::Same;
        ssize_t got = 0;
        while (got < n) {
            const ssize_t m = read(fb.get(), bufB + got, static_cast<size_t>(n - got));
            if (m < 0 && errno == EINTR)
                continue;
            if (m < 0)
                return Sameness::Unreadable;
            if (m == 0)
                return Sameness::Different;  // shrank meanwhile
            got += m;
        }
        if (std::memcmp(bufA, bufB, static_cast<size_t>(n)) != 0)
            return Sameness::Different;
    }
}

// Runs a command line through the shell: 0, or its non-zero exit status (a
// command ended by a signal counts as 128 + the signal, one that could not
// be run as -1), never a success that did not happen.
int ShellStatus(const char *szCmd)
{
    const int status = std::system(szCmd);
    if (status == -1)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

int CopyCommand(const char *fmt, const char *a, const char *b)
{
    char szCmd[4096];
    if (!vlibc::FormatInto(szCmd, fmt, a, b))
        return -1;
    return ShellStatus(szCmd);
}

std::string Kept(const char *path)
{
    return std::string(path) + kKeptSuffix;
}

// What one replace changed, so that a failure can put it back.
struct ReplaceSteps {
    bool blRebootMoved = false;    // /sbin/reboot went to the backup in this call
    bool blSetAside[2] = {};       // poweroff, halt moved to their ".keep" names
    bool blCopied[2] = {};         // the new poweroff, halt made (or tried)
    bool blRebootCopied = false;   // the new reboot made (or tried)
};

constexpr const char *kPowerCommands[2] = {kPoweroff, kHalt};

// Puts back what a failed replace changed; the system's reboot above all.
void UndoReplace(const ReplaceSteps &steps)
{
    bool blComplete = true;
    for (int i = 0; i < 2; ++i) {
        const char *path = kPowerCommands[i];
        if (steps.blCopied[i] && unlink(path) != 0 && errno != ENOENT)
            blComplete = false;
        if (steps.blSetAside[i] && rename(Kept(path).c_str(), path) != 0)
            blComplete = false;
    }
    if (steps.blRebootMoved) {
        if (steps.blRebootCopied && unlink(kReboot) != 0 && errno != ENOENT)
            blComplete = false;
        if (rename(kRebootBackup, kReboot) != 0)
            blComplete = false;
    }
    if (blComplete && !steps.blRebootMoved)
        UPDT_LOG("the replace failed; poweroff and halt are back as they were.");
    else if (blComplete)
        UPDT_LOG("the replace failed; the system's reboot, poweroff and halt are back in place.");
    else
        UPDT_LOG("the replace failed and could not be undone completely; the system's reboot is kept as %s.",
                 Exists(kReboot) ? kReboot : kRebootBackup);
}

}  // namespace

extern "C" int UPDTSetNextPowerOn(void)
{
    const int pid = VLIBCFileGetPid(kKelmdPidFile);
    if (pid > 0) {
        bool blAlive = true;
        for (int left = kKelmdWaits; left > 0; --left) {
            if (!VLIBCProcAlive(pid)) {
                blAlive = false;
                break;
            }
            UPDT_LOG("Waiting for kelmd terminatation --- %d", left);
            sleep(1);
        }
        if (blAlive) {
            UPDT_LOG("Send SIGKILL to Kelmd");
            kill(pid, SIGKILL);
            sleep(3);
        }
    }

    uint8_t seconds = 0, minutes = 0, hours = 0, lead = 0;
    if (access(UPDT_INITRD_PATH, F_OK) != 0) {
        // The installer environment goes by the controller's own clock.
        vlibc::UniqueFd fd(VARNBiosOpen());
        if (!fd) {
            UPDT_LOG("Failed to get device.");
            return -1;
        }
        uint8_t clock[VARN_BIOS_TIME_SIZE] = {};
        if (ioctl(fd.get(), VARN_BIOS_IOC_TIME_GET, clock) < 0) {
            UPDT_LOG("Failed to get current time.");
            return -1;
        }
        seconds = clock[0];
        minutes = clock[1];
        hours = clock[2];
        lead = 1;
    } else {
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        seconds = static_cast<uint8_t>(local.tm_sec);
        minutes = static_cast<uint8_t>(local.tm_min);
        hours = static_cast<uint8_t>(local.tm_hour);
        lead = 2;
    }

    uint8_t minute = static_cast<uint8_t>(minutes + lead);
    if (seconds > 29)
        ++minute;
    uint8_t hour = hours;
    if (minute > 59) {
        ++hour;
        minute = static_cast<uint8_t>(minute - 60);
    }
    if (hour > 23)
        hour = static_cast<uint8_t>(hour - 24);

    VARN_AUTO_POWER_ON schedule;
    std::memset(&schedule, 0, sizeof schedule);
    schedule.nCount = 1;
    schedule.blEnabled = 1;
    schedule.rgTime[0] = {minute, hour, 127};
    if (VARNExternalAutoPowerOnHwSet(&schedule) < 0) {
        UPDT_LOG("Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}

extern "C" int UPDTReplaceRebootBinaries(void)
{
    const bool blNormalSystem = access(UPDT_INITRD_PATH, F_OK) == 0;
    ReplaceSteps steps;
    // Which of poweroff and halt still have to become copies of the
    // system's reboot.
    bool blRedo[2] = {blNormalSystem, blNormalSystem};
    bool blGuardInPlace = false;
    if (Exists(kRebootBackup)) {
        // The system's reboot is kept already; moving anything over the
        // backup would lose it.
        if (Exists(kReboot)) {
            // Only the guard itself may stand beside the backup: anything
            // else (a reboot put there since, say by a system update) is
            // neither moved nor reported as replaced.
            const Sameness guard = SameContent(kReboot, kUpdaterFile);
            if (guard != Sameness::Same) {
                if (guard == Sameness::Different)
                    UPDT_LOG("%s is not the updater while %s exists; nothing is replaced, both are kept as they are.",
                             kReboot, kRebootBackup);
                else
                    UPDT_LOG("cannot tell whether %s is the updater (%m); nothing is replaced, %s is kept as it is.",
                             kReboot, kRebootBackup);
                return -1;
            }
            for (int i = 0; i < 2; ++i)
                blRedo[i] = blRedo[i] && SameContent(kPowerCommands[i], kRebootBackup) != Sameness::Same;
            if (!blRedo[0] && !blRedo[1]) {
                UPDT_LOG("reboot binary is replaced already; %s is kept as it is.", kRebootBackup);
                return 0;
            }
            UPDT_LOG("reboot binary is replaced already, poweroff or halt is not; completing the replace, %s is kept "
                     "as it is.",
                     kRebootBackup);
            // The guard stays; only poweroff and halt are made again.
            blGuardInPlace = true;
        } else {
            UPDT_LOG("reboot binary is missing; completing the replace, %s is kept as it is.", kRebootBackup);
            // Should this fail too, the system's reboot goes back in place.
            steps.blRebootMoved = true;
        }
    } else {
        if (rename(kReboot, kRebootBackup) != 0) {
            UPDT_LOG("failed to backup reboot binary.");
            return -1;
        }
        steps.blRebootMoved = true;
    }

    if (blRedo[0] || blRedo[1]) {
        static constexpr const char *kRemoveFailed[2] = {"failed to remove original poweroff.",
                                                          "failed to remove original halt."};
        static constexpr const char *kCreateFailed[2] = {"failed to create new poweroff.",
                                                          "failed to create new halt."};
        for (int i = 0; i < 2; ++i) {
            if (!blRedo[i])
                continue;
            if (rename(kPowerCommands[i], Kept(kPowerCommands[i]).c_str()) != 0) {
                // Completing a replace, a command that is gone only has
                // to be made.
                if (blGuardInPlace && errno == ENOENT)
                    continue;
                UPDT_LOG("%s", kRemoveFailed[i]);
                UndoReplace(steps);
                return -1;
            }
            steps.blSetAside[i] = true;
        }
        for (int i = 0; i < 2; ++i) {
            if (!blRedo[i])
                continue;
            steps.blCopied[i] = true;
            const int status = CopyCommand("/bin/cp -af %s.bak %s", kReboot, kPowerCommands[i]);
            if (status != 0) {
                UPDT_LOG("%s", kCreateFailed[i]);
                UndoReplace(steps);
                return status;
            }
        }
    }

    if (!blGuardInPlace) {
        char szCmd[4096];
        steps.blRebootCopied = true;
        const int status =
            vlibc::FormatInto(szCmd, "/bin/cp -af %s %s", kUpdaterFile, kReboot) ? ShellStatus(szCmd) : -1;
        if (status != 0) {
            UPDT_LOG("failed to create new reboot.");
            UndoReplace(steps);
            return status;
        }
    }
    for (int i = 0; i < 2; ++i)
        if (steps.blSetAside[i] && unlink(Kept(kPowerCommands[i]).c_str()) != 0)
            UPDT_LOG("failed to remove %s.", Kept(kPowerCommands[i]).c_str());
    return 0;
}

extern "C" int UPDTRestoreRebootBinaries(void)
{
    if (!Exists(kRebootBackup)) {
        UPDT_LOG("backup file does not exist.");
        return -1;
    }
    // One rename puts the system's reboot back over the guard: there is no
    // moment without a reboot.
    if (rename(kRebootBackup, kReboot) != 0) {
        UPDT_LOG("failed to restore reboot binary.");
        return -1;
    }
    if (access(UPDT_INITRD_PATH, F_OK) != 0)
        return 0;

    // A command that is gone already needs no removing.
    if (unlink(kPoweroff) != 0 && errno != ENOENT) {
        UPDT_LOG("failed to remove replaced poweroff.");
        return -1;
    }
    if (unlink(kHalt) != 0 && errno != ENOENT) {
        UPDT_LOG("failed to remove replaced halt.");
        return -1;
    }
    int status = CopyCommand("/bin/ln -s %s %s", kReboot, kPoweroff);
    if (status != 0) {
        UPDT_LOG("failed to restore poweroff.");
        return status;
    }
    status = CopyCommand("/bin/ln -s %s %s", kReboot, kHalt);
    if (status != 0) {
        UPDT_LOG("failed to restore halt.");
        return status;
    }
    return 0;
}

extern "C" int UPDTRebootMain(const char *szArgv0)
{
    if (szArgv0 == nullptr) {
        UPDT_LOG("Invalid parameter.");
        return -1;
    }
    const char *slash = std::strrchr(szArgv0, '/');
    const char *name = slash ? slash + 1 : szArgv0;
    if (std::strcmp(name, "reboot") != 0)
        return 1;
    // Powering off without a power-on set would leave the device off for
    // good, so nothing happens then; the caller is told so.
    if (UPDTSetNextPowerOn() != 0) {
        UPDT_LOG("the device is neither powered off nor rebooted.");
        return -1;
    }
    if (ShellStatus(kPoweroff) != 0) {
        UPDT_LOG("failed to power off.");
        return -1;
    }
    return 0;
}
