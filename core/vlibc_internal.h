// Helpers shared by the core library's own source files; not public.
//
// Each source file names itself once:
//     namespace { constexpr char kSrc[] = "file_get_key_value"; }
// and then records failures and logs with that name, never with __FILE__,
// so that diagnostics carry the library's own file names.
#ifndef VLIBC_INTERNAL_H
#define VLIBC_INTERNAL_H

#include <syslog.h>

#include "vlibc.h"

#define VLIBC_SET_ERROR(code) VLIBCErrorSet((code), kSrc, __LINE__)

// Error-priority log line with the "%s:%d " source prefix.
#define VLIBC_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, kSrc, __LINE__, ##__VA_ARGS__)

// The same at debug priority.
#define VLIBC_LOG_DEBUG(fmt, ...) syslog(LOG_DEBUG, "%s:%d " fmt, kSrc, __LINE__, ##__VA_ARGS__)

#endif
