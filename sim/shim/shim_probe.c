/*
 * Makes the calls that the shim answers, one per command-line word pair,
 * and prints what each returned:
 *   405 N            syscall(405, N)          -> "405 N ret errno"
 *   getpid           syscall(SYS_getpid)      -> "getpid ok|bad"
 *   sleep N | usleep N | nanosleep N (µs)     -> "sleep ret"
 *   write PATH TEXT  the progress writer's way: r+ or w, flock, fputs, unlock, close
 *   env NAME         prints NAME=value or NAME unset
 *   clock            time, gettimeofday, clock_gettime(CLOCK_REALTIME)
 *                    -> "clock T1 T2 T3" (seconds)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static void write_locked(const char *path, const char *text)
{
    FILE *fp = fopen(path, "r+");
    if (!fp)
        fp = fopen(path, "w");
    if (!fp) {
        printf("write fail\n");
        return;
    }
    flock(fileno(fp), LOCK_EX | LOCK_NB);
    fputs(text, fp);
    fflush(fp);
    flock(fileno(fp), LOCK_UN);
    fclose(fp);
    printf("write ok\n");
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *cmd = argv[i];
        if (strcmp(cmd, "405") == 0 && i + 1 < argc) {
            long arg = strtol(argv[++i], NULL, 10);
            errno = 0;
            long ret = syscall(405, arg);
            printf("405 %ld %ld %d\n", arg, ret, ret < 0 ? errno : 0);
        } else if (strcmp(cmd, "getpid") == 0) {
            printf("getpid %s\n", syscall(SYS_getpid) == getpid() ? "ok" : "bad");
        } else if (strcmp(cmd, "sleep") == 0 && i + 1 < argc) {
            printf("sleep %u\n", sleep((unsigned)strtoul(argv[++i], NULL, 10)));
        } else if (strcmp(cmd, "usleep") == 0 && i + 1 < argc) {
            printf("usleep %d\n", usleep((useconds_t)strtoul(argv[++i], NULL, 10)));
        } else if (strcmp(cmd, "nanosleep") == 0 && i + 1 < argc) {
            long long us = strtoll(argv[++i], NULL, 10);
            struct timespec ts = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
            printf("nanosleep %d\n", nanosleep(&ts, NULL));
        } else if (strcmp(cmd, "write") == 0 && i + 2 < argc) {
            write_locked(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (strcmp(cmd, "env") == 0 && i + 1 < argc) {
            const char *v = getenv(argv[++i]);
            if (v)
                printf("%s=%s\n", argv[i], v);
            else
                printf("%s unset\n", argv[i]);
        } else if (strcmp(cmd, "clock") == 0) {
            struct timeval tv = {0, 0};
            struct timespec ts = {0, 0};
            gettimeofday(&tv, NULL);
            clock_gettime(CLOCK_REALTIME, &ts);
            printf("clock %lld %lld %lld\n", (long long)time(NULL), (long long)tv.tv_sec,
                   (long long)ts.tv_sec);
        } else {
            fprintf(stderr, "shim_probe: bad command %s\n", cmd);
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
