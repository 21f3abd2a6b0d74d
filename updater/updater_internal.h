// Helpers shared by the updater's own source files; not public.
//
// Each source file names itself once, as the system names it in its log
// lines:
//     namespace { constexpr char kSrc[] = "updater"; }
#ifndef UPDATER_INTERNAL_H
#define UPDATER_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <syslog.h>

#include "updater.h"

// Error-priority log line with the "%s:%d " source prefix.
#define UPDT_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, kSrc, __LINE__, ##__VA_ARGS__)

// The volume rule of the analysis (CheckPackageSize) and of the pre-check
// (CheckPackageSizeFullVolume): true when an internal volume under /volume
// has more than needKib KiB available, or when no listed directory is an
// internal volume; false when internal volumes exist and none has room, or
// the directories cannot be listed. Logs under the caller's source name and
// tag; with blWriteMessage a lack of room is also written under extramsg.
bool UPDTVolumeHasRoom(uint64_t needKib, const char *szSrc, const char *szTag, bool blWriteMessage);

// Runs the command line through the shell: its exit status; a command
// killed by a signal counts as failed (128 + the signal, as shells say).
// One that could not be run reports 255, as a shell that cannot be started
// does; so does one of nCommandSize characters or more, which is not run:
// cut to fit, it would act on another path.
int UPDTRunShell(const std::string &command, size_t nCommandSize);

// Removes one result of the archive placement from the volume, a directory
// with everything in it. Before a new result goes there it keeps a
// directory from swallowing it (mv into it) and a stale archive from staying
// beside it. Failures are logged; the step after it reports its own.
void UPDTRemoveVolumeResult(const char *szName);

#endif
