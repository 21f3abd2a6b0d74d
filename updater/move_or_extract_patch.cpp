// The last step of the post-action: the system archive onto the volume,
// moved as it is or decompressed by xz in a child while the progress file
// follows the growing result, its checksum list beside it, then the package
// files next to it.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updater_internal.h"
#include "vlibc_cxx.h"

namespace {

constexpr char kSrc[] = "updater";
constexpr size_t kPathSize = 4096;
// The wait between two progress samples; it ends early when the child does.
constexpr int kSampleMs = 1000;

std::string VolumePath(const char *name)
{
    return std::string(gszVolumePath) + "/" + name;
}

std::string UpdaterPath(const char *name)
{
    return std::string(gszUpdaterDir) + "/" + name;
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// a + b without wrapping: a sum of sizes from the package that overflows
// is as good as infinite (or, below, as bad as none).
int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

// Whether the volume keeps room for the extracted sizes plus the headroom.
bool VolumeHasRoomToExtract(const UPDT_PATCH_VERSION *pVer)
{
    int64_t need = SaturatingAdd(pVer->llExtractSize, pVer->llPackageExtractSize);
    need = SaturatingAdd(need, pVer->llIndexdbExtractSize);
    need = SaturatingAdd(need, pVer->llVarnhdpackImgExtractSize);
    if (need < 1) {
        UPDT_LOG("Bad parameters %lld", static_cast<long long>(need));
        return false;
    }
    struct statfs st {};
    if (statfs(gszVolumePath, &st) != 0) {
        UPDT_LOG("Failed to statfs %s [%m]", gszVolumePath);
        return false;
    }
    const unsigned long long freeKib =
        static_cast<unsigned long long>(st.f_bavail) * static_cast<unsigned long long>(st.f_bsize) / 1024;
    const unsigned long long required = static_cast<unsigned long long>(SaturatingAdd(need, UPDT_EXTRACT_HEADROOM_KB));
    if (freeKib >= required)
        return true;
    UPDT_LOG("Require %llu KB > free space %llu KB", required, freeKib);
    return false;
}

int Fail()
{
    UPDTRemoveUpgradeFiles();
    return -1;
}

bool Move(std::string *archive)
{
    UPDT_LOG("Move hda1.tgz to %s", UPDT_RESULT_TGZ);
    UPDTRemoveVolumeResult(UPDT_RESULT_TAR);
    UPDTRemoveVolumeResult(UPDT_RESULT_TGZ);
    const std::string cmd = "/bin/mv -f " + vlibc::ShellQuoted(UpdaterPath(UPDT_ARCHIVE_NAME)) + " " +
                            vlibc::ShellQuoted(VolumePath(UPDT_RESULT_TGZ));
    if (cmd.size() >= kPathSize || UPDTExecute(cmd.c_str()) < 0) {
        UPDT_LOG("UPDTExecute(%s) fail.", cmd.c_str());
        return false;
    }
    *archive = VolumePath(UPDT_RESULT_TGZ);
    return true;
}

// A descriptor that becomes readable when the child ends, so that the wait
// between samples stops then; none on a kernel without pidfds.
vlibc::UniqueFd ChildEndFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return vlibc::UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return vlibc::UniqueFd();
#endif
}

void WaitForSample(int endFd)
{
    if (endFd >= 0) {
        pollfd p {endFd, POLLIN, 0};
        if (poll(&p, 1, kSampleMs) >= 0 || errno == EINTR)
            return;
    }
    sleep(1);
}

// Waits for the decompression child, writing the progress of the growing
// result once a second; true when the child exited with status 0.
bool FollowDecompression(pid_t pid, const std::string &target, int64_t llExtractKiB)
{
    const vlibc::UniqueFd endFd = ChildEndFd(pid);
    int64_t size = 0;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            if (WIFSIGNALED(status))
                UPDT_LOG("decompression ended by signal %d", WTERMSIG(status));
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (got < 0 && errno != EINTR) {
            // The status can no longer be had: the end of the wait.
            UPDT_LOG("failed to wait for the decompression [%m]");
            if (errno != ECHILD)
                kill(pid, SIGKILL);
            return false;
        }
        struct stat st {};
        if (stat(target.c_str(), &st) == 0)
            size = st.st_size;
        else if (errno != ENOENT)
            UPDT_LOG("failed to stat %s, err=%m", target.c_str());
        UPDTSetProgress(UPDT_STAGE_COPY, UPDTExtractProgress(size, llExtractKiB));
        WaitForSample(endFd.get());
    }
}

bool Decompress(const UPDT_PATCH_VERSION *pVer, std::string *archive)
{
    UPDT_LOG("Decompress hda1.tgz to VarnUpgrade.tar");
    const std::string source = UpdaterPath(UPDT_ARCHIVE_NAME);
    const std::string target = VolumePath(UPDT_RESULT_TAR);
    UPDTRemoveVolumeResult(UPDT_RESULT_TGZ);
    UPDTRemoveVolumeResult(UPDT_RESULT_TAR);
    const std::string cmd = "/usr/bin/xz -cd " + vlibc::ShellQuoted(source) + " > " + vlibc::ShellQuoted(target);
    if (cmd.size() >= kPathSize) {
        UPDT_LOG("UPDTExecute(%s) fail.", cmd.c_str());
        return false;
    }
    const pid_t pid = VLIBCProcFork();
    if (pid < 0) {
        UPDT_LOG("VLIBCProcFork fail[0x%04X %s:%d]", VLIBCErrorGetCode(), vlibc::LastErrorFile(),
                 VLIBCErrorGetLine());
        return false;
    }
    if (pid == 0) {
        if (UPDTExecute(cmd.c_str()) < 0) {
            UPDT_LOG("UPDTExecute(%s) fail.", cmd.c_str());
            _exit(1);
        }
        _exit(0);
    }
    if (!FollowDecompression(pid, target, pVer->llExtractSize))
        return false;
    *archive = target;
    return true;
}

// A package file moved next to the archive, when the package has it.
struct PackageFile {
    const char *source;
    const char *result;
};
constexpr PackageFile kPackageFiles[] = {
    {"packages", UPDT_RESULT_PACKAGES},
    {"indexdb.txz", UPDT_RESULT_INDEXDB},
    {"varnhdpack_img.txz", UPDT_RESULT_HDPACK},
};

void MovePackageFiles()
{
    for (const PackageFile &f : kPackageFiles) {
        const std::string source = UpdaterPath(f.source);
        if (!Exists(source))
            continue;
        UPDTRemoveVolumeResult(f.result);
        const std::string cmd =
            "/bin/mv -f " + vlibc::ShellQuoted(source) + " " + vlibc::ShellQuoted(VolumePath(f.result));
        if (cmd.size() >= kPathSize || UPDTExecute(cmd.c_str()) < 0)
            UPDT_LOG("mv %s to %s/%s fail.", f.source, gszVolumePath, f.result);
    }
}

}  // namespace

extern "C" int UPDTExtractProgress(int64_t llBytes, int64_t llExtractKiB)
{
    if (llBytes <= 0 || llExtractKiB <= 0)
        return 0;
    // Percent of the recorded size, capped: a result that outgrows the
    // record stays at the top of the decompression's range.
    int64_t percent = llBytes / 1024 * 100 / llExtractKiB;
    if (percent > 100)
        percent = 100;
    return static_cast<int>(static_cast<double>(percent) * 0.7);
}

extern "C" int UPDTMoveOrExtractPatch(const UPDT_PATCH_VERSION *pVer, int blExtract)
{
    if (!pVer)
        return Fail();
    if (Exists(UpdaterPath(UPDT_ARCHIVE_NAME))) {
        const bool extract = blExtract == 1 || VolumeHasRoomToExtract(pVer);
        std::string archive;
        if (!(extract ? Decompress(pVer, &archive) : Move(&archive)))
            return Fail();
        if (UPDTWriteArchiveChecksum(archive.c_str()) != 0) {
            UPDT_LOG("Failed to write checksum of %s under %s", archive.c_str(), gszVolumePath);
            return Fail();
        }
    }
    UPDTSetProgress(UPDT_STAGE_COPY, UPDT_EXTRACT_PROGRESS_MAX);
    MovePackageFiles();
    return 0;
}
