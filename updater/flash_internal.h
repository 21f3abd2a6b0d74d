// Helpers shared by the flash engine's source files (patch tables, command
// runner, plan, execution, boot-loader update); not public.
#ifndef UPDATER_FLASH_INTERNAL_H
#define UPDATER_FLASH_INTERNAL_H

#include <syslog.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "updater.h"
#include "vlibc_cxx.h"

// The flash code names the function it speaks for, not its own helper:
// "%s(%d): " function and line.
#define UPDT_LOG_FN(fn, fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, fn, __LINE__, ##__VA_ARGS__)
// "%s:%d(%s) " source file, line and function.
#define UPDT_LOG_SRC_FN(fn, fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, kSrc, __LINE__, fn, ##__VA_ARGS__)
// "%s:%d %s(%d): " source file and line, then function and line.
#define UPDT_LOG_SRC_FN_LINE(fn, fmt, ...) \
    syslog(LOG_ERR, "%s:%d %s(%d): " fmt, kSrc, __LINE__, fn, __LINE__, ##__VA_ARGS__)
// "%s: " function alone.
#define UPDT_LOG_NAME(fn, fmt, ...) syslog(LOG_ERR, "%s: " fmt, fn, ##__VA_ARGS__)
// No prefix.
#define UPDT_LOG_PLAIN(fmt, ...) syslog(LOG_ERR, fmt, ##__VA_ARGS__)

namespace updt {

// One quoter and one bounded formatter for the whole system.
using vlibc::FormatInto;
using vlibc::ShellQuoted;

}  // namespace updt

#endif
