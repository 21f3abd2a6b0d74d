/*
 * System SDK library: the public interface.
 *
 * C-compatible on purpose: every name here is callable from C. Each section
 * below belongs to one family of source files; keep new declarations inside
 * their family's section.
 */
#ifndef VARNSDK_H
#define VARNSDK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "vlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Boot-partition lock and mount (boot/) ------------------------------- */

/* ---- MTD flash partitions (mtd_*) ----------------------------------------- */

/* ---- Disk queries (disk/) ------------------------------------------------- */

/* ---- Board controller (external/) ----------------------------------------- */

/* ---- File-system information (fs_info_*, fs_path_enum, ...) --------------- */

/* ---- Volume paths (volume_path_parse) ------------------------------------- */

/* ---- Directory trees (fs_mkdir_p) ----------------------------------------- */

/* ---- Service configuration files, lists and definitions (servicecfg_*) --- */

/* ---- USB boot query (manutil/) -------------------------------------------- */

#define SZF_SYS_HAS_DYN_MODULE "/proc/sys/kernel/varn_dyn_module"

int VARNManutilIsUsbBoot(void);

#ifdef __cplusplus
}
#endif

#endif /* VARNSDK_H */
