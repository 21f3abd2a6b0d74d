// Per-thread table of the system's lock files. Its only job is to make sure
// that a lock file's stream does not outlive its use: the streams are closed
// when the thread ends (the key's destructor), in the child of every fork
// (a fork child handler) and on request in a child being set up for exec.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

// Start-up order: the pipe list's constructor (priority 101) first, then this
// one. GCC keeps a constructor's priority only when it is on the function's
// first declaration, and vlibc.h declares this one without it.
extern "C" __attribute__((constructor(102))) void VLIBCFileLockTableKeyInit(void);

#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "file_lock_table_get";

struct LockFile {
    const char *szPath;
    uint32_t dwMask;
};

// The order is part of the table's layout (not bit order); the bits 0x1 to
// 0x8 belong to no lock file.
constexpr std::array<LockFile, VLIBC_LOCK_FILE_COUNT> kLockFiles{{
    {"/run/varnsdk/lock/lock_varninfo", 0x800},
    {"/run/varnsdk/lock/lock_pw", 0x10},
    {"/run/varnsdk/lock/lock_gr", 0x20},
    {"/run/varnsdk/lock/lock_rc", 0x80},
    {"/run/varnsdk/lock/lock_host", 0x100},
    {"/run/varnsdk/lock/lock_smb", 0x40},
    {"/run/varnsdk/lock/lock_exports", 0x200},
    {"/run/varnsdk/lock/lock_nw", 0x400},
    {"/run/varnsdk/lock/lock_apple", 0x1000},
    {"/run/varnsdk/lock/lock_snmp", 0x2000},
    {"/run/varnsdk/lock/lock_win", 0x4000},
    {"/run/varnsdk/lock/lock_tapebkp", 0x8000},
    {"/run/varnsdk/lock/lock_connect", 0x10000},
    {"/run/varnsdk/lock/lock_usbidmap", 0x20000},
    {"/run/varnsdk/lock/lock_duseruid", 0x40000},
    {"/run/varnsdk/lock/lock_dusergid", 0x80000},
    {"/run/varnsdk/lock/lock_fstab", 0x100000},
    {"/run/varnsdk/lock/lock_hotswap", 0x200000},
    {"/run/varnsdk/lock/lock_space", 0x400000},
    {"/run/varnsdk/lock/lock_ttys1", 0x800000},
    {"/run/varnsdk/lock/lock_srvmgr", 0x1000000},
    {"/run/varnsdk/lock/lock_varnmount", 0x2000000},
    {"/run/varnsdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/varnsdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/varnsdk/lock/lock_pkg", 0x10000000},
    {"/run/varnsdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/varnsdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/varnsdk/lock/lock_sftp_currlog", 0x80000000},
}};

// A key that failed to be created at start-up must never be used: the
// uninitialised key value may well be another library's key.
bool gblLockTableKeyReady = false;

VLIBC_LOCK_ENTRY *LookUpTable()
{
    if (!gblLockTableKeyReady)
        return nullptr;
    return static_cast<VLIBC_LOCK_ENTRY *>(pthread_getspecific(gLockTableKey));
}

}  // namespace

extern "C" {

pthread_key_t gLockTableKey;

VLIBC_LOCK_ENTRY *VLIBCFileLockTableGet(void)
{
    if (VLIBC_LOCK_ENTRY *table = LookUpTable())
        return table;

    auto *table = static_cast<VLIBC_LOCK_ENTRY *>(
        std::calloc(VLIBC_LOCK_FILE_COUNT + 1, sizeof(VLIBC_LOCK_ENTRY)));
    if (!table) {
        VLIBC_LOG("Failed to create lock table (%m)");
        VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    for (size_t i = 0; i < kLockFiles.size(); ++i) {
        table[i].szPath = kLockFiles[i].szPath;
        table[i].dwMask = kLockFiles[i].dwMask;
    }
    table[VLIBC_LOCK_FILE_COUNT].szPath = "";

    const int rc = gblLockTableKeyReady ? pthread_setspecific(gLockTableKey, table) : EINVAL;
    if (rc != 0) {
        errno = rc;
        VLIBC_LOG("Failed to set thread specific data (%m)");
        if (rc == ENOMEM)
            VLIBC_SET_ERROR(VLIBC_ERR_NO_MEMORY);
        else
            VLIBC_SET_ERROR(VLIBC_ERR_CHILD);
        VLIBCFileLockTableFree(table);
        return nullptr;
    }
    return table;
}

int VLIBCFileLockTableCloseAll(void)
{
    VLIBC_LOCK_ENTRY *table = VLIBCFileLockTableGet();
    if (!table)
        return -1;
    int ret = 0;
    // A failed close does not stop the walk: every other stream still goes.
    for (VLIBC_LOCK_ENTRY *e = table; e->dwMask != 0; ++e) {
        e->nState = 0;
        if (e->fp) {
            if (std::fclose(e->fp) == EOF)
                ret = -1;
            e->fp = nullptr;
        }
    }
    return ret;
}

void VLIBCFileLockTableFree(void *pTable)
{
    if (!pTable)
        return;
    auto *table = static_cast<VLIBC_LOCK_ENTRY *>(pTable);
    for (int i = 0; i < VLIBC_LOCK_FILE_COUNT; ++i) {
        if (table[i].fp)
            std::fclose(table[i].fp);
    }
    std::free(table);
}

void VLIBCFileLockTableAtforkChild(void)
{
    // Only look: a thread without a table gets none here.
    VLIBC_LOCK_ENTRY *table = LookUpTable();
    if (!table)
        return;
    for (int i = 0; i < VLIBC_LOCK_FILE_COUNT; ++i) {
        if (table[i].fp) {
            std::fclose(table[i].fp);
            table[i].fp = nullptr;
        }
        table[i].nState = 0;
        table[i].nForkState = 0;
    }
}

// Runs before main, after the pipe list's constructor, in every program
// linked with the library; its name is the anchor that keeps this object in
// the link (see core/CMakeLists.txt).
void VLIBCFileLockTableKeyInit(void)
{
    int rc = pthread_key_create(&gLockTableKey, VLIBCFileLockTableFree);
    if (rc != 0) {
        errno = rc;
        VLIBC_LOG("Failed to create key (%m)");
    } else {
        gblLockTableKeyReady = true;
    }
    rc = pthread_atfork(nullptr, nullptr, VLIBCFileLockTableAtforkChild);
    if (rc != 0) {
        errno = rc;
        VLIBC_LOG("Failed to register fork handler (%m)");
    }
}

}  // extern "C"
