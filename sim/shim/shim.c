/*
 * The device's kernel surfaces that a FUSE server cannot carry, preloaded
 * into the updater (LD_PRELOAD) by the simulated device:
 *
 *  - system call 405: answers ENOSYS, as a kernel without the call does, or
 *    the errno that the test chose for argument 1 / argument 0;
 *  - sleep, usleep, nanosleep, clock_nanosleep, and the timeout of poll and
 *    ppoll: recorded and cut short, so that steps that wait seconds on the
 *    device take milliseconds here (a poll still returns at once when one
 *    of its descriptors is ready);
 *  - the progress file: every value written to it is recorded when the
 *    writer lets go of the file (unlock followed by close), so a test sees
 *    each progress line in order, not only the last;
 *  - the device's wall clock: time, gettimeofday and clock_gettime of the
 *    real-time clocks answer the time the test set, standing still there;
 *  - the settings asked of a terminal (tcsetattr), recorded as asked: a
 *    pseudo-terminal, which stands in for the device's serial line, keeps
 *    some of them to itself;
 *  - the MSys flash requests (format, partition, layout), whose encoded
 *    sizes do not match what they pass, so that FUSE cannot carry them:
 *    each goes to the kernel server as a request of the same meaning with
 *    its true size (see sim/kernel/kernel_server.h).
 *
 * Every event is appended as one tab-separated line to the journal file:
 *     405      <pid> <argument> <errno returned, 0 for success>
 *     sleep    <pid> <function> <requested microseconds>   (poll, ppoll:
 *              only timeouts above zero)
 *     progress <pid> <file content, with \t \n \\ escaped>
 *     tcsetattr <pid> <terminal path> <optional actions> <input speed>
 *               <output speed> <iflag> <oflag> <cflag> <lflag>
 *               (speeds as the Bnnn codes, flags in octal, as termios.h)
 *     peak_rss <pid> <KiB>   the program's own peak resident set (VmHWM)
 *              when it exits normally; not of the programs it starts, so
 *              a benchmark can tell the updater's memory from xz's
 *
 * Configuration (read once at load, then removed from the environment
 * together with LD_PRELOAD, so that programs the updater starts run
 * without the shim and see the environment they would see on the device):
 *     VARN_SHIM_TARGET        base name of the program to act in (e.g.
 *                             "updater"); in any other program the shim
 *                             passes every call through and leaves the
 *                             environment alone, so that a wrapper
 *                             (setpriv, bash's exec -a) hands it on.
 *                             Unset: act in the first program.
 *     VARN_SHIM_JOURNAL       journal path (no journal: events are dropped)
 *     VARN_SHIM_405_1         errno for argument 1: a name (EIO) or number;
 *     VARN_SHIM_405_0         errno for argument 0; 0 means success.
 *                             Default for both: ENOSYS.
 *     VARN_SHIM_SLEEP_MAX_US  longest real sleep of one call (default 2000)
 *     VARN_SHIM_PROGRESS      the file to watch (default /tmp/update.progress)
 *     VARN_SHIM_CLOCK         the wall clock, seconds since 1970 (UTC);
 *                             unset: the real clock
 *
 * Built without sanitizers: it is loaded before the sanitizer runtime.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define SHIM_SYSCALL_NR 405
#define SHIM_MAX_FDS 4096

static char g_journal[4096];
static char g_progress[4096] = "/tmp/update.progress";
static int g_err405_1 = ENOSYS;
static int g_err405_0 = ENOSYS;
static long g_sleep_max_us = 2000;
static int g_active;
static pid_t g_main_pid;
static int g_clock_set;
static time_t g_clock;

/* Descriptors of the progress file whose lock was released since they were
 * opened: their close records the file's content. */
static unsigned char g_unlocked[SHIM_MAX_FDS];

static const struct {
    const char *name;
    int value;
} kErrnoNames[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},
    {"ENXIO", ENXIO},   {"E2BIG", E2BIG},   {"EBADF", EBADF},   {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT}, {"EBUSY", EBUSY},
    {"EEXIST", EEXIST}, {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENFILE", ENFILE},
    {"EMFILE", EMFILE}, {"ENOSPC", ENOSPC}, {"EROFS", EROFS},   {"ENOSYS", ENOSYS},
    {"ETIMEDOUT", ETIMEDOUT},
};

/* "EIO", "5" or "0"; anything unreadable keeps the default. */
static int parse_errno(const char *text, int def)
{
    if (!text || !*text)
        return def;
    for (size_t i = 0; i < sizeof kErrnoNames / sizeof kErrnoNames[0]; ++i)
        if (strcmp(text, kErrnoNames[i].name) == 0)
            return kErrnoNames[i].value;
    char *end = NULL;
    long v = strtol(text, &end, 10);
    if (end && *end == '\0' && v >= 0 && v < 4096)
        return (int)v;
    return def;
}

static void copy_env(const char *name, char *dst, size_t size)
{
    const char *v = getenv(name);
    if (v && strlen(v) < size)
        memcpy(dst, v, strlen(v) + 1);
}

/* Whether this program is the one the shim is meant for. */
static int is_target(void)
{
    const char *target = getenv("VARN_SHIM_TARGET");
    if (!target || !*target)
        return 1;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 0;
    exe[n] = '\0';
    const char *base = strrchr(exe, '/');
    base = base ? base + 1 : exe;
    return strcmp(base, target) == 0;
}

__attribute__((constructor)) static void shim_init(void)
{
    if (!is_target())
        return;
    g_active = 1;
    g_main_pid = getpid();
    copy_env("VARN_SHIM_JOURNAL", g_journal, sizeof g_journal);
    copy_env("VARN_SHIM_PROGRESS", g_progress, sizeof g_progress);
    g_err405_1 = parse_errno(getenv("VARN_SHIM_405_1"), ENOSYS);
    g_err405_0 = parse_errno(getenv("VARN_SHIM_405_0"), ENOSYS);
    const char *max = getenv("VARN_SHIM_SLEEP_MAX_US");
    if (max && *max)
        g_sleep_max_us = strtol(max, NULL, 10);
    if (g_sleep_max_us < 0)
        g_sleep_max_us = 0;
    const char *clock_text = getenv("VARN_SHIM_CLOCK");
    if (clock_text && *clock_text) {
        char *end = NULL;
        long long v = strtoll(clock_text, &end, 10);
        if (end && *end == '\0') {
            g_clock = (time_t)v;
            g_clock_set = 1;
        }
    }

    unsetenv("VARN_SHIM_TARGET");
    unsetenv("VARN_SHIM_JOURNAL");
    unsetenv("VARN_SHIM_PROGRESS");
    unsetenv("VARN_SHIM_405_1");
    unsetenv("VARN_SHIM_405_0");
    unsetenv("VARN_SHIM_SLEEP_MAX_US");
    unsetenv("VARN_SHIM_CLOCK");
    unsetenv("LD_PRELOAD");
}

/* One line per event, written with one append so that lines of forked
 * children never interleave. errno is left as the caller had it. */
static void journal(const char *fmt, ...)
{
    if (!g_journal[0])
        return;
    const int saved = errno;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    if ((size_t)n > sizeof line - 2)
        n = (int)(sizeof line - 2);
    line[n++] = '\n';
    int fd = open(g_journal, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line, (size_t)n);
        (void)w;
        close(fd);
    }
    errno = saved;
}

/* At a normal exit of the program itself (not of a forked child that
 * returns through exit): its peak resident set as the kernel counted it. */
__attribute__((destructor)) static void shim_fini(void)
{
    if (!g_active || getpid() != g_main_pid)
        return;
    const int saved = errno;
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0) {
            buf[n] = '\0';
            const char *at = strstr(buf, "\nVmHWM:");
            if (at)
                journal("peak_rss\t%d\t%ld", (int)getpid(), strtol(at + 8, NULL, 10));
        }
    }
    errno = saved;
}

static void *next_symbol(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

/* ---- system call 405 ------------------------------------------------------ */

long syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(ap, long);
    va_end(ap);

    if (g_active && number == SHIM_SYSCALL_NR) {
        int err = a[0] == 1 ? g_err405_1 : a[0] == 0 ? g_err405_0 : ENOSYS;
        journal("405\t%d\t%ld\t%d", (int)getpid(), a[0], err);
        if (err == 0)
            return 0;
        errno = err;
        return -1;
    }
    static long (*real)(long, ...);
    if (!real)
        real = (long (*)(long, ...))next_symbol("syscall");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

/* ---- sleeping ------------------------------------------------------------- */

static void short_sleep(long long requested_us)
{
    long long us = requested_us < g_sleep_max_us ? requested_us : g_sleep_max_us;
    if (us <= 0)
        return;
    struct timespec ts = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    static int (*real)(clockid_t, int, const struct timespec *, struct timespec *);
    if (!real)
        real = (int (*)(clockid_t, int, const struct timespec *, struct timespec *))next_symbol(
            "clock_nanosleep");
    if (real)
        real(CLOCK_MONOTONIC, 0, &ts, NULL);
}

static long long ts_to_us(const struct timespec *ts)
{
    if (!ts)
        return 0;
    return (long long)ts->tv_sec * 1000000LL + ts->tv_nsec / 1000;
}

unsigned int sleep(unsigned int seconds)
{
    if (!g_active) {
        unsigned int (*real)(unsigned int) = (unsigned int (*)(unsigned int))next_symbol("sleep");
        return real ? real(seconds) : 0;
    }
    journal("sleep\t%d\tsleep\t%lld", (int)getpid(), (long long)seconds * 1000000LL);
    short_sleep((long long)seconds * 1000000LL);
    return 0;
}

int usleep(useconds_t usec)
{
    if (!g_active) {
        int (*real)(useconds_t) = (int (*)(useconds_t))next_symbol("usleep");
        return real ? real(usec) : 0;
    }
    journal("sleep\t%d\tusleep\t%lld", (int)getpid(), (long long)usec);
    short_sleep((long long)usec);
    return 0;
}

int nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (!g_active) {
        int (*real)(const struct timespec *, struct timespec *) =
            (int (*)(const struct timespec *, struct timespec *))next_symbol("nanosleep");
        return real ? real(req, rem) : 0;
    }
    if (!req || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L || req->tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    journal("sleep\t%d\tnanosleep\t%lld", (int)getpid(), ts_to_us(req));
    short_sleep(ts_to_us(req));
    if (rem)
        rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
    if (!g_active) {
        int (*real)(clockid_t, int, const struct timespec *, struct timespec *) =
            (int (*)(clockid_t, int, const struct timespec *, struct timespec *))next_symbol(
                "clock_nanosleep");
        return real ? real(clock, flags, req, rem) : 0;
    }
    if (!req || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L || req->tv_sec < 0)
        return EINVAL;
    long long us = ts_to_us(req);
    if (flags & TIMER_ABSTIME) {
        struct timespec now;
        if (clock_gettime(clock, &now) != 0)
            return EINVAL;
        us -= ts_to_us(&now);
        if (us < 0)
            us = 0;
    }
    journal("sleep\t%d\tclock_nanosleep\t%lld", (int)getpid(), us);
    short_sleep(us);
    if (rem && !(flags & TIMER_ABSTIME))
        rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}

/* A poll that waits: the timeout cut like a sleep, the descriptors watched
 * as asked. */
int poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    static int (*real)(struct pollfd *, nfds_t, int);
    if (!real)
        real = (int (*)(struct pollfd *, nfds_t, int))next_symbol("poll");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    if (g_active && timeout > 0) {
        journal("sleep\t%d\tpoll\t%lld", (int)getpid(), (long long)timeout * 1000LL);
        const long long max_ms = g_sleep_max_us / 1000;
        if (timeout > max_ms)
            timeout = (int)max_ms;
    }
    return real(fds, nfds, timeout);
}

int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *tmo, const sigset_t *sigmask)
{
    static int (*real)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
    if (!real)
        real = (int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *))next_symbol(
            "ppoll");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    struct timespec cut;
    if (g_active && tmo && (tmo->tv_sec > 0 || tmo->tv_nsec > 0)) {
        const long long us = ts_to_us(tmo);
        journal("sleep\t%d\tppoll\t%lld", (int)getpid(), us);
        const long long max = us < g_sleep_max_us ? us : g_sleep_max_us;
        cut.tv_sec = (time_t)(max / 1000000);
        cut.tv_nsec = (long)(max % 1000000) * 1000;
        tmo = &cut;
    }
    return real(fds, nfds, tmo, sigmask);
}

/* ---- the progress file ---------------------------------------------------- */

static int is_progress_fd(int fd)
{
    if (fd < 0 || fd >= SHIM_MAX_FDS)
        return 0;
    struct stat a, b;
    if (fstat(fd, &a) != 0 || stat(g_progress, &b) != 0)
        return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static void record_progress(void)
{
    const int saved = errno;
    char buf[256];
    ssize_t n = -1;
    int fd = open(g_progress, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        n = read(fd, buf, sizeof buf - 1);
        close(fd);
    }
    if (n < 0)
        n = 0;
    char esc[sizeof buf * 2 + 1];
    size_t o = 0;
    for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == '\0')
            break;
        if (c == '\n' || c == '\t' || c == '\\') {
            esc[o++] = '\\';
            c = c == '\n' ? 'n' : c == '\t' ? 't' : '\\';
        }
        esc[o++] = c;
    }
    esc[o] = '\0';
    journal("progress\t%d\t%s", (int)getpid(), esc);
    errno = saved;
}

int flock(int fd, int operation)
{
    static int (*real)(int, int);
    if (!real)
        real = (int (*)(int, int))next_symbol("flock");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    int ret = real(fd, operation);
    if (g_active && ret == 0 && (operation & LOCK_UN) && is_progress_fd(fd))
        g_unlocked[fd] = 1;
    return ret;
}

int fclose(FILE *stream)
{
    static int (*real)(FILE *);
    if (!real)
        real = (int (*)(FILE *))next_symbol("fclose");
    int fd = stream ? fileno(stream) : -1;
    int written = fd >= 0 && fd < SHIM_MAX_FDS && g_unlocked[fd];
    if (written)
        g_unlocked[fd] = 0;
    int ret = real ? real(stream) : EOF;
    if (written)
        record_progress();
    return ret;
}

int close(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))next_symbol("close");
    int written = fd >= 0 && fd < SHIM_MAX_FDS && g_unlocked[fd];
    if (written)
        g_unlocked[fd] = 0;
    int ret = real ? real(fd) : -1;
    if (written)
        record_progress();
    return ret;
}

/* ---- the wall clock ------------------------------------------------------- */

/* The C library's headers call these pointers never null; callers may still
 * pass null, and the kernel takes it. */
#pragma GCC diagnostic ignored "-Wnonnull-compare"

time_t time(time_t *tloc)
{
    if (g_active && g_clock_set) {
        if (tloc)
            *tloc = g_clock;
        return g_clock;
    }
    static time_t (*real)(time_t *);
    if (!real)
        real = (time_t (*)(time_t *))next_symbol("time");
    return real ? real(tloc) : (time_t)-1;
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz)
{
    if (g_active && g_clock_set) {
        if (tv) {
            tv->tv_sec = g_clock;
            tv->tv_usec = 0;
        }
        return 0;
    }
    static int (*real)(struct timeval *, void *);
    if (!real)
        real = (int (*)(struct timeval *, void *))next_symbol("gettimeofday");
    return real ? real(tv, tz) : -1;
}

int clock_gettime(clockid_t clock, struct timespec *ts)
{
    if (g_active && g_clock_set && ts &&
        (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        ts->tv_sec = g_clock;
        ts->tv_nsec = 0;
        return 0;
    }
    static int (*real)(clockid_t, struct timespec *);
    if (!real)
        real = (int (*)(clockid_t, struct timespec *))next_symbol("clock_gettime");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(clock, ts);
}

/* ---- terminal settings ---------------------------------------------------- */

int tcsetattr(int fd, int actions, const struct termios *tio)
{
    if (g_active && tio) {
        char link[64], path[512];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        if (n < 0)
            n = 0;
        path[n] = '\0';
        for (ssize_t i = 0; i < n; ++i)
            if (path[i] == '\t' || path[i] == '\n')
                path[i] = ' ';
        journal("tcsetattr\t%d\t%s\t%d\t%u\t%u\t%o\t%o\t%o\t%o", (int)getpid(), path, actions,
                (unsigned)cfgetispeed(tio), (unsigned)cfgetospeed(tio), (unsigned)tio->c_iflag,
                (unsigned)tio->c_oflag, (unsigned)tio->c_cflag, (unsigned)tio->c_lflag);
    }
    static int (*real)(int, int, const struct termios *);
    if (!real)
        real = (int (*)(int, int, const struct termios *))next_symbol("tcsetattr");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, actions, tio);
}

/* ---- the MSys flash requests ---------------------------------------------- */

/* The device's requests ... */
#define MSYS_FORMAT 0x40044D18UL     /* the unit count as the argument's value */
#define MSYS_PARTITION 0x40044D19UL  /* int32_t[8] */
#define MSYS_GET_LAYOUT 0x80044D1AUL /* uint32_t[16], filled */
/* ... and the kernel server's (kIocMsys* of sim/kernel/kernel_server.h). */
#define CARRY_FORMAT _IOW('M', 0x78, uint32_t)
#define CARRY_PARTITION _IOW('M', 0x79, int32_t[8])
#define CARRY_GET_LAYOUT _IOR('M', 0x7A, uint32_t[16])

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    static int (*real)(int, unsigned long, ...);
    if (!real)
        real = (int (*)(int, unsigned long, ...))next_symbol("ioctl");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    if (g_active) {
        if (request == MSYS_FORMAT) {
            uint32_t units = (uint32_t)(uintptr_t)arg;
            return real(fd, CARRY_FORMAT, &units);
        }
        if (request == MSYS_PARTITION)
            return real(fd, CARRY_PARTITION, arg);
        if (request == MSYS_GET_LAYOUT)
            return real(fd, CARRY_GET_LAYOUT, arg);
    }
    return real(fd, request, arg);
}
