// Helpers shared by the updater's own source files; not public.
//
// Each source file names itself once, as the system names it in its log
// lines:
//     namespace { constexpr char kSrc[] = "updater"; }
#ifndef UPDATER_INTERNAL_H
#define UPDATER_INTERNAL_H

#include <syslog.h>

#include "updater.h"

// Error-priority log line with the "%s:%d " source prefix.
#define UPDT_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, kSrc, __LINE__, ##__VA_ARGS__)

#endif
