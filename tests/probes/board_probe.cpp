// The device-side half of the board tests: calls one routine of the board
// controller, the reboot guard or the MSys flash variant (which no run of
// the updater reaches) inside the simulated device, where the shim gives it
// the device's clock and requests, and prints what it returned:
//
//   board_probe hw-command CODE LEN [PAYLOAD|hex:HEX|null]
//   board_probe power-on ENABLED COUNT [MIN:HOUR:MASK]...   (local time)
//   board_probe power-on-null
//   board_probe next-power-on | replace | restore | reboot-main ARGV0
//   board_probe msys-format UNITS...
//   board_probe msys-update [group]   (from the working directory, the
//                                      updater directory: tables, layout,
//                                      plan, backup unless group, patch,
//                                      roll-back when the patch failed)
//
// Output: the routines' own lines ("record I NAME START SIZE DATALEN",
// "entry I PART START SIZE DATALEN BALANCE FNEEDUPDATE", "layout N",
// "plan N", "backup N", "patch N REPARTITIONED", "rollback N"), then
// "result=N err=0xCODE ctty=0|1" (the last result, the last-error record's
// code, and whether the probe got a controlling terminal). Exit status 0
// unless the command line is wrong (2).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "updater.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: board_probe COMMAND [ARG...] (see the source)\n");
    return 2;
}

long Number(const char *text)
{
    return std::strtol(text, nullptr, 0);
}

std::string Payload(std::string_view arg, bool *null)
{
    *null = arg == "null";
    if (arg.rfind("hex:", 0) != 0)
        return std::string(arg);
    std::string out;
    for (size_t i = 4; i + 1 < arg.size(); i += 2)
        out += static_cast<char>(std::strtol(std::string(arg.substr(i, 2)).c_str(), nullptr, 16));
    return out;
}

bool HasControllingTerminal()
{
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int Report(int result)
{
    std::printf("result=%d err=0x%04X ctty=%d\n", result, static_cast<unsigned>(VLIBCErrorGetCode()),
                HasControllingTerminal() ? 1 : 0);
    return 0;
}

int PowerOn(int argc, char **argv)
{
    if (argc < 4)
        return Usage();
    VARN_AUTO_POWER_ON schedule;
    std::memset(&schedule, 0, sizeof schedule);
    schedule.blEnabled = static_cast<int32_t>(Number(argv[2]));
    schedule.nCount = static_cast<int32_t>(Number(argv[3]));
    for (int i = 4; i < argc && i - 4 < VARN_POWER_ON_TIME_MAX; ++i) {
        unsigned minute = 0, hour = 0, mask = 0;
        if (std::sscanf(argv[i], "%u:%u:%u", &minute, &hour, &mask) != 3)
            return Usage();
        schedule.rgTime[i - 4] = {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour),
                                  static_cast<uint8_t>(mask)};
    }
    return Report(VARNExternalAutoPowerOnHwSet(&schedule));
}

void PrintRecords(const VARN_MTD_PART_INFO *recs, int n)
{
    for (int i = 0; i < n; ++i)
        std::printf("record %d %.16s %u %u %u\n", i, recs[i].szName, recs[i].ulFlashBase, recs[i].ulSize,
                    recs[i].ulDataLength);
}

int MSysUpdate(bool group)
{
    if (!getcwd(gszUpdaterDir, sizeof gszUpdaterDir))
        return Usage();
    gblGroupUpdate = group ? 1 : 0;
    UPDTMSysInitPatchTables();
    VARN_MTD_PART_INFO recs[UPDT_MSYS_PART_COUNT];
    const int n = UPDTMSysGetPartitionInfo(recs);
    std::printf("layout %d\n", n);
    if (n < 0)
        return Report(n);
    PrintRecords(recs, n);
    int r = UPDTMSysInitPatchInfo(recs, n);
    std::printf("plan %d\n", r);
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const UPDT_PATCH_INFO &e = gPatchInfo[i];
        std::printf("entry %d %s %u %u %u %d %d\n", i, e.part, e.start, e.size, e.datalen, e.balance,
                    e.fneedupdate);
    }
    if (r < 0)
        return Report(r);
    if (!group) {
        r = UPDTBackupOldPartition(recs, n);
        std::printf("backup %d\n", r);
        if (r < 0)
            return Report(r);
    }
    int repartitioned = 0;
    r = UPDTMSysDoPatch(recs, n, &repartitioned);
    std::printf("patch %d %d\n", r, repartitioned);
    if (r < 0 && !group) {
        r = UPDTMSysRollBack(recs, n, repartitioned);
        std::printf("rollback %d\n", r);
    }
    return Report(r);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage();
    const std::string_view cmd = argv[1];
    if (cmd == "hw-command" && argc >= 4) {
        bool null = argc < 5;
        const std::string payload = argc >= 5 ? Payload(argv[4], &null) : std::string();
        return Report(VARNHWCommandSend(static_cast<int>(Number(argv[2])), static_cast<int>(Number(argv[3])),
                                        null ? nullptr : payload.data()));
    }
    if (cmd == "power-on")
        return PowerOn(argc, argv);
    if (cmd == "power-on-null")
        return Report(VARNExternalAutoPowerOnHwSet(nullptr));
    if (cmd == "next-power-on")
        return Report(UPDTSetNextPowerOn());
    if (cmd == "replace")
        return Report(UPDTReplaceRebootBinaries());
    if (cmd == "restore")
        return Report(UPDTRestoreRebootBinaries());
    if (cmd == "reboot-main" && argc >= 3)
        return Report(UPDTRebootMain(std::strcmp(argv[2], "null") == 0 ? nullptr : argv[2]));
    if (cmd == "msys-format") {
        std::vector<int> units;
        for (int i = 2; i < argc; ++i)
            units.push_back(static_cast<int>(Number(argv[i])));
        return Report(UPDTMSysFormat(units.empty() ? nullptr : units.data(), static_cast<int>(units.size())));
    }
    if (cmd == "msys-update")
        return MSysUpdate(argc >= 3 && std::strcmp(argv[2], "group") == 0);
    return Usage();
}
