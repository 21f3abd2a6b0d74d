// The boot loader: the package's own script at the start of the flash
// stage, and on USB boot-device models the rewrite of the boot-loader
// partition from RedBoot.msys with a backup on the volume and a copy back.
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "flash_internal.h"
#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";
constexpr char kCmdlineProbe[] = "cat /proc/cmdline | grep " UPDT_UBOOT_SKIP_FLAG;

// Whether the kernel command line carries the flag that switches the
// update off: up to three reads of the probe's output, a pause after each
// one that got nothing.
bool SkipFlagSet()
{
    vlibc::UniquePipe p(popen(kCmdlineProbe, "r"));
    if (!p) {
        UPDT_LOG_PLAIN("Cannot execute %s", kCmdlineProbe);
        return false;
    }
    char line[4096];
    for (int i = 0; i < 3; ++i) {
        if (std::fgets(line, sizeof line, p.get()) == nullptr) {
            sleep(1);
            continue;
        }
        if (line[0] != '\0')
            return true;
    }
    return false;
}

// One line of /proc/mtd: "mtd0: 00040000 00010000 "RedBoot"". The name is
// the rest of the line without its enclosing quotes, so that a name with
// blanks ("RedBoot Config") is read whole.
bool ParseProcMtdLine(const char *line, uint32_t *size, std::string *name)
{
    char dev[32];
    unsigned int sz = 0;
    unsigned int erase = 0;
    int used = 0;
    if (std::sscanf(line, "%31s %8x %8x %n", dev, &sz, &erase, &used) < 3 || used == 0)
        return false;
    std::string rest(line + used);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t'))
        rest.pop_back();
    if (rest.size() < 2)
        return false;
    *name = rest.substr(1, rest.size() - 2);
    *size = sz;
    return true;
}

bool Run(const std::string &cmd)
{
    return UPDTExecute(cmd.c_str()) == 0;
}

std::string Dd(const std::string &from, const std::string &to)
{
    return "/bin/dd if=" + updt::ShellQuoted(from) + " of=" + updt::ShellQuoted(to);
}

// Puts the backup back over a failed write: a NOR partition has to be
// unlocked and erased before it can take the old bytes, and the copy is
// read back like any write.
bool CopyBack(const std::string &backup, const char *dev)
{
    struct stat st {};
    if (stat(backup.c_str(), &st) != 0 || st.st_size <= 0)
        return false;
    if (VARNMTDUnlock(dev) != 0 || VARNMTDErasePartition(dev) != 0)
        return false;
    if (!Run(Dd(backup, dev)))
        return false;
    return UPDTVerifyFile(backup.c_str(), dev, st.st_size, UPDT_VERIFY_BLOCK) == 0;
}

}  // namespace

extern "C" int VARNRedBootUpdCheckAndApply(void)
{
    constexpr char fn[] = "VARNRedBootUpdCheckAndApply";
    if (access(UPDT_UBOOT_SCRIPT, F_OK) != 0) {
        UPDT_LOG_SRC_FN_LINE(fn, "Skip bootloader update, no %s exists", UPDT_UBOOT_SCRIPT);
        return 0;
    }
    const char cmd[] = "/bin/sh " UPDT_UBOOT_SCRIPT;
    // The script's own exit status does not matter; only a shell that
    // cannot be started does.
    if (std::system(cmd) < 0) {
        syslog(LOG_ERR, "%s:%d %s(%d):Execute %s Error", kSrc, __LINE__, fn, __LINE__, cmd);
        return -1;
    }
    return 0;
}

extern "C" int FillupPatchInfoWithSpecifiedMTD(UPDT_PATCH_INFO *pInfo)
{
    constexpr char fn[] = "FillupPatchInfoWithSpecifiedMTD";
    if (pInfo == nullptr || pInfo->part == nullptr) {
        syslog(LOG_ERR, "%s:%d %s(%d):Invalid parameters.", kSrc, __LINE__, fn, __LINE__);
        return -1;
    }
    vlibc::UniqueFile f(std::fopen(UPDT_PROC_MTD, "r"));
    if (!f) {
        UPDT_LOG_SRC_FN_LINE(fn, "fail to open %s", UPDT_PROC_MTD);
        return -1;
    }
    char line[512];
    if (std::fgets(line, sizeof line, f.get()) == nullptr) {  // the header
        UPDT_LOG_SRC_FN_LINE(fn, "%s not found in system MTD devices.", pInfo->part);
        return -1;
    }
    uint64_t start = 0;
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
        uint32_t size = 0;
        std::string name;
        // An unreadable line ends the table: the partitions after it could
        // not be placed.
        if (!ParseProcMtdLine(line, &size, &name))
            break;
        if (std::strncmp(name.c_str(), pInfo->part, 32) == 0) {
            if (start > UINT32_MAX)
                break;
            pInfo->start = static_cast<uint32_t>(start);
            pInfo->size = size;
            pInfo->fneedupdate = 1;
            return 0;
        }
        start += size;
    }
    UPDT_LOG_SRC_FN_LINE(fn, "%s not found in system MTD devices.", pInfo->part);
    return -1;
}

extern "C" int UpdMTDWithSpecifiedPatchInfo(const UPDT_PATCH_INFO *pInfo)
{
    constexpr char fn[] = "UpdMTDWithSpecifiedPatchInfo";
    if (pInfo == nullptr || pInfo->part == nullptr || pInfo->file == nullptr)
        return -1;
    if (pInfo->fneedupdate == 0) {
        UPDT_LOG_SRC_FN_LINE(fn, "skip updating %s.", pInfo->part);
        return -1;
    }
    const char *dev = SzUPDTGetDeviceByName(pInfo->part);
    if (dev == nullptr) {
        UPDT_LOG_FN(fn, "fail to get device path");
        return -1;
    }
    const std::string src = std::string(gszUpdaterDir) + "/" + pInfo->file;
    for (int t = 0; t < UPDT_PATCH_TRIES; ++t) {
        if (VARNMTDUnlock(dev) != 0) {
            UPDT_LOG_NAME(fn, "unlock [%s] fail", dev);
            continue;
        }
        UPDT_LOG_SRC_FN(fn, "Try to Erase MTD Partition(%s), [%zd/%d]...", dev, static_cast<ssize_t>(t),
                        UPDT_PATCH_TRIES);
        if (VARNMTDErasePartition(dev) != 0) {
            UPDT_LOG_NAME(fn, "VARNMTDErasePartition() fail");
            continue;
        }
        UPDT_LOG_SRC_FN(fn, "Try to Write MTD Partition(%s), [%zd/%d]...", dev, static_cast<ssize_t>(t),
                        UPDT_PATCH_TRIES);
        if (UPDTCopyFile(src.c_str(), dev, pInfo->datalen, UPDT_WRITE_BLOCK) != 0)
            continue;
        UPDT_LOG_SRC_FN(fn, "Try to Verify MTD Partition(%s), [%zd/%d]...", dev, static_cast<ssize_t>(t),
                        UPDT_PATCH_TRIES);
        if (UPDTVerifyFile(src.c_str(), dev, pInfo->datalen, UPDT_VERIFY_BLOCK) != 0)
            continue;
        UPDT_LOG_NAME(fn, "Finish updating [%s]", pInfo->part);
        return 0;
    }
    UPDT_LOG_SRC_FN(fn, "Try to Update [%s] %zd counts failed ...", dev, static_cast<ssize_t>(UPDT_PATCH_TRIES));
    return -1;
}

extern "C" int UpdateUBootWithVarnbootPresent(void)
{
    constexpr char fn[] = "UpdateUBootWithVarnbootPresent";
    if (SkipFlagSet()) {
        UPDT_LOG("%s Flag found, skipping uboot update\n", UPDT_UBOOT_SKIP_FLAG);
        return 0;
    }

    UPDT_PATCH_INFO entry = UPDT_UBOOT_PATCH_TEMPLATE;
    const std::string image = std::string(gszUpdaterDir) + "/" + entry.file;
    struct stat st {};
    if (stat(image.c_str(), &st) != 0) {
        UPDT_LOG_SRC_FN_LINE(fn, "file [%s] not included in the patch package, skipping uboot update", entry.file);
        return 0;
    }
    entry.datalen = static_cast<uint32_t>(st.st_size);
    if (UPDTIsImageChanged(image.c_str(), &entry.datalen) <= 0) {
        UPDT_LOG_PLAIN("Skipping %s due to the checksum matches", entry.file);
        return 0;
    }
    if (FillupPatchInfoWithSpecifiedMTD(&entry) != 0) {
        UPDT_LOG_FN(fn, "Filling up the Patch info failed, skipping uBoot update.");
        return 0;
    }

    const char *dev = SzUPDTGetDeviceByName(entry.part);
    const std::string backup = std::string(gszVolumePath) + "/" + UPDT_BOOT_BACKUP_DIR + "/" + entry.file;
    std::optional<vlibc::TempFileGuard> cleanup;
    if (!gblGroupUpdate) {
        cleanup.emplace(backup.c_str());
        if (dev == nullptr || !Run(Dd(dev, backup))) {
            UPDT_LOG_FN(fn, "Backup Target MTD failed.");
            UPDT_LOG("failed to Update Uboot in MTD");
            return UPDT_ERR_BOOT_DEVICE;
        }
    }

    if (UpdMTDWithSpecifiedPatchInfo(&entry) == 0)
        return 0;
    UPDT_LOG_FN(fn, "fail to patch new binaries, rolling back!!");
    // Without a backup (group update) the boot loader stays half written:
    // that must not pass as a good update.
    if (gblGroupUpdate) {
        UPDT_LOG("failed to Update Uboot in MTD");
        return UPDT_ERR_BOOT_DEVICE;
    }
    if (!CopyBack(backup, dev)) {
        UPDT_LOG_FN(fn, "fail to roll back uboot");
        UPDT_LOG("failed to Update Uboot in MTD");
        return UPDT_ERR_BOOT_DEVICE;
    }
    return 0;
}
