// The updater's own interface: settings, exit codes and the routines of the
// run. Each section belongs to one area; keep declarations in their section.
#ifndef UPDATER_H
#define UPDATER_H

#include <stdint.h>

#include "varnsdk.h"
#include "vlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Settings of the command line (cmdline) ------------------------------ */

/* ---- Update run and exit codes (update_run) ------------------------------ */

/* ---- Status files and update history (status_files) ---------------------- */

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_HISTORY_FILE "/var/log/varnupdate.log"

/* Stage letters of the progress line. */
#define UPDT_STAGE_ANALYZE 'A'
#define UPDT_STAGE_PATCH 'P'
#define UPDT_STAGE_COPY 'C'
#define UPDT_STAGE_END_R 'R'
#define UPDT_STAGE_END_S 'S'

int UPDTWriteFileLocked(const char *szPath, const char *szText, int blWait);
int UPDTSetProgress(char chStage, int nValue);
int UPDTSetMessage(const char *szKey, const char *szValue);
void UPDTWriteUpdateLog(const char *szMsg);

/* ---- Version records (updater_util) -------------------------------------- */

/* ---- Update policy and capacity checks ----------------------------------- */

/* ---- Patch tables, command runner, MTD plan and execution ---------------- */

/* ---- Boot-device file patch and boot-loader update ----------------------- */

/* ---- System archive placement and recovery-patch backup ------------------ */

/* ---- Pre-check, hooks, on-disk checks, upgrade-reason reset -------------- */

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_H */
