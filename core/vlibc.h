/*
 * Core utility library: the public interface.
 *
 * C-compatible on purpose: every name here is callable from C. The library
 * itself is C++ inside; no exception leaves a function declared here.
 * Each section below belongs to one family of source files; keep new
 * declarations inside their family's section.
 */
#ifndef VLIBC_H
#define VLIBC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <unicode/umachine.h> /* UChar, for the Unicode routines */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Last-error record and error log (error_*) -------------------------- */

/* Codes recorded in the last-error record; each keeps its low byte zero. */
enum {
    VLIBC_ERR_BUF_TOO_SMALL = 0x0100,
    VLIBC_ERR_NO_MEMORY = 0x0200,
    VLIBC_ERR_NOT_EXIST = 0x0700,
    VLIBC_ERR_NOT_DIR = 0x0800,
    VLIBC_ERR_OPEN = 0x0900,
    VLIBC_ERR_READ = 0x0A00,
    VLIBC_ERR_WRITE = 0x0B00,
    VLIBC_ERR_BAD_PARAMETER = 0x0D00,
    VLIBC_ERR_KEY_NOT_FOUND = 0x2000,
    VLIBC_ERR_SEEK = 0x2600,
    VLIBC_ERR_STAT = 0x2700,
    VLIBC_ERR_RENAME = 0x2800,
    VLIBC_ERR_CHILD = 0x2A00,
    VLIBC_ERR_NO_DIR_ARG = 0x3100,
    VLIBC_ERR_BAD_OFFSET = 0x3200,
    VLIBC_ERR_CHECKSUM = 0x3800,
    VLIBC_ERR_MKDIR = 0x3C00,
    VLIBC_ERR_JSON = 0x4000,
    VLIBC_ERR_UNICODE = 0x8000,
    VLIBC_ERR_EXEC = 0x8100,
    VLIBC_ERR_FORK = 0x9700,
    VLIBC_ERR_NOT_DIR_MIDDLE = 0xA100,
    VLIBC_ERR_TOO_LONG = 0xBF00,
    VLIBC_ERR_PCLOSE = 0xE300
};

/* The process-wide last-error record: written only on failure, never reset. */
extern int gErrCode;
extern const char *gszErrFile;
extern int gErrLine;

void VLIBCErrorSet(int code, const char *file, int line);
int VLIBCErrorGetCode(void);
const char *VLIBCErrorGetFile(void);
int VLIBCErrorGetLine(void);
int VLIBCErrorLogSet(const char *path, const char *text);

/* ---- String list (list_*) ----------------------------------------------- */

/*
 * A growable list of NUL-terminated strings kept in one heap block: the
 * header, then the item pointers growing upward, then free room, then the
 * texts packed downward from the block's end. The header's field order is
 * fixed; its size is that of the platform's int and pointer types (on a
 * 64-bit system 32 bytes of header and 8 bytes per item pointer), so code
 * measures it with sizeof(VLIBC_LIST) (the header alone), never with a
 * constant.
 * Every insert may move the block (growth doubles it and repacks the
 * texts): it takes the address of the caller's list pointer, and earlier
 * pointers into the list are invalid after it.
 */
enum {
    VLIBC_LIST_SORT_NONE = 0,
    VLIBC_LIST_SORT_STRCMP = 1,
    VLIBC_LIST_SORT_UNICODE_NOCASE = 16
};

typedef struct VLIBC_LIST {
    int nSize;      /* size of the whole block in bytes, at least 512 */
    int nItem;      /* number of items */
    int nFree;      /* bytes between the item pointers and the lowest text */
    int nSortType;  /* VLIBC_LIST_SORT_* kept by inserts */
    char *pchTop;   /* lowest text byte; the block's end when there is none */
    char *szEmpty;  /* the block's last byte, always NUL: the empty item */
    char *rgszItem[]; /* nItem pointers; not counted by sizeof */
} VLIBC_LIST;

/* The device is 32-bit ARM: there the header is 24 bytes and each item
 * pointer 4 (checked by the cross build). */
#if defined(__arm__)
#ifdef __cplusplus
static_assert(sizeof(VLIBC_LIST) == 24, "the list header is 24 bytes on the device");
static_assert(sizeof(char *) == 4, "an item slot is 4 bytes on the device");
#else
_Static_assert(sizeof(VLIBC_LIST) == 24, "the list header is 24 bytes on the device");
_Static_assert(sizeof(char *) == 4, "an item slot is 4 bytes on the device");
#endif
#endif

VLIBC_LIST *VLIBCListAlloc(int size);
void VLIBCListFree(VLIBC_LIST *list);
VLIBC_LIST *VLIBCListClear(VLIBC_LIST *list);
VLIBC_LIST *VLIBCListExpand(VLIBC_LIST *list);
int VLIBCListInsert(VLIBC_LIST **list, int index, const char *text);
int VLIBCListAdd(VLIBC_LIST **list, const char *text);
int VLIBCListAddHead(VLIBC_LIST **list, const char *text);
const char *VLIBCListGet(const VLIBC_LIST *list, int index);
int VLIBCListFind(const VLIBC_LIST *list, const char *text);
int VLIBCListBSearch(const VLIBC_LIST *list, int hi, int lo, const char *key, int nocase);
char *VLIBCListRemove(VLIBC_LIST *list, int index);
char *VLIBCListRemoveHead(VLIBC_LIST *list);
char *VLIBCListRemoveTail(VLIBC_LIST *list);
int VLIBCListDump2Str(const VLIBC_LIST *list, const char *sep, char *buf, int buflen);

/* ---- Key=value files (file_get_key_value, file_set_key_value, ...) ------ */

/* Reader flag: take the last line of the key instead of the first. */
enum { VLIBC_KEY_LAST = 0x1 };

int VLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int buflen, int flags);
int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *fmt);
int VLIBCFileLineKeyMatch(char *line, const char *key);
char *VLIBCStrSep(char **cursor, const char *delims);
int VLIBCStringTrimSpace(char *src, char *dst);

/* ---- Capability queries and small file tests (conf_*, file_check_*, ...)  */

int VLIBCConfVarninfoKeyIsYes(const char *key);
int VLIBCConfIsUsbBox(void);
int VLIBCConfSupportRaid(void);
int VLIBCConfSupportUart2(void);
int VLIBCConfSupportDualHead(void);
int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int def);
int VLIBCFileTouch(const char *path);
int VLIBCFileIsRegular(const char *path);

/* ---- File and directory routines (file_*) -------------------------------- */

/* Names that the patch-file listing passes over, each in a 64-byte slot. */
#define VLIBC_PATCH_EXCLUDE_COUNT 5
extern const char VLIBC_PATCH_EXCLUDE[VLIBC_PATCH_EXCLUDE_COUNT][64];

/* Enumeration flags of VLIBCFileEnumDir; neither set takes both. */
#define VLIBC_ENUM_DIR 0x40 /* directories */
#define VLIBC_ENUM_REG 0x80 /* regular files */

/* Match flags of VLIBCFileLineMatch; the prefix bit wins over the suffix
 * bit, neither matches anywhere. Other bits are ignored, so one value can
 * carry enumeration and match flags together. */
#define VLIBC_MATCH_PREFIX 0x2
#define VLIBC_MATCH_SUFFIX 0x4
#define VLIBC_MATCH_NOCASE 0x400

/* Names of the regular files of dir other than the package's standard
 * files, one per 64-byte slot of an array of size bytes: 0; -1 bad
 * argument; -5 the directory cannot be opened; -7 the array is full. *count
 * is the number of names stored (also after -7). Logs its failures. */
int VLIBCSystemPatchFileGet(const char *dir, char rgszPathInfo[][64], int size, int *count);
/* Appends the names of dir's entries (not "." and "..") that are
 * directories or regular files as flags choose, following links, and that
 * match pattern when one is given: the list's item count, or -1. */
int VLIBCFileEnumDir(const char *dir, const char *pattern, VLIBC_LIST **list, int flags);
/* 1 when text matches pattern under flags, else 0 (failures included). A
 * text that begins with '#' or ';' never matches. */
int VLIBCFileLineMatch(const char *text, const char *pattern, int flags);

/* ---- Unicode case mapping and collation (unicode_*) ---------------------- */

/*
 * Upper-casing and case-insensitive comparison of UTF-8 text by full Unicode
 * rules (ICU, root locale). UTF-16 text is ICU's UChar, NUL-terminated;
 * UTF-16 buffers are sized in units, UTF-8 buffers in bytes.
 */

struct UCollator;

/* The shared root collator: null until first opened, then never closed. */
extern struct UCollator *gUnicodeCollator;

int VLIBCUnicodeUTF8StrUpper(const char *src, char *dst, int dstsize);
int VLIBCUnicodeUTF16StrUpper(const UChar *src, UChar **dst, int dstcap);
int VLIBCUnicodeUTF8StrCaseCmp(const char *text1, const char *text2);
struct UCollator *VLIBCUnicodeOpenCollator(void);

/* ---- Process spawning (proc_*) ------------------------------------------- */

/* Child set-up flags of VLIBCProcForkEx and VLIBCProcExecl, applied in the
 * child in this order: priority, environment, lock files, standard streams,
 * other descriptors, second fork, session, working directory. */
#define VLIBC_FORK_NULL_STDIO 0x01      /* 0, 1 and 2 on /dev/null */
#define VLIBC_FORK_CLOSE_LOCKS 0x02     /* the calling thread's lock files closed */
#define VLIBC_FORK_CLOSE_FDS 0x04       /* lock files and every descriptor from 3 up closed */
#define VLIBC_FORK_CLEAR_ENV 0x08       /* environment emptied except PATH */
#define VLIBC_FORK_CHDIR_ROOT 0x10      /* working directory "/" */
#define VLIBC_FORK_SETSID 0x20          /* a new session */
#define VLIBC_FORK_DAEMON 0x40          /* runs on in a grandchild nobody waits for */
#define VLIBC_FORK_RESET_PRIORITY 0x80  /* nice value 0 */
#define VLIBC_EXEC_RESET_CRED 0x100     /* VLIBCProcExecl only: run as the program file's owner */

/* Parent: the child's pid (with VLIBC_FORK_DAEMON: 1, or -1 when the
 * intermediate child failed); child: 0; -1 when the fork fails. */
pid_t VLIBCProcForkEx(int flags);
/* Runs path (also argument zero) with the arguments up to a NULL and waits:
 * the exit code 0-255 (255 when the program could not be run), 0 with
 * VLIBC_FORK_DAEMON or when there is no child to wait for, -1 on failure. */
int VLIBCProcExecl(const char *path, int flags, ...);
/* VLIBCProcExecl with flags 0xBB; the arguments end at the first NULL slot. */
int VLIBCExec(const char *path, const char *arg1, const char *arg2, const char *arg3,
              const char *arg4);
/* fork() whose child gets its standard streams on /dev/null. */
pid_t VLIBCProcFork(void);
/* 1 when a process of that pid exists, else 0. */
int VLIBCProcAlive(pid_t pid);
/* The number in a pid file; 0 when it holds none, -1 when it cannot be read. */
int VLIBCFileGetPid(const char *path);
/* read, write and fgets that retry an interrupted call (at most three
 * attempts) and leave errno as it was. */
ssize_t VLIBCProcRead(int fd, void *buf, size_t count);
ssize_t VLIBCProcWrite(int fd, const void *buf, size_t count);
char *VLIBCProcFgets(char *buf, int size, FILE *stream);

/* ---- Pipes to child processes (proc_popen) ------------------------------- */

/*
 * A program started directly (no shell) with a pipe to its standard output
 * (mode "r") or from its standard input ("w"). Other mode letters: "B" output
 * and error into the pipe, "E" only error into it (output to /dev/null),
 * "e" the caller's end stays close-on-exec, "p" the child takes the
 * credentials of the program file's owner. Every open stream is listed, so
 * that each new child closes the other streams' descriptors.
 */
typedef struct VLIBC_POPEN_ENTRY {
    FILE *fp;                         /* the caller's end of the pipe */
    pid_t pid;                        /* the child */
    struct VLIBC_POPEN_ENTRY *next;   /* the next (older) entry, or NULL */
} VLIBC_POPEN_ENTRY;

/* Open streams, newest first, guarded by the spin lock (0 free, 1 held),
 * which the fork child handler frees in every forked child. */
extern VLIBC_POPEN_ENTRY *gPopenList;
extern int gPopenListLock;

FILE *VLIBCProcPopenV(const char *path, const char *mode, char *const argv[]);
/* The path is also argument zero; the arguments end with NULL. */
FILE *VLIBCProcPopen(const char *path, const char *mode, ...);
/* The child's raw wait status; 0 when there is no child to wait for. */
int VLIBCProcPclose(FILE *stream);
void VLIBCProcPopenListLock(void);
void VLIBCProcPopenListUnlock(void);
void VLIBCProcPopenForkInit(void);

/* ---- Per-thread lock-file table (file_lock_table_*) ---------------------- */

#include <pthread.h>

/* One of the system's lock files under /run/varnsdk/lock/, as a thread
 * holds it; fp stays NULL while the thread does not have the file open. */
typedef struct VLIBC_LOCK_ENTRY {
    FILE *fp;
    const char *szPath;
    uint32_t dwMask;    /* the file's own bit; 0 only in the terminator */
    int32_t nState;     /* cleared by close-all and in forked children */
    int32_t nForkState; /* cleared in forked children */
} VLIBC_LOCK_ENTRY;

#define VLIBC_LOCK_FILE_COUNT 28
/* The lock files in their fixed order, then a terminator {NULL, "", 0, 0, 0}. */
typedef VLIBC_LOCK_ENTRY VLIBC_LOCK_TABLE[VLIBC_LOCK_FILE_COUNT + 1];

/* Every thread's table hangs under this key; its destructor frees it. */
extern pthread_key_t gLockTableKey;

/* The calling thread's table (first entry), created on first use; NULL on
 * failure with the last-error record set. */
VLIBC_LOCK_ENTRY *VLIBCFileLockTableGet(void);
/* Closes the calling thread's open lock files: 0, or -1 when a close failed
 * or no table could be had. */
int VLIBCFileLockTableCloseAll(void);
/* Closes the open lock files of a table and frees it; the key's destructor. */
void VLIBCFileLockTableFree(void *pTable);
/* Fork child handler: closes the forking thread's lock files in the child. */
void VLIBCFileLockTableAtforkChild(void);
/* Start-up constructor: creates the key, registers the fork child handler.
 * Runs right after the pipe list's (VLIBCProcPopenForkInit): constructor
 * priorities 101 and 102, given in the defining source files. */
void VLIBCFileLockTableKeyInit(void);

/* ---- Checksum list (cksum_*) --------------------------------------------- */

/*
 * A checksum list: the file "checksum.varn" in a directory, one line per
 * file of that directory,
 *     CHECKSUM SIZE PATH SIZE+OFFSET SAMPLE
 * with CHECKSUM and SIZE as "/usr/bin/cksum -o 3" prints them ("0" and "0"
 * for devices and FIFOs, "0" and the link's length for a symbolic link),
 * PATH relative to the directory, and the last two numbers from
 * VLIBCCksumFileSample. An optional last line "#Varncksum SIZES OFFSETS
 * SAMPLES" holds the 32-bit sums of fields 2, 4 and 5; strict verification
 * requires it. These functions return a VLIBC_ERR_* code (0: good) and leave
 * the last-error record alone. Files of 2 GiB or more are refused with
 * VLIBC_ERR_CHECKSUM: the sample's sizes and offsets are 32-bit.
 */
#define VLIBC_CKSUM_LIST_NAME "checksum.varn"
#define VLIBC_CKSUM_TMP_PATH "/tmp/cksum.tmp"
#define VLIBC_CKSUM_PROGRAM "/usr/bin/cksum"

/* VLIBCCksumVerifyDirEx(dir, 0); NULL or "" gives VLIBC_ERR_NO_DIR_ARG. */
int VLIBCCksumVerifyDir(const char *dir);
/* Re-checks every file the list of dir names; strict non-zero requires the
 * totals line. */
int VLIBCCksumVerifyDirEx(const char *dir, int strict);
/* The sample rule. *pOffset in: a negative value draws a random offset,
 * else the stored size-plus-offset; out: where the four-byte window was
 * read. *pSample: the sum of those bytes; *pSize: the file's size. */
int VLIBCCksumFileSample(const char *path, int *pOffset, int *pSample, int *pSize);
/* Whether the first line of VLIBC_CKSUM_TMP_PATH starts with these two
 * fields. */
int VLIBCCksumTmpCompare(const char *checksum, const char *size);

/* ---- Credential reset (cred_*) ------------------------------------------- */

#include <pwd.h>
#include <stdbool.h>

/* All return 1 when the switch was made, 0 when it failed (logged to the
 * auth facility). effective_only switches only the effective ids, so that
 * the former ones can be taken back. */
int VLIBCCredInitGroups(const char *name, gid_t gid);
int VLIBCCredSetEffective(uid_t uid, gid_t gid);
int VLIBCCredIsGid1(uid_t uid, gid_t gid);
int VLIBCCredReset(struct passwd entry, bool effective_only);
int VLIBCCredResetByName(const char *name, bool effective_only);
/* Becomes the file's owner: effective-only when the file's group is 1. */
int VLIBCCredResetByExecutable(const char *path, bool follow_links);
/* Guarded forms: take the effective root identity back first, refuse
 * when that is not possible. */
int ResetCredentials(struct passwd entry, bool effective_only);
int ResetCredentialsByName(const char *name, bool effective_only);
int ResetCredentialsByExecutable(const char *path, bool follow_links);

#ifdef __cplusplus
} /* extern "C" */
#include <string>
/* The same for a name or path held in a string object (C++ callers only). */
int VLIBCCredResetByNameRef(const std::string &name, bool effective_only);
int VLIBCCredResetByExecutableRef(const std::string &path, bool follow_links);
int ResetCredentialsByNameRef(const std::string &name, bool effective_only);
int ResetCredentialsByExecutableRef(const std::string &path, bool follow_links);
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* VLIBC_H */
