// Helpers shared by the SDK's own source files; not public.
//
// Each source file names itself once, as the system names it:
//     namespace { constexpr char kSrc[] = "manutil/manutil_is_usb_boot"; }
#ifndef VARNSDK_INTERNAL_H
#define VARNSDK_INTERNAL_H

#include <syslog.h>

#include "varnsdk.h"

#define VARN_SET_ERROR(code) VLIBCErrorSet((code), kSrc, __LINE__)

// "%s:%d " prefix: source file and line.
#define VARN_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, kSrc, __LINE__, ##__VA_ARGS__)

// A failed argument check of the directory and service-configuration
// functions: the condition's text as the system prints it, and the value 0.
#define VARN_LOG_BAD_ARG(condition) VARN_LOG("Invaild Argument (%s)=[%d]\n", condition, 0)

// The same at debug priority.
#define VARN_LOG_DEBUG(fmt, ...) syslog(LOG_DEBUG, "%s:%d " fmt, kSrc, __LINE__, ##__VA_ARGS__)

#endif
