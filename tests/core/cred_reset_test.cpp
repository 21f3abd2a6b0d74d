// Credential switches, each made in a forked child (they cannot be undone).
// The tests run as root and use the system's own user "nobody" (65534) as
// the program owner; its primary group is 65534, the "daemon" group is 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_run.h"
#include "vlibc.h"

namespace fs = std::filesystem;
using childrun::ChildResult;
using childrun::ReadFile;
using childrun::RunInChild;
using childrun::TempDir;

namespace {

// Checks, as root, the vlibc calls that reset credentials: switching to the owner of a program
// file, to a named user or a passwd entry, and starting a program under its owner's ids. Each
// switch runs in a child through RunInChild. The child reports the call's result and the ids from
// Ids as one string, which the parent compares, and log lines arrive in r.log. With a program of
// group 1 only the effective ids change and root can be taken back. With any other group all three
// ids change for good, and the guarded reset functions then refuse.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNobodyGroup = 65534;
// SetUp skips every test if this uid has a passwd entry, so a lookup of a file owned by it fails
// with "UID not found".
constexpr uid_t kUnknownUid = 54321;
// Typed null pointer that ends the variadic argument list of VLIBCProcExecl, so the ellipsis gets
// a pointer and not an int 0.
constexpr const char *kEnd = nullptr;

// "real,effective,saved" of the user and group ids, and the groups.
std::string Ids()
{
    // Formats the ids as "uid=r,e,s gid=r,e,s groups=g1,g2", the form the expected strings are
    // written in.
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    std::string s = "uid=" + std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su) +
                    " gid=" + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg) +
                    " groups=";
    gid_t groups[64];
    // If the process has more than 64 groups, getgroups returns -1, the loop runs zero times and
    // the groups part stays empty.
    const int n = getgroups(64, groups);
    for (int i = 0; i < n; ++i)
        s += (i ? "," : "") + std::to_string(groups[i]);
    return s;
}

class CredReset : public ::testing::Test {
protected:
    void SetUp() override
    {
        // setresuid, chown and initgroups to other users all need root, so the tests are skipped
        // when not root.
        if (geteuid() != 0)
            GTEST_SKIP() << "credential switches need root";
        struct passwd *pw = getpwuid(kNobody);
        // The expected strings hard-code 65534 for both ids of nobody, so a host whose nobody has
        // another primary group cannot pass.
        if (!pw || pw->pw_gid != kNobodyGroup)
            GTEST_SKIP() << "no user nobody (65534:65534) here";
        if (getpwuid(kUnknownUid))
            GTEST_SKIP() << "uid " << kUnknownUid << " is in use here";
    }

    // A file owned by uid:gid in the test directory.
    fs::path OwnedFile(const std::string &name, uid_t uid, gid_t gid)
    {
        const fs::path p = dir_ / name;
        // Mode 0755 makes the file executable, though only its owner and group matter to the reset
        // calls.
        childrun::WriteFile(p, "x", 0755);
        // Only root can give a file away like this; a failed chown is reported but the path is
        // still returned.
        EXPECT_EQ(chown(p.c_str(), uid, gid), 0);
        return p;
    }

    // A copy of a system program owned by uid:gid.
    fs::path OwnedProgram(const char *program, const std::string &name, uid_t uid, gid_t gid)
    {
        const fs::path p = dir_ / name;
        // copy_file with default options fails if the target exists, which is why each case in
        // ExecRunsAsTheProgramOwner uses its own name.
        fs::copy_file(program, p);
        EXPECT_EQ(chown(p.c_str(), uid, gid), 0);
        EXPECT_EQ(chmod(p.c_str(), 0755), 0);
        return p;
    }

    static struct passwd Entry(const char *name)
    {
        // getpwnam returns shared library storage, so the entry is copied out; an unknown name
        // yields a zeroed entry whose name is null.
        struct passwd *pw = getpwnam(name);
        return pw ? *pw : passwd{};
    }

    // A member of the fixture, so each test gets its own TempDir.
    TempDir dir_;
};

}  // namespace

TEST_F(CredReset, ProgramOfGroup1SwitchesOnlyTheEffectiveIds)
{
    // Owner nobody with group 1 is the case that must switch only the effective ids and leave the
    // real and saved ones at 0.
    const fs::path prog = OwnedFile("prog", kNobody, 1);
    const ChildResult r = RunInChild([&] {
        std::string report = "rc=" + std::to_string(VLIBCCredResetByExecutable(prog.c_str(), true));
        report += " " + Ids();
        // Root can still be taken back, and the guarded form switches again.
        report += " again=" + std::to_string(ResetCredentials(Entry("daemon"), false));
        report += " " + Ids();
        return report;
    });
    ASSERT_TRUE(r.Exited()) << r.log;
    EXPECT_EQ(r.out, "rc=1 uid=0,65534,0 gid=0,65534,0 groups=65534 again=1 uid=1,1,1 gid=1,1,1 groups=1");
}

// Group 0 here is "any group but 1": the switch drops root in all three ids, so no later call can
// regain it.
TEST_F(CredReset, ProgramOfAnotherGroupSwitchesForGood)
{
    const fs::path prog = OwnedFile("prog", kNobody, 0);
    struct Guarded {
        const char *line;
        std::function<int()> call;
    };
    const Guarded guarded[] = {
        {"ERROR: You shall not pass by ResetCredentials!",
         [] { return ResetCredentials(Entry("root"), false); }},
        {"ERROR: You shall not pass by ResetCredentialsByName!",
         [] { return ResetCredentialsByName("root", false); }},
        {"ERROR: You shall not pass by ResetCredentialsByExecutable!",
         [] { return ResetCredentialsByExecutable("/bin/sh", true); }},
        {"ERROR: You shall not pass by ResetCredentialsByName!",
         [] { return ResetCredentialsByNameRef(std::string("root"), false); }},
        {"ERROR: You shall not pass by ResetCredentialsByExecutable!",
         [] { return ResetCredentialsByExecutableRef(std::string("/bin/sh"), true); }},
    };
    // Each guarded call needs its own child, because the switch before it cannot be undone in the
    // same process.
    for (const Guarded &g : guarded) {
        SCOPED_TRACE(g.line);
        const ChildResult r = RunInChild([&] {
            std::string report = "rc=" + std::to_string(VLIBCCredResetByExecutable(prog.c_str(), true));
            report += " " + Ids();
            // After the permanent switch every guarded function returns 0 and leaves the ids as
            // they were.
            report += " guarded=" + std::to_string(g.call());
            report += " " + Ids();
            return report;
        });
        ASSERT_TRUE(r.Exited()) << r.log;
        EXPECT_EQ(r.out,
                  "rc=1 uid=65534,65534,65534 gid=65534,65534,65534 groups=65534 guarded=0 "
                  "uid=65534,65534,65534 gid=65534,65534,65534 groups=65534");
        // The two Ref forms log under the names ByName and ByExecutable, as the table's lines
        // show.
        EXPECT_NE(r.log.find(g.line), std::string::npos) << r.log;
    }
}

TEST_F(CredReset, LinksFollowedOrNot)
{
    const fs::path target = OwnedFile("target", kNobody, 0);
    const fs::path link = dir_ / "link";
    fs::create_symlink(target, link);
    // The target is nobody:0 and the link is daemon:1, so the two cases tell from the ids which
    // inode's owner was used.
    ASSERT_EQ(lchown(link.c_str(), 1, 1), 0);  // the link itself: daemon, group 1
    struct Case {
        bool follow;
        const char *ids;
    };
    // Following the link reaches nobody with group 0, which switches for good; not following it
    // takes daemon with group 1, which switches only the effective ids to 1.
    const Case cases[] = {
        {true, "uid=65534,65534,65534 gid=65534,65534,65534 groups=65534"},
        {false, "uid=0,1,0 gid=0,1,0 groups=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.follow);
        const ChildResult r = RunInChild([&] {
            const int rc = VLIBCCredResetByExecutableRef(link.string(), c.follow);
            return std::to_string(rc) + " " + Ids();
        });
        ASSERT_TRUE(r.Exited()) << r.log;
        EXPECT_EQ(r.out, std::string("1 ") + c.ids);
    }
}

TEST_F(CredReset, ByName)
{
    struct Case {
        const char *name;
        bool effectiveOnly;
        const char *out;
    };
    const Case cases[] = {
        {"nobody", true, "1 uid=0,65534,0 gid=0,65534,0 groups=65534"},
        {"nobody", false, "1 uid=65534,65534,65534 gid=65534,65534,65534 groups=65534"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.effectiveOnly);
        const ChildResult r = RunInChild([&] {
            // The same user by name: effectiveOnly true keeps real and saved at 0, false sets all
            // three to 65534.
            const int rc = VLIBCCredResetByNameRef(c.name, c.effectiveOnly);
            return std::to_string(rc) + " " + Ids();
        });
        ASSERT_TRUE(r.Exited()) << r.log;
        EXPECT_EQ(r.out, c.out);
    }
}

// Every refusal leaves the ids as they were and says why.
TEST_F(CredReset, RefusalsAreLoggedAndChangeNothing)
{
    // Owned by the uid that has no passwd entry, so the owner lookup is the step that fails.
    const fs::path orphan = OwnedFile("orphan", kUnknownUid, 0);
    struct Case {
        const char *what;
        std::function<int()> call;
        std::string line;
    };
    const Case cases[] = {
        {"unknown owner", [&] { return VLIBCCredResetByExecutable(orphan.c_str(), true); },
         "ERROR: getpwuid(54321) [UID not found]"},
        {"null path", [] { return VLIBCCredResetByExecutable(nullptr, true); },
         "ERROR: path shall NOT be NULL"},
        {"missing file", [&] { return VLIBCCredResetByExecutable((dir_ / "missing").c_str(), false); },
         "ERROR: stat(" + (dir_ / "missing").string() + ") [No such file or directory]"},
        {"unknown name", [] { return VLIBCCredResetByName("no-such-user-vlibc", false); },
         "ERROR: getpwnam(no-such-user-vlibc) [Name not found]"},
        {"null name", [] { return VLIBCCredResetByName(nullptr, false); },
         "ERROR: getpwnam((null)) [Name not found]"},
        {"null name in entry", [] { return VLIBCCredReset(passwd{}, false); },
         "ERROR: initgroups((null), 0) [Invalid argument]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ChildResult r = RunInChild([&] {
            const int rc = c.call();
            return std::to_string(rc) + " " + Ids();
        });
        ASSERT_TRUE(r.Exited()) << r.log;
        // The child is forked from this process, so its ids are unchanged exactly when they equal
        // the parent's.
        EXPECT_EQ(r.out, "0 " + Ids());
        EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
    }
}

TEST_F(CredReset, NotRootCannotSetGroups)
{
    const ChildResult r = RunInChild([] {
        // The groups are dropped first and the gid before the uid, since once the uid is 65534
        // neither setgroups nor setresgid is allowed.
        if (setgroups(0, nullptr) != 0 || setresgid(kNobodyGroup, kNobodyGroup, kNobodyGroup) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            return std::string("cannot change user");
        const std::string before = Ids();
        // As nobody, initgroups for daemon fails with EPERM; the call returns 0 and must not have
        // changed any id on the way.
        const int rc = VLIBCCredReset(Entry("daemon"), false);
        return std::to_string(rc) + (Ids() == before ? " unchanged" : " changed");
    });
    ASSERT_TRUE(r.Exited()) << r.log;
    EXPECT_EQ(r.out, "0 unchanged");
    EXPECT_NE(r.log.find("ERROR: initgroups(daemon, 1) [Operation not permitted]"), std::string::npos)
        << r.log;
}

TEST_F(CredReset, SetEffectiveAndGroupTest)
{
    const ChildResult r = RunInChild([] {
        // Setting the ids the process already has still returns 1; the second call sets the
        // effective ids to nobody's.
        std::string report = std::to_string(VLIBCCredSetEffective(geteuid(), getegid()));
        report += " " + std::to_string(VLIBCCredSetEffective(kNobody, kNobodyGroup));
        return report + " " + Ids();
    });
    ASSERT_TRUE(r.Exited()) << r.log;
    const std::string mine = Ids();
    // Only the effective ids: the groups stay the caller's.
    EXPECT_EQ(r.out, "1 1 uid=0,65534,0 gid=0,65534,0" + mine.substr(mine.find(" groups=")));

    // Of the three pairs, only the one with 0 first and 1 second gives 1.
    EXPECT_EQ(VLIBCCredIsGid1(0, 1), 1);
    EXPECT_EQ(VLIBCCredIsGid1(1, 0), 0);
    EXPECT_EQ(VLIBCCredIsGid1(1, 2), 0);
}

// The flag VLIBC_EXEC_RESET_CRED as the program sees it: its ids in
// /proc/self/status (after the exec the saved ids follow the effective ones).
TEST_F(CredReset, ExecRunsAsTheProgramOwner)
{
    struct Case {
        const char *what;
        uid_t uid;
        gid_t gid;
        int flags;
        int rc;
        const char *uidLine;
        const char *gidLine;
    };
    // The four /proc fields are real, effective, saved and filesystem ids; the unknown owner is
    // refused before cat runs, so its output file stays empty and 255 comes back.
    const Case cases[] = {
        {"group 1: effective only", kNobody, 1, VLIBC_EXEC_RESET_CRED, 0, "Uid:\t0\t65534\t65534\t65534",
         "Gid:\t0\t65534\t65534\t65534"},
        {"other group: for good", kNobody, 0, VLIBC_EXEC_RESET_CRED, 0, "Uid:\t65534\t65534\t65534\t65534",
         "Gid:\t65534\t65534\t65534\t65534"},
        {"flag not given", kNobody, 0, 0, 0, "Uid:\t0\t0\t0\t0", "Gid:\t0\t0\t0\t0"},
        {"unknown owner: not run", kUnknownUid, 0, VLIBC_EXEC_RESET_CRED, 255, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The index of the case in the array, from &c - cases, gives each copy of cat its own
        // name.
        const fs::path cat = OwnedProgram("/bin/cat", std::string("cat-") + std::to_string(&c - cases), c.uid,
                                          c.gid);
        const fs::path out = dir_ / (cat.filename().string() + ".out");
        const ChildResult r = RunInChild([&] {
            // Opened while still root, whoever the program becomes.
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // cat prints /proc/self/status to its standard output, so that output must go to the
            // file before the exec.
            dup2(fd, STDOUT_FILENO);
            close(fd);
            return std::to_string(VLIBCProcExecl(cat.c_str(), c.flags, "/proc/self/status", kEnd));
        });
        ASSERT_TRUE(r.Exited()) << r.log;
        // r.out carries what VLIBCProcExecl returned: 0 when cat ran, 255 when the owner was
        // unknown.
        EXPECT_EQ(r.out, std::to_string(c.rc));
        const std::string status = ReadFile(out);
        if (c.uidLine) {
            EXPECT_NE(status.find(std::string(c.uidLine) + "\n"), std::string::npos) << status;
            EXPECT_NE(status.find(std::string(c.gidLine) + "\n"), std::string::npos) << status;
        } else {
            EXPECT_EQ(status, "");
            EXPECT_NE(r.log.find("ERROR: getpwuid(54321) [UID not found]"), std::string::npos) << r.log;
        }
    }
}
