// The program's entry: start-up, the command line, the installer-environment
// test and the choice of mode.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updater_internal.h"

int gblNetworkInstall = 0;
int gblSupportEmmcBoot = 0;
int gblGroupUpdate = 0;
char gszLanguage[8] = "enu";
char gszArgv0[1024] = "";
char gszVolumePath[32] = "/volume1";

namespace {

constexpr char kSrc[] = "updater";

constexpr const char *kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VarnUpgrade.tar, default to mv hda1.tgz to VarnUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
};

constexpr char kBanner[] = "KXO system updater";

// Every option argument is copied whole and cut to its buffer. A cut
// argument names another place or language than the one asked for, so it
// is logged; false when it was cut.
template <size_t N>
bool CopyArg(char (&dst)[N], const char *src, char option = 0)
{
    const int n = std::snprintf(dst, N, "%s", src ? src : "");
    if (n >= 0 && static_cast<size_t>(n) < N)
        return true;
    UPDT_LOG("updater: argument of -%c is longer than %zu characters, cut to [%s]", option, N - 1, dst);
    return false;
}

// The two checks answer for the place asked for or not at all: a cut path
// would check another directory and answer for it.
int OnDiskCheck(const UPDT_RUN_OPTIONS &opt)
{
    if (opt.blVolumePathCut) {
        UPDT_LOG("fail to check the package at %s: the -d path does not fit", gszVolumePath);
        return UPDT_ERR_PATCH_VERSION;  // the package asked for cannot be read
    }
    return UPDTOnDiskVersionCheck();
}

int RecoverCheck(const UPDT_RUN_OPTIONS &opt)
{
    if (opt.blRootMountPointCut) {
        UPDT_LOG("fail to verify recover patch under %s: the -a path does not fit", opt.szRootMountPoint);
        return -1;
    }
    return UPDTRecoverPatchCheck(opt.szRootMountPoint);
}

void PrintUsage()
{
    std::printf("%s\n", kBanner);
    for (const char *line : kUsage)
        std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

extern "C" int UPDTParseCommandLine(int argc, char **argv, UPDT_RUN_OPTIONS *pOpt)
{
    std::memset(pOpt, 0, sizeof *pOpt);
    gblGroupUpdate = 0;
    gszArgv0[0] = '\0';
    CopyArg(gszLanguage, "enu");
    CopyArg(gszVolumePath, "/volume1");

    // Start getopt afresh: the tests parse more than one command line per
    // process.
    optind = 0;
    int ch;
    while ((ch = getopt(argc, argv, UPDT_OPTSTRING)) != -1) {
        switch (ch) {
        case 'h':
            PrintUsage();
            return UPDT_CMDLINE_HELP;
        case 'g':
            gblGroupUpdate = 1;
            if (gblSupportEmmcBoot) {
                CopyArg(gszVolumePath, "/tmp");
                pOpt->blVolumePathCut = 0;
            }
            break;
        case 'x':
            pOpt->blExtract = 1;
            break;
        case 's':
            pOpt->blEndStageS = 1;
            break;
        case 'p':
            pOpt->blPreCheck = 1;
            CopyArg(gszArgv0, argv[0], 'p');
            break;
        case 'v':
            pOpt->blVolumePathCut = !CopyArg(gszVolumePath, optarg, 'v');
            break;
        case 'r':
            pOpt->blSmallUpdate = 1;
            pOpt->blVolumePathCut = !CopyArg(gszVolumePath, optarg, 'r');
            break;
        case 'd':
            pOpt->blOnDiskCheck = 1;
            pOpt->blVolumePathCut = !CopyArg(gszVolumePath, optarg, 'd');
            break;
        case 'a':
            pOpt->blRecoverCheck = 1;
            pOpt->blRootMountPointCut = !CopyArg(pOpt->szRootMountPoint, optarg, 'a');
            break;
        case 'k':
            if (std::strcmp(optarg, "pre") == 0) {
                pOpt->blHookPre = 1;
            } else if (std::strcmp(optarg, "post") == 0) {
                pOpt->blHookPost = 1;
            } else {
                UPDT_LOG("updater: invalid option for -k [pre/post]");
                return UPDT_CMDLINE_BAD;
            }
            break;
        case 'l':
            if (optarg[0] != '\0')
                CopyArg(gszLanguage, optarg, 'l');
            break;
        default:
            // '?' for an unknown option or a missing argument; 'f' and 'b'
            // are taken with their argument and then refused.
            UPDT_LOG("updater: invalid option [%c]", ch);
            return UPDT_CMDLINE_BAD;
        }
    }
    return UPDT_CMDLINE_OK;
}

extern "C" int UPDTRunMode(const UPDT_RUN_OPTIONS *pOpt, const char *szArgv0)
{
    if (access(UPDT_INITRD_PATH, F_OK) != 0) {
        // The installer environment: only the update run and the two checks.
        gblNetworkInstall = 1;
        if (access(UPDT_NCQ_SCRIPT, F_OK) == 0) {
            const int status = std::system(UPDT_NCQ_SCRIPT);
            // Done only when the script ran and exited with 0: one killed
            // by a signal leaves an exit byte of 0 as well.
            if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                UPDT_LOG("Disable NCQ done");
        }
        if (pOpt->blOnDiskCheck)
            return OnDiskCheck(*pOpt);
        if (pOpt->blRecoverCheck)
            return RecoverCheck(*pOpt);
        return UPDTUpdateRun(pOpt, szArgv0);
    }

    if (pOpt->blOnDiskCheck) {
        UPDT_LOG("Bad parameters: is network install: %d", gblNetworkInstall);
        return -1;
    }
    if (pOpt->blRecoverCheck)
        return RecoverCheck(*pOpt);
    if (pOpt->blPreCheck)
        return UPDTPreCheck();
    if (pOpt->blHookPre)
        return UPDTRunHooks(1);
    if (pOpt->blHookPost)
        return UPDTRunHooks(0);
    return UPDTUpdateRun(pOpt, szArgv0);
}

extern "C" int UPDTMain(int argc, char **argv)
{
    UPDT_RUN_OPTIONS opt {};
    const int blUsbBoot = VARNManutilIsUsbBoot();
    gblSupportEmmcBoot = VLIBCConfVarninfoKeyIsYes("support_emmc_boot");

    UPDT_LOG("Start of the updater...");
    UPDTWriteUpdateLog("Start of the update...");

    const int parsed = UPDTParseCommandLine(argc, argv, &opt);
    opt.blUsbBoot = blUsbBoot;
    if (parsed == UPDT_CMDLINE_HELP)
        return 0;
    if (parsed == UPDT_CMDLINE_BAD) {
        UPDTSetProgress(UPDT_STAGE_ANALYZE, -21);
        return -1;
    }
    return UPDTRunMode(&opt, argc > 0 ? argv[0] : "");
}
