// The boot-file patch: the table steps that work on a boot partition mounted
// at /tmp/bootmnt (initialise, back up into <volume>/varnb@ckup, install with
// the package's checksum lines, verify, restore).
//
// What this process backed up is remembered by name: varnb@ckup keeps the
// copies of earlier runs too, and a copy that this run did not make
// describes some older state of the partition, so a restore never takes it.
// The partition's checksum list is backed up and restored with the files,
// so that the old files never stand beside the new list.
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "flash_internal.h"
#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";
constexpr size_t kCommandSize = 4096;

// What this process's backup found of each name (template texts and the
// checksum list): the old file copied into varnb@ckup, or no old file on the
// partition. A name without a record was never backed up by this process.
enum class Old { Unknown, Copied, Absent };
struct BackupRecord {
    const char *name;
    Old old;
};
BackupRecord gBackups[UPDT_PATCH_INFO_MAX + 1] = {};

Old BackedUp(const char *name)
{
    for (const BackupRecord &r : gBackups)
        if (r.name != nullptr && std::strcmp(r.name, name) == 0)
            return r.old;
    return Old::Unknown;
}

void RecordBackup(const char *name, Old old)
{
    for (BackupRecord &r : gBackups)
        if (r.name != nullptr && std::strcmp(r.name, name) == 0)
            r = {};
    for (BackupRecord &r : gBackups) {
        if (r.name == nullptr) {
            r = {name, old};
            return;
        }
    }
}

// The names this process's install has written or removed, or tried to: a
// restore without a backup of this run leaves the others alone, as they
// still hold the bytes they had before the run.
const char *gWritten[UPDT_PATCH_INFO_MAX] = {};

void RecordWrite(const char *name)
{
    for (const char *&w : gWritten) {
        if (w != nullptr && std::strcmp(w, name) == 0)
            return;
        if (w == nullptr) {
            w = name;
            return;
        }
    }
}

bool Written(const char *name)
{
    for (const char *w : gWritten)
        if (w != nullptr && std::strcmp(w, name) == 0)
            return true;
    return false;
}

// Runs a command line through the shell: true when it exited with 0. A
// line too long for the system's buffer is not run: cut, it would name
// something else.
bool Shell(const std::string &cmd)
{
    return UPDTRunShell(cmd, kCommandSize) == 0;
}

std::string BootPath(const char *name)
{
    return std::string(UPDT_BOOT_MOUNT_DIR) + "/" + name;
}

std::string BackupDir()
{
    return std::string(gszVolumePath) + "/" + UPDT_BOOT_BACKUP_DIR;
}

// Copies one file of the partition into varnb@ckup with `cmd`: Copied, or
// Absent when the partition does not hold the file (nothing to back up; an
// old copy in varnb@ckup is not this run's). A file that is there but
// could not be copied (full volume, I/O error) gives Unknown: a restore
// would remove it, so nothing may be installed over it.
Old BackUp(const char *name, const std::string &cmd)
{
    if (Shell(cmd))
        return Old::Copied;
    struct stat st {};
    if (lstat(BootPath(name).c_str(), &st) != 0 && errno == ENOENT)
        return Old::Absent;
    return Old::Unknown;
}

// The file's allocated size, as a count of 512-byte blocks.
uint32_t AllocatedBytes(const struct stat &st)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(st.st_blocks) * 512);
}

bool IsRemoval(const UPDT_PATCH_INFO &e)
{
    return (std::strcmp(e.file, "hda1.tgz") == 0 && !gblSupportEmmcBoot) || std::strcmp(e.file, "updater") == 0 ||
           std::strcmp(e.file, UPDT_PATCH_VERSION_NAME) == 0;
}

// The temporary list, made afresh by this process (a name planted in /tmp
// is not followed); the grep commands then append to it.
bool CreateTemporaryList()
{
    unlink(UPDT_CKSUM_LIST_TMP);
    const int fd = open(UPDT_CKSUM_LIST_TMP, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

std::vector<std::string> ReadLines(const char *path)
{
    std::vector<std::string> lines;
    vlibc::UniqueFile f(std::fopen(path, "r"));
    if (!f)
        return lines;
    std::string line;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f.get())) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty())
        lines.push_back(line + "\n");
    return lines;
}

// Whether an entry's name, taken as grep -i takes it (a basic regular
// expression, any case, anywhere in the line), selects the line.
bool Selects(const char *pattern, const std::string &line)
{
    regex_t re;
    if (regcomp(&re, pattern, REG_ICASE | REG_NOSUB) != 0)
        return false;
    std::string text = line;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    const bool hit = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

// A small update keeps the boot partition's list for the files it did not
// touch and takes the package's lines (already in the temporary list) for
// the files it replaced: the list must not vouch for bytes the partition no
// longer holds, and a file without a line in the package stays unlisted.
// The merged list goes into the temporary list. False when it cannot be
// written, or when there is nothing to write (no list before and no line
// now): the partition's list then stays as it is.
bool MergeSmallUpdateList(const std::vector<const char *> &touched)
{
    std::vector<std::string> merged;
    for (const std::string &line : ReadLines(BootPath(UPDT_CKSUM_LIST_NAME).c_str())) {
        // A totals line would no longer add up; an empty line ends nothing.
        if (line.empty() || line[0] == '#' || line[0] == '\n')
            continue;
        bool replaced = false;
        for (const char *name : touched)
            replaced = replaced || Selects(name, line);
        if (!replaced)
            merged.push_back(line);
    }
    const bool had_list = access(BootPath(UPDT_CKSUM_LIST_NAME).c_str(), F_OK) == 0;
    for (const std::string &line : ReadLines(UPDT_CKSUM_LIST_TMP))
        merged.push_back(line);
    if (merged.empty() && !had_list)
        return false;
    std::string text;
    for (const std::string &line : merged)
        text += line;
    if (!CreateTemporaryList())
        return false;
    const int fd = open(UPDT_CKSUM_LIST_TMP, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = VLIBCProcWrite(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

}  // namespace

extern "C" int VARNBootInitPatch(UPDT_PATCH_INFO *pInfo, int nCount)
{
    if (pInfo == nullptr)
        return -1;
    for (int i = 0; i < nCount; ++i) {
        UPDT_PATCH_INFO &e = pInfo[i];
        struct stat st {};
        if (lstat(e.file, &st) != 0) {
            e.fneedupdate = 0;
            if (e.required == 1) {
                UPDT_LOG("Lake of %s for upgrade", e.file);
                return -1;
            }
            const std::string onBoot = BootPath(e.file);
            if (stat(onBoot.c_str(), &st) == 0) {
                e.datalen = AllocatedBytes(st);
            } else if (errno == ENOENT) {
                e.datalen = 0;
            } else {
                UPDT_LOG("Failed to stat file %s", onBoot.c_str());
                return -1;
            }
            continue;
        }
        if (stat(e.file, &st) != 0) {
            UPDT_LOG_FN("VARNBootInitPatch", "failed to stat file %s", e.file);
            return -1;
        }
        e.fneedupdate = 1;
        e.datalen = AllocatedBytes(st);
    }
    return 0;
}

extern "C" int VARNBootBackupOldPatch(UPDT_PATCH_INFO *pInfo, int nCount)
{
    if (pInfo == nullptr)
        return -1;
    const std::string dir = BackupDir();
    if (!Shell("/bin/mkdir -p " + updt::ShellQuoted(dir))) {
        UPDT_LOG("fail to create %s.", UPDT_BOOT_BACKUP_DIR);
        return -1;
    }
    bool any = false;
    for (int i = 0; i < nCount; ++i) {
        const UPDT_PATCH_INFO &e = pInfo[i];
        if (e.fneedupdate != 1)
            continue;
        any = true;
        const std::string cmd = "cp -f " + updt::ShellQuoted(BootPath(e.part)) + " " + updt::ShellQuoted(dir);
        const Old old = BackUp(e.part, cmd);
        // A required file must be there; any file that is there must be
        // saved.
        if (old == Old::Unknown || (old == Old::Absent && e.required == 1)) {
            UPDT_LOG("fail to backup images. %s", cmd.c_str());
            return -1;
        }
        RecordBackup(e.part, old);
    }
    // The install replaces the partition's checksum list too: a restore of
    // the old files needs the old list beside them.
    if (any) {
        const std::string cmd =
            "cp -f " + updt::ShellQuoted(BootPath(UPDT_CKSUM_LIST_NAME)) + " " + updt::ShellQuoted(dir);
        const Old old = BackUp(UPDT_CKSUM_LIST_NAME, cmd);
        if (old == Old::Unknown) {
            UPDT_LOG("fail to backup images. %s", cmd.c_str());
            return -1;
        }
        RecordBackup(UPDT_CKSUM_LIST_NAME, old);
    }
    return 0;
}

extern "C" int VARNBootDoPatch(UPDT_PATCH_INFO *pInfo, int nCount, int blSmallUpdate)
{
    if (pInfo == nullptr)
        return -1;
    {
        UPDT_SYSTEM_INFO sys {};
        UPDT_PATCH_VERSION patch {};
        int err = 0;
        if (UPDTGetSystemVersionInfo("/", &sys, &err) != 0) {
            UPDT_LOG("Failed to get sys (/) info");
            return err;
        }
        if (UPDTGetPatchVersionInfo(gszUpdaterDir, &patch, &err) != 0) {
            UPDT_LOG("Failed to get patch (%s) info", gszUpdaterDir);
            return err;
        }
    }
    Shell("/bin/rm -f " UPDT_CKSUM_LIST_TMP);
    bool listStarted = false;
    std::vector<const char *> touched;
    for (int i = 0; i < nCount; ++i) {
        const UPDT_PATCH_INFO &e = pInfo[i];
        if (e.fneedupdate != 1 || std::strcmp(e.part, UPDT_CKSUM_LIST_NAME) == 0)
            continue;
        const bool removal = IsRemoval(e);
        if (!removal) {
            if (!listStarted)
                listStarted = CreateTemporaryList();
            const std::string cmd =
                "/bin/grep -i " + updt::ShellQuoted(e.part) + " " UPDT_CKSUM_LIST_NAME " >> " UPDT_CKSUM_LIST_TMP;
            const bool got = listStarted && Shell(cmd);
            if (!got && !blSmallUpdate) {
                UPDT_LOG("Fail to get checksum. [%s]", cmd.c_str());
                return -1;
            }
            if (got)
                UPDT_LOG("checksum generated by [%s]", cmd.c_str());
        }
        std::string cmd;
        if (removal) {
            cmd = "/bin/rm -f " + updt::ShellQuoted(BootPath(e.file));
            UPDT_LOG("file [%s/%s] is being removed", UPDT_BOOT_MOUNT_DIR, e.file);
        } else {
            cmd = "/bin/cp -f " + updt::ShellQuoted(e.file) + " " UPDT_BOOT_MOUNT_DIR;
            UPDT_LOG("file [%s] is being copied to [%s]", e.file, UPDT_BOOT_MOUNT_DIR);
        }
        RecordWrite(e.part);
        if (!Shell(cmd)) {
            UPDT_LOG("fail to install patch.");
            return -1;
        }
        touched.push_back(e.part);
        UPDT_LOG("file [%s/%s] process done.", UPDT_BOOT_MOUNT_DIR, e.file);
    }

    const std::string cmd = "/bin/cp -f " UPDT_CKSUM_LIST_TMP " " + BootPath(UPDT_CKSUM_LIST_NAME);
    if (!blSmallUpdate || (!touched.empty() && MergeSmallUpdateList(touched))) {
        const int ret = UPDTExecute(cmd.c_str());
        if (ret < 0) {
            UPDT_LOG("Cmd [%s] fail, ret = %d [%m]", cmd.c_str(), ret);
            return -1;
        }
        UPDT_LOG("checksum file updated by [%s]", cmd.c_str());
    }

    const int status = std::system("/bin/sync");
    if (status != 0) {
        UPDT_LOG("Cmd [%s] fail, ret = %d", "/bin/sync", status);
        return -1;
    }
    return 0;
}

extern "C" int VARNBootVerifyPatch(const char *szDir)
{
    if (VLIBCCksumVerifyDir(szDir) == 0)
        return 0;
    UPDT_LOG_FN("VARNBootVerifyPatch", "fail to copy checksum file.");
    return -1;
}

namespace {

// Puts one old file back, or removes the new one when there was no old
// file; 0 or non-zero as the copy or the removal went.
int RestoreOne(const char *name, bool copy_back)
{
    const std::string backup = BackupDir() + "/" + name;
    const std::string target = BootPath(name);
    int result = 0;
    if (copy_back && access(backup.c_str(), F_OK) == 0) {
        const std::string cmd = "/bin/cp -f " + updt::ShellQuoted(backup) + " " + updt::ShellQuoted(target);
        result = cmd.size() < kCommandSize ? std::system(cmd.c_str()) : -1;
        UPDT_LOG("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), result);
    } else {
        result = unlink(target.c_str()) == 0 ? 0 : -1;
        UPDT_LOG("Removing file [%s], result[%d]", target.c_str(), result);
    }
    if (result != 0)
        UPDT_LOG("Restore [%s] fail, remove it from varnboot", name);
    return result;
}

}  // namespace

extern "C" int VARNBootRestorePatch(UPDT_PATCH_INFO *pInfo, int nCount)
{
    if (pInfo == nullptr)
        return -1;
    int ret = 0;
    for (int i = 0; i < nCount; ++i) {
        const UPDT_PATCH_INFO &e = pInfo[i];
        const Old old = BackedUp(e.part);
        // Without a backup (a group update makes none), a file the install
        // did not reach is still the old one: removing it would lose it.
        if (e.fneedupdate != 1 || (old == Old::Unknown && !Written(e.part))) {
            UPDT_LOG("Skip restoring [%s]", e.part);
            continue;
        }
        UPDT_LOG("Restoring [%s]", e.part);
        // Only a copy this process made describes the partition before it.
        if (RestoreOne(e.part, old == Old::Copied) != 0)
            ret = -1;
    }
    // The list that goes with the old files, when this process saw it.
    const Old list = BackedUp(UPDT_CKSUM_LIST_NAME);
    if (list == Old::Copied || (list == Old::Absent && access(BootPath(UPDT_CKSUM_LIST_NAME).c_str(), F_OK) == 0)) {
        UPDT_LOG("Restoring [%s]", UPDT_CKSUM_LIST_NAME);
        if (RestoreOne(UPDT_CKSUM_LIST_NAME, list == Old::Copied) != 0)
            ret = -1;
    }
    return ret;
}
