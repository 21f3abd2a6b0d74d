// Switches the process to a user's identity: supplementary groups, then
// group and user ids, for good or only the effective ones. Used in a child
// before it runs a program as that program file's owner.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "vlibc_cxx.h"
#include "vlibc_internal.h"

namespace {
// These lines carry no source position: they go to the auth facility.
[[maybe_unused]] constexpr char kSrc[] = "cred_reset";
constexpr int kPriority = LOG_AUTH | LOG_ERR;

// strerror_r comes in two flavours; either way the caller gets a text.
[[maybe_unused]] const char *PickText(char *result, char *) { return result; }
[[maybe_unused]] const char *PickText(int result, char *buf)
{
    return result == 0 ? buf : "Unknown error";
}

class ErrorText {
public:
    explicit ErrorText(int err) : text_(PickText(strerror_r(err, buf_, sizeof(buf_)), buf_)) {}
    const char *c_str() const { return text_; }

private:
    char buf_[8192];
    const char *text_;
};

using LookupBuffer = vlibc::UniqueMalloc<char>;

// A buffer for a user-database lookup; empty (and logged) when none can be had.
LookupBuffer AllocLookupBuffer(long &size)
{
    size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size == -1)
        size = 16384;
    LookupBuffer buf(static_cast<char *>(std::malloc(static_cast<size_t>(size))));
    if (!buf)
        syslog(kPriority, "ERROR: malloc(%ld) [%s]", size, ErrorText(errno).c_str());
    return buf;
}

}  // namespace

extern "C" {

int VLIBCCredInitGroups(const char *name, gid_t gid)
{
    // A missing name cannot be looked up; refuse it as initgroups would a
    // bad argument rather than let the lookup dereference it.
    const int rc = name ? initgroups(name, gid) : (errno = EINVAL, -1);
    if (rc != 0) {
        syslog(kPriority, "ERROR: initgroups(%s, %d) [%s]", name ? name : "(null)",
               static_cast<int>(gid), ErrorText(errno).c_str());
        return 0;
    }
    return 1;
}

int VLIBCCredSetEffective(uid_t uid, gid_t gid)
{
    // Group first: once the user id is no longer root the group cannot change.
    if (getegid() != gid && setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0)
        return 0;
    if (geteuid() != uid && setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0)
        return 0;
    return 1;
}

int VLIBCCredIsGid1(uid_t uid, gid_t gid)
{
    (void)uid;
    return gid == 1 ? 1 : 0;
}

int VLIBCCredReset(struct passwd entry, bool effective_only)
{
    if (!VLIBCCredInitGroups(entry.pw_name, entry.pw_gid))
        return 0;
    if (effective_only)
        return VLIBCCredSetEffective(entry.pw_uid, entry.pw_gid);
    if (setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid) != 0)
        return 0;
    return setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid) == 0 ? 1 : 0;
}

int VLIBCCredResetByName(const char *name, bool effective_only)
{
    long size = 0;
    LookupBuffer buf = AllocLookupBuffer(size);
    if (!buf)
        return 0;
    struct passwd entry {};
    struct passwd *found = nullptr;
    const int rc = name ? getpwnam_r(name, &entry, buf.get(), static_cast<size_t>(size), &found) : 0;
    if (!found) {
        syslog(kPriority, "ERROR: getpwnam(%s) [%s]", name ? name : "(null)",
               rc != 0 ? ErrorText(rc).c_str() : "Name not found");
        return 0;
    }
    return VLIBCCredReset(entry, effective_only);
}

int VLIBCCredResetByExecutable(const char *path, bool follow_links)
{
    if (!path) {
        syslog(kPriority, "ERROR: path shall NOT be NULL");
        return 0;
    }
    struct stat st {};
    if ((follow_links ? stat(path, &st) : lstat(path, &st)) != 0) {
        syslog(kPriority, "ERROR: stat(%s) [%s]", path, ErrorText(errno).c_str());
        return 0;
    }
    long size = 0;
    LookupBuffer buf = AllocLookupBuffer(size);
    if (!buf)
        return 0;
    struct passwd entry {};
    struct passwd *found = nullptr;
    const int rc = getpwuid_r(st.st_uid, &entry, buf.get(), static_cast<size_t>(size), &found);
    if (!found) {
        syslog(kPriority, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
               rc != 0 ? ErrorText(rc).c_str() : "UID not found");
        return 0;
    }
    // A program file of group 1 runs with only the effective ids switched.
    return VLIBCCredReset(entry, VLIBCCredIsGid1(st.st_uid, st.st_gid) != 0);
}

int ResetCredentials(struct passwd entry, bool effective_only)
{
    if (!VLIBCCredSetEffective(0, 0)) {
        syslog(kPriority, "ERROR: You shall not pass by ResetCredentials!");
        return 0;
    }
    return VLIBCCredReset(entry, effective_only);
}

int ResetCredentialsByName(const char *name, bool effective_only)
{
    if (!VLIBCCredSetEffective(0, 0)) {
        syslog(kPriority, "ERROR: You shall not pass by ResetCredentialsByName!");
        return 0;
    }
    return VLIBCCredResetByName(name, effective_only);
}

int ResetCredentialsByExecutable(const char *path, bool follow_links)
{
    if (!VLIBCCredSetEffective(0, 0)) {
        syslog(kPriority, "ERROR: You shall not pass by ResetCredentialsByExecutable!");
        return 0;
    }
    return VLIBCCredResetByExecutable(path, follow_links);
}

}  // extern "C"

int VLIBCCredResetByNameRef(const std::string &name, bool effective_only)
{
    return VLIBCCredResetByName(name.c_str(), effective_only);
}

int VLIBCCredResetByExecutableRef(const std::string &path, bool follow_links)
{
    return VLIBCCredResetByExecutable(path.c_str(), follow_links);
}

int ResetCredentialsByNameRef(const std::string &name, bool effective_only)
{
    return ResetCredentialsByName(name.c_str(), effective_only);
}

int ResetCredentialsByExecutableRef(const std::string &path, bool follow_links)
{
    return ResetCredentialsByExecutable(path.c_str(), follow_links);
}
