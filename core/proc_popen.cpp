// Pipes to child processes started without a shell, and the process-wide
// list of open pipe streams that keeps each child from inheriting the others.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

// GCC keeps a constructor's priority only when it is on the function's first
// declaration; vlibc.h declares this one without it, so say it here first.
extern "C" __attribute__((constructor(101))) void VLIBCProcPopenForkInit(void);

#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "proc_popen";

constexpr int kSpinsBeforeYield = 65536;

struct Mode {
    bool read = false;
    bool write = false;
    bool out_to_pipe = true;
    bool err_to_pipe = false;
    bool keep_cloexec = false;
    bool reset_cred = false;
};

bool ParseMode(const char *text, Mode &mode)
{
    for (const char *p = text; *p; ++p) {
        switch (*p) {
        case 'r': mode.read = true; break;
        case 'w': mode.write = true; break;
        case 'B': mode.out_to_pipe = true; mode.err_to_pipe = true; break;
        case 'E': mode.out_to_pipe = false; mode.err_to_pipe = true; break;
        case 'e': mode.keep_cloexec = true; break;
        case 'p': mode.reset_cred = true; break;
        default: return false;
        }
    }
    return mode.read != mode.write;
}

void ClearCloexec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    if (flags == -1 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == -1)
        VLIBC_LOG("fcntl failed, %m");
}

// The pipe's ends are close-on-exec; one that already sits on the wanted
// descriptor only has to lose that flag.
void PutOn(int fd, int target)
{
    if (fd == target)
        ClearCloexec(fd);
    else
        dup2(fd, target);
}

pid_t WaitFor(pid_t pid, int *status)
{
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r == -1 && errno == EINTR);
    return r;
}

// The forked child: only calls that are safe after a fork, then the exec.
[[noreturn]] void RunChild(const char *path, char *const argv[], const Mode &mode, int child_end)
{
    if (mode.read) {
        if (mode.out_to_pipe)
            PutOn(child_end, STDOUT_FILENO);
        if (mode.err_to_pipe)
            PutOn(child_end, STDERR_FILENO);
    } else {
        PutOn(child_end, STDIN_FILENO);
    }
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd != -1) {
        if (mode.read) {
            dup2(null_fd, STDIN_FILENO);
            if (!mode.out_to_pipe)
                dup2(null_fd, STDOUT_FILENO);
            if (!mode.err_to_pipe)
                dup2(null_fd, STDERR_FILENO);
        } else {
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
        }
        if (null_fd > STDERR_FILENO)
            close(null_fd);
    }
    // The list was copied whole: the fork ran under its lock.
    for (const VLIBC_POPEN_ENTRY *e = gPopenList; e; e = e->next) {
        const int fd = fileno(e->fp);
        if (fd > STDERR_FILENO)
            close(fd);
    }
    if (mode.reset_cred && VLIBCCredResetByExecutable(path, true) == 0)
        _exit(127);
    execv(path, argv);
    _exit(127);
}

}  // namespace

extern "C" {

VLIBC_POPEN_ENTRY *gPopenList = nullptr;
int gPopenListLock = 0;

void VLIBCProcPopenListLock(void)
{
    for (;;) {
        for (int i = 0; i < kSpinsBeforeYield; ++i) {
            const int was = __atomic_exchange_n(&gPopenListLock, 1, __ATOMIC_SEQ_CST);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            if (was == 0)
                return;
        }
        sched_yield();
    }
}

void VLIBCProcPopenListUnlock(void)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&gPopenListLock, 0, __ATOMIC_SEQ_CST);
}

// Runs before main (ahead of the library's other start-up constructor) in
// every program linked with the library: a fork taken while another thread
// holds the list lock must not leave the child's copy held forever.
__attribute__((constructor(101))) void VLIBCProcPopenForkInit(void)
{
    pthread_atfork(nullptr, nullptr, VLIBCProcPopenListUnlock);
}

FILE *VLIBCProcPopenV(const char *path, const char *mode, char *const argv[])
{
    Mode m;
    if (!path || !mode || !argv || !ParseMode(mode, m)) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) {
        VLIBC_SET_ERROR(VLIBC_ERR_EXEC);
        return nullptr;
    }
    const int caller_end = m.read ? fds[0] : fds[1];
    const int child_end = m.read ? fds[1] : fds[0];

    auto *entry = static_cast<VLIBC_POPEN_ENTRY *>(std::calloc(1, sizeof(VLIBC_POPEN_ENTRY)));
    if (!entry) {
        close(fds[0]);
        close(fds[1]);
        VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        return nullptr;
    }

    VLIBCProcPopenListLock();
    entry->pid = fork();
    VLIBCProcPopenListUnlock();
    if (entry->pid == 0)
        RunChild(path, argv, m, child_end);

    close(child_end);
    if (entry->pid == -1) {
        VLIBC_SET_ERROR(VLIBC_ERR_FORK);
        close(caller_end);
        std::free(entry);
        return nullptr;
    }
    // By default the stream is inherited by programs started in other ways,
    // as a shell's pipe would be; "e" keeps it to this process.
    if (!m.keep_cloexec)
        ClearCloexec(caller_end);

    FILE *fp = fdopen(caller_end, m.read ? "r" : "w");
    if (!fp) {
        VLIBC_SET_ERROR(VLIBC_ERR_OPEN);
        close(caller_end);
        // The child sees its pipe closed and ends; collect it rather than
        // leave a zombie that no entry remembers.
        int status;
        WaitFor(entry->pid, &status);
        std::free(entry);
        return nullptr;
    }
    entry->fp = fp;
    VLIBCProcPopenListLock();
    entry->next = gPopenList;
    gPopenList = entry;
    VLIBCProcPopenListUnlock();
    return fp;
}

FILE *VLIBCProcPopen(const char *path, const char *mode, ...)
{
    if (!path || !mode) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    va_list ap;
    va_start(ap, mode);
    std::size_t count = 0;
    while (va_arg(ap, const char *))
        ++count;
    va_end(ap);

    auto **argv = static_cast<char **>(std::malloc((count + 2) * sizeof(char *)));
    if (!argv) {
        VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    argv[0] = const_cast<char *>(path);
    va_start(ap, mode);
    for (std::size_t i = 1; i <= count; ++i)
        argv[i] = const_cast<char *>(va_arg(ap, const char *));
    va_end(ap);
    argv[count + 1] = nullptr;

    FILE *fp = VLIBCProcPopenV(path, mode, argv);
    std::free(argv);
    return fp;
}

int VLIBCProcPclose(FILE *stream)
{
    if (!stream) {
        VLIBC_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Closed under the lock, so that no child forked meanwhile inherits an
    // end that is no longer listed.
    bool found = false;
    pid_t pid = 0;
    VLIBCProcPopenListLock();
    for (VLIBC_POPEN_ENTRY **link = &gPopenList; *link; link = &(*link)->next) {
        VLIBC_POPEN_ENTRY *e = *link;
        if (e->fp == stream) {
            std::fclose(stream);
            pid = e->pid;
            *link = e->next;
            std::free(e);
            found = true;
            break;
        }
    }
    VLIBCProcPopenListUnlock();
    if (!found) {
        VLIBC_SET_ERROR(VLIBC_ERR_PCLOSE);
        return -1;
    }
    int status = 0;
    if (WaitFor(pid, &status) == -1) {
        if (errno == ECHILD)
            return 0;
        VLIBC_SET_ERROR(VLIBC_ERR_PCLOSE);
        return -1;
    }
    return status;
}

}  // extern "C"
