// Key=value files: the reader, the writer and the helpers they share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc.h"
#include "support/host_files.h"

namespace fs = std::filesystem;

namespace {

using varn::test::ReadAll;
using varn::test::WriteAll;

// Names of a directory's entries, sorted, so a test can compare the whole listing with a fixed
// list and see any temporary file left behind.
std::vector<std::string> DirEntries(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Resets the error state so a later code or file name can only come from the call under test.
void ClearError() { VLIBCErrorSet(0, nullptr, 0); }

// Fixture giving each test a fresh temporary directory and a cleared error state.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearError();
    }

    // Writes text to the named file in the test's directory, replacing any earlier content; loops
    // reuse the default name, so each case starts from its own text.
    fs::path File(const std::string &text, const char *name = "test.conf")
    {
        const fs::path p = dir_ / name;
        WriteAll(p, text);
        return p;
    }

    varn::test::TempDir tmp_{"vlibc-kv"};
    // Declared after tmp_ because members are initialized in declaration order and this one reads
    // tmp_'s path.
    fs::path dir_ = tmp_.path();
};

// Runs `fn` in a child process as the unprivileged user; its result is the
// child's exit status (0 when every check inside passed).
int RunAsNobody(uid_t uid, gid_t gid, const std::function<int()> &fn)
{
    // The child drops supplementary groups and the group before the user, since once setuid leaves
    // root, setgroups and setgid would fail. Exit code 100 marks a failed drop, and _exit keeps
    // the child from running the parent's exit handlers. The result is -1 if fork fails or the
    // child does not exit normally.
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(100);
        _exit(fn());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

void NobodyIds(uid_t *uid, gid_t *gid)
{
    // Falls back to 65534 for both ids when there is no "nobody" entry.
    const passwd *pw = getpwnam("nobody");
    *uid = pw ? pw->pw_uid : 65534;
    *gid = pw ? pw->pw_gid : 65534;
}

}  // namespace

// ---- VLIBCStrSep ------------------------------------------------------------

TEST(StrSep, SkipsEmptyTokens)
{
    // Runs of delimiters yield no empty tokens: "==a==b=" gives "a", then "b", then null with the
    // cursor set to null.
    char text[] = "==a==b=";
    char *cursor = text;
    EXPECT_STREQ(VLIBCStrSep(&cursor, "="), "a");
    EXPECT_STREQ(VLIBCStrSep(&cursor, "="), "b");
    EXPECT_EQ(VLIBCStrSep(&cursor, "="), nullptr);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(VLIBCStrSep(&cursor, "="), nullptr);  // *cursor null

    char rest[] = "x y";
    cursor = rest;
    EXPECT_STREQ(VLIBCStrSep(&cursor, "="), "x y");  // no delimiter: the rest
    EXPECT_EQ(cursor, nullptr);

    // A null cursor pointer or a null delimiter set returns null.
    EXPECT_EQ(VLIBCStrSep(nullptr, "="), nullptr);
    cursor = rest;
    EXPECT_EQ(VLIBCStrSep(&cursor, nullptr), nullptr);
}

// ---- VLIBCStringTrimSpace ---------------------------------------------------

TEST(StringTrimSpace, TrimsBlanksAndOnePairOfQuotes)
{
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {" \t\r\n x y \n", "x y"},
        {"", ""},
        {" \t \r\n", ""},
        {"\"a\"", "a"},
        {"  \" a b \"  ", " a b "},  // blanks inside the quotes stay
        {"\"\"", ""},
        {"\"", "\""},              // one character is not a pair
        {"\"a", "\"a"},
        {"a\"", "a\""},
        {"\"\"a\"\"", "\"a\""},    // only one pair goes
        {"\v x \f", "\v x \f"},    // only tab, LF, CR and space are blanks
    };
    // Each case runs three ways: in place with a null destination, with the destination equal to
    // the source, and into a separate buffer. Every way returns the trimmed length, e.g. 3 for "x
    // y".
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        std::string inPlace = c.in;
        EXPECT_EQ(VLIBCStringTrimSpace(inPlace.data(), nullptr), static_cast<int>(std::strlen(c.out)));
        EXPECT_STREQ(inPlace.c_str(), c.out);

        std::string same = c.in;
        EXPECT_EQ(VLIBCStringTrimSpace(same.data(), same.data()), static_cast<int>(std::strlen(c.out)));
        EXPECT_STREQ(same.c_str(), c.out);

        std::string src = c.in;
        // Prefilled with Z so a missing terminator would show in the comparison.
        std::vector<char> dst(src.size() + 1, 'Z');
        EXPECT_EQ(VLIBCStringTrimSpace(src.data(), dst.data()), static_cast<int>(std::strlen(c.out)));
        EXPECT_STREQ(dst.data(), c.out);
        EXPECT_EQ(src, c.in);  // the source is only read
    }
}

TEST(StringTrimSpace, RefusesNullSourceAndDestinationInsideIt)
{
    ClearError();
    EXPECT_EQ(VLIBCStringTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorGetFile(), "string_trim_space");

    char text[] = "  abc  ";
    // Destinations from one byte past the start up to the source's NUL overlap the text and are
    // refused; only the start itself, used above, is accepted. The text is left as it was.
    for (char *dst : {text + 1, text + 6, text + 7 /* its NUL */}) {
        ClearError();
        EXPECT_EQ(VLIBCStringTrimSpace(text, dst), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    }
    EXPECT_STREQ(text, "  abc  ");
}

// ---- VLIBCFileLineKeyMatch --------------------------------------------------

TEST(FileLineKeyMatch, MatchesTrimmedKeyAndCutsLine)
{
    struct Case {
        const char *line;
        const char *key;
        int match;
        const char *after;  // the line as the matcher leaves it
    };
    // Each row shows what the matcher writes: it cuts the line with a NUL at the first "=" it
    // reaches, even a leading one, so "==a=1" ends as an empty string yet still matches "a". A
    // line whose first byte is "#" or ";" is neither matched nor changed.
    const Case cases[] = {
        {"  a =old\n", "a", 1, "  a "},
        {"a=b=c\n", "a", 1, "a"},
        {"==a=1\n", "a", 1, ""},             // leading "=" passed over
        {"a\n", "a", 1, "a\n"},              // no "=": the key alone, line unchanged
        {"\"a\" = 1\n", "a", 1, "\"a\" "},  // quotes around the key go
        {"A=1\n", "a", 0, "A"},              // case counts
        {"ab=1\n", "a", 0, "ab"},
        {"#a=1\n", "#a", 0, "#a=1\n"},       // comments
        {";a=1\n", ";a", 0, ";a=1\n"},
        {"  #a=1\n", "#a", 1, "  #a"},       // only the first byte makes a comment
        {"", "", 0, ""},
        {"===\n", "\n", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        // The extra NUL lies within the string's own size, so the byte after the line's text is
        // one the matcher may write through data().
        line.push_back('\0');
        EXPECT_EQ(VLIBCFileLineKeyMatch(line.data(), c.key), c.match);
        EXPECT_STREQ(line.c_str(), c.after);
    }
}

TEST(FileLineKeyMatch, RefusesNullArguments)
{
    char line[] = "a=1";
    ClearError();
    // Null arguments give 0, the same as no match, so only the error code tells them apart.
    EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "a"), 0);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorGetFile(), "file_line_key_match");
    ClearError();
    EXPECT_EQ(VLIBCFileLineKeyMatch(line, nullptr), 0);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
}

// ---- VLIBCFileGetKeyValue ---------------------------------------------------

using FileGetKeyValueTest = TempDirTest;

TEST_F(FileGetKeyValueTest, ReadsValuesAsTheFormatSays)
{
    struct Case {
        const char *what;
        std::string text;
        const char *key;
        int flags;
        int ret;             // 0: key not found
        const char *value;   // when ret > 0
    };
    const std::string longValue(10000, 'v');
    // The result is the value's length plus one for its NUL: "two" gives 4, the 15-character
    // quoted value gives 16, and a blank or quoted empty value gives 1. A line with nothing after
    // "=" counts as not found, while blanks, quotes or a CR there yield an empty value. Without
    // the flag the first line of the key decides, even when it has no value.
    const Case cases[] = {
        {"plain", "a=1\nb=2\n", "b", 0, 2, "2"},
        {"last line without newline", "a=1\nb=two", "b", 0, 4, "two"},
        {"blanks and quotes", "  key  =  \"  quoted value \"  \n", "key", 0, 16, "  quoted value "},
        {"tabs and CRLF", "\tk\t=\tv w\t\r\n", "k", 0, 4, "v w"},
        {"value with =", "a=b=c\n", "a", 0, 4, "b=c"},
        {"leading =", "=k=v\n", "k", 0, 2, "v"},
        {"double =", "k==x\n", "k", 0, 3, "=x"},
        {"blank value", "k=   \n", "k", 0, 1, ""},
        {"empty quotes", "k=\"\"\n", "k", 0, 1, ""},
        {"CR alone", "k=\r\n", "k", 0, 1, ""},
        {"indented #", "  #k=1\n", "#k", 0, 2, "1"},
        {"prefix of another key", "key2=x\nkey=y\n", "key", 0, 2, "y"},
        {"first of two", "k=1\nk=2\n", "k", 0, 2, "1"},
        {"last of two", "k=1\nk=2\n", "k", VLIBC_KEY_LAST, 2, "2"},
        {"other flag bits ignored", "k=1\nk=2\n", "k", 0x10, 2, "1"},
        {"long line", "a=1\nk=" + longValue + "\n", "k", 0, 10001, longValue.c_str()},
        // With the flag a later line of the key that has no value does not
        // wipe out an earlier value.
        {"last, later one empty", "k=1\nk=\n", "k", VLIBC_KEY_LAST, 2, "1"},
        {"last, earlier one empty", "k\nk=2\n", "k", VLIBC_KEY_LAST, 2, "2"},
        {"empty file", "", "k", 0, 0, nullptr},
        {"key with = and nothing", "k=\n", "k", 0, 0, nullptr},
        {"key alone", "k\n", "k", 0, 0, nullptr},
        {"key alone, no newline", "k", "k", 0, 0, nullptr},
        {"first line of the key has no value", "k\nk=2\n", "k", 0, 0, nullptr},
        {"comment", "#k=1\n;k=2\n", "#k", 0, 0, nullptr},
        {"case counts", "K=1\n", "k", 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = File(c.text);
        // Far larger than any value and prefilled with Z, so on a miss the first byte must still
        // be Z.
        std::vector<char> buf(20000, 'Z');
        ClearError();
        EXPECT_EQ(VLIBCFileGetKeyValue(p.c_str(), c.key, buf.data(), static_cast<int>(buf.size()), c.flags),
                  c.ret);
        if (c.ret > 0) {
            EXPECT_STREQ(buf.data(), c.value);
        } else {
            EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_KEY_NOT_FOUND);
            EXPECT_STREQ(VLIBCErrorGetFile(), "file_get_key_value");
            EXPECT_EQ(buf[0], 'Z');
        }
        // The size alone, without a buffer.
        EXPECT_EQ(VLIBCFileGetKeyValue(p.c_str(), c.key, nullptr, 0, c.flags), c.ret);
    }
}

TEST_F(FileGetKeyValueTest, ValueMustFitWholeOrIsNotCopied)
{
    const fs::path p = File("four=abcd\nfive=abcde\n");
    char buf[5];
    std::memset(buf, 'Z', sizeof buf);
    // "abcd" needs 5 bytes with its NUL, exactly the buffer, so it is copied and 5 returned.
    EXPECT_EQ(VLIBCFileGetKeyValue(p.c_str(), "four", buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "abcd");

    std::memset(buf, 'Z', sizeof buf);
    ClearError();
    // "abcde" needs 6 bytes; the call fails and leaves all five bytes untouched, with no truncated
    // copy.
    EXPECT_EQ(VLIBCFileGetKeyValue(p.c_str(), "five", buf, sizeof buf, 0), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BUF_TOO_SMALL);
    EXPECT_EQ(std::string(buf, sizeof buf), "ZZZZZ");

    // Asked without a buffer, the needed size still comes back as 6.
    EXPECT_EQ(VLIBCFileGetKeyValue(p.c_str(), "five", nullptr, 0, 0), 6);

    // With the flag, a value that fits followed by one that does not leaves
    // the buffer as it was, not holding the earlier value.
    const fs::path twice = File("k=ab\nk=abcdefgh\n", "twice.conf");
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(VLIBCFileGetKeyValue(twice.c_str(), "k", buf, sizeof buf, VLIBC_KEY_LAST), -1);
    EXPECT_EQ(std::string(buf, sizeof buf), "ZZZZZ");
}

TEST_F(FileGetKeyValueTest, Failures)
{
    const fs::path p = File("k=v\n");
    char buf[8] = {};
    struct Case {
        const char *what;
        const char *path;
        const char *key;
        char *buf;
        int buflen;
        int flags;
        int code;
    };
    const std::string missing = (dir_ / "missing.conf").string();
    // Each row breaks one argument; every failure returns -1 and names the reader in the error. A
    // real buffer with size 0 is not a size query, which needs a null buffer, so it fails as too
    // small.
    const Case cases[] = {
        {"null path", nullptr, "k", buf, 8, 0, VLIBC_ERR_BAD_PARAMETER},
        {"null key", p.c_str(), nullptr, buf, 8, 0, VLIBC_ERR_BAD_PARAMETER},
        {"negative flags", p.c_str(), "k", buf, 8, -1, VLIBC_ERR_BAD_PARAMETER},
        {"null buffer with a size", p.c_str(), "k", nullptr, 8, 0, VLIBC_ERR_BAD_PARAMETER},
        {"negative size", p.c_str(), "k", buf, -1, 0, VLIBC_ERR_BAD_PARAMETER},
        {"missing file", missing.c_str(), "k", buf, 8, 0, VLIBC_ERR_OPEN},
        {"buffer of size 0", p.c_str(), "k", buf, 0, 0, VLIBC_ERR_BUF_TOO_SMALL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearError();
        EXPECT_EQ(VLIBCFileGetKeyValue(c.path, c.key, c.buf, c.buflen, c.flags), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), c.code);
        EXPECT_STREQ(VLIBCErrorGetFile(), "file_get_key_value");
    }
}

// ---- VLIBCFileSetKeyValue ---------------------------------------------------

using FileSetKeyValueTest = TempDirTest;

TEST_F(FileSetKeyValueTest, RewritesTheKeysLineAndKeepsTheRest)
{
    struct Case {
        const char *what;
        std::string before;
        const char *key;
        const char *value;
        const char *fmt;
        std::string after;
    };
    const std::string longLine = "x=" + std::string(9000, 'x') + "\n";
    // The rows show the writer's rules: the first line of the key gets the new value, later lines
    // of the key are removed, and every other line is copied byte for byte, even one holding a NUL
    // or a long line. A missing key is appended, after a newline if the last line lacks one. An
    // indented key keeps its indentation and the blank before "=", and the value is written
    // literally, never read as a format.
    const Case cases[] = {
        {"replace in the middle", "# head\na=1\nk=old\nb=2\n", "k", "new", nullptr,
         "# head\na=1\nk=new\nb=2\n"},
        {"indentation and blank before = stay", "  a =  old\n", "a", "v", nullptr, "  a =v\n"},
        {"later lines of the key dropped", "k=1\nx=2\n k = 3\nk\n", "k", "9", nullptr, "k=9\nx=2\n"},
        {"comments, CRLF and odd lines kept byte for byte",
         "#k=c\n;k=c\r\nz=1\r\n\n  \t\nno equals\n" + longLine + std::string("nul\0byte\n", 9) + "k=1",
         "k", "2", nullptr,
         "#k=c\n;k=c\r\nz=1\r\n\n  \t\nno equals\n" + longLine + std::string("nul\0byte\n", 9) + "k=2\n"},
        {"append after last newline", "a=1\n", "k", "v", nullptr, "a=1\nk=v\n"},
        {"append after open last line", "a=1", "k", "v", nullptr, "a=1\nk=v\n"},
        {"append to empty file", "", "k", "v", nullptr, "k=v\n"},
        {"append after empty line", "a=1\n\n", "k", "v", nullptr, "a=1\n\nk=v\n"},
        {"quoted format", "extramsg=\"old\"\nother=1\n", "extramsg", "Please reboot.", "%s=\"%s\"\n",
         "extramsg=\"Please reboot.\"\nother=1\n"},
        {"format without newline, appended", "a=1", "k", "v", "%s: %s", "a=1\nk: v"},
        {"line of the key without =", "a=1\nk\nb=2\n", "k", "v", nullptr, "a=1\nk=v\nb=2\n"},
        {"line of the key starting with =", "=k=old\n", "k", "v", nullptr, "k=v\n"},
        {"value that looks like a format", "k=1\n", "k", "%s%n%d", nullptr, "k=%s%n%d\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = File(c.before);
        // Each rewrite returns 1; with a format such as "%s: %s" the output is exactly the
        // format's, so an appended line without a newline stays without one.
        EXPECT_EQ(VLIBCFileSetKeyValue(p.c_str(), c.key, c.value, c.fmt), 1);
        EXPECT_EQ(ReadAll(p), c.after);
        // Every case reuses test.conf, so the listing must hold that name alone.
        EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{"test.conf"});  // no temporary left
    }
}

TEST_F(FileSetKeyValueTest, WriteThenReadBack)
{
    // Starts from a missing file, so the first call creates it and the second appends.
    const fs::path p = dir_ / "VERSION";
    ASSERT_EQ(VLIBCFileSetKeyValue(p.c_str(), "majorversion", "6", nullptr), 1);
    ASSERT_EQ(VLIBCFileSetKeyValue(p.c_str(), "buildnumber", "7321", "%s=\"%s\"\n"), 1);
    ASSERT_EQ(VLIBCFileSetKeyValue(p.c_str(), "majorversion", "7", nullptr), 1);
    char buf[16];
    // majorversion was rewritten in place, so it reads back as 7 with size 2.
    EXPECT_EQ(VLIBCFileGetKeyValue(p.c_str(), "majorversion", buf, sizeof buf, 0), 2);
    EXPECT_STREQ(buf, "7");
    // The quotes written by the format are removed on reading, so buildnumber reads back as 7321,
    // four characters plus the NUL.
    EXPECT_EQ(VLIBCFileGetKeyValue(p.c_str(), "buildnumber", buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "7321");
    EXPECT_EQ(ReadAll(p), "majorversion=7\nbuildnumber=\"7321\"\n");
}

TEST_F(FileSetKeyValueTest, CreatesMissingFileFollowingUmask)
{
    const fs::path p = dir_ / "new.conf";
    // The mask is restored right after the call so no later test creates files under 027; the new
    // file's mode must show the mask, 0640.
    const mode_t old = umask(027);
    EXPECT_EQ(VLIBCFileSetKeyValue(p.c_str(), "k", "v", nullptr), 1);
    umask(old);
    EXPECT_EQ(ReadAll(p), "k=v\n");
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileSetKeyValueTest, KeepsOwnerGroupAndModeBits)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file another owner";
    const fs::path p = File("k=1\n");
    ASSERT_EQ(chown(p.c_str(), 1234, 5678), 0);
    // The set-ID bits are included since a change of owner on Linux can clear them; they survive
    // only if the mode is applied after the owner.
    ASSERT_EQ(chmod(p.c_str(), 06751), 0);  // set-ID bits included
    ASSERT_EQ(VLIBCFileSetKeyValue(p.c_str(), "k", "2", nullptr), 1);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 06751u);
    EXPECT_EQ(ReadAll(p), "k=2\n");
}

TEST_F(FileSetKeyValueTest, RefusesWhatItCannotRewriteAndLeavesItAlone)
{
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink((dir_ / "nowhere" / "x").c_str(), (dir_ / "dangling").c_str()), 0);
    File("k=1\n", "plain");
    struct Case {
        const char *what;
        fs::path path;
        int code;
    };
    // Each row is a path the writer cannot replace with a renamed copy; all fail as open errors.
    const Case cases[] = {
        {"directory", dir_, VLIBC_ERR_OPEN},
        // The rename would replace the pipe (or a device) by a plain file.
        {"named pipe", dir_ / "fifo", VLIBC_ERR_OPEN},
        {"link that points nowhere", dir_ / "dangling", VLIBC_ERR_OPEN},
        {"missing directory", dir_ / "nodir" / "x.conf", VLIBC_ERR_OPEN},
        {"below a plain file", dir_ / "plain" / "x.conf", VLIBC_ERR_OPEN},
    };
    // Snapshot so the test can show that no case created or removed anything in the directory.
    const auto before = DirEntries(dir_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearError();
        EXPECT_EQ(VLIBCFileSetKeyValue(c.path.c_str(), "k", "v", nullptr), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), c.code);
        EXPECT_STREQ(VLIBCErrorGetFile(), "file_set_key_value");
    }
    EXPECT_EQ(DirEntries(dir_), before);
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
    EXPECT_EQ(ReadAll(dir_ / "plain"), "k=1\n");
}

TEST_F(FileSetKeyValueTest, RefusesNullArguments)
{
    const std::string p = (dir_ / "x.conf").string();
    // Each tuple nulls one argument, and no call may create the file.
    for (auto [path, key, value] : {std::tuple<const char *, const char *, const char *>{nullptr, "k", "v"},
                                    {p.c_str(), nullptr, "v"},
                                    {p.c_str(), "k", nullptr}}) {
        ClearError();
        EXPECT_EQ(VLIBCFileSetKeyValue(path, key, value, nullptr), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    }
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(FileSetKeyValueTest, TooLongForATemporaryNameIsRefused)
{
    // The temporary name is the path plus ".XXXXXX", at most 4095 characters.
    fs::path deep = dir_;
    // Adds 201 characters per step, a slash and a 200-character name under the usual 255-byte name
    // limit, until the directory path reaches 3900.
    while (deep.string().size() < 3900)
        deep /= std::string(200, 'd');
    ASSERT_TRUE(fs::create_directories(deep));
    // The file name fills the path to exactly 4090 characters; with ".XXXXXX" the temporary name
    // would need 4097, above 4095, so the writer must refuse before touching the file.
    std::string name(4090 - deep.string().size() - 1, 'f');
    const fs::path p = deep / name;
    ASSERT_EQ(p.string().size(), 4090u);
    WriteAll(p, "k=1\n");
    ClearError();
    EXPECT_EQ(VLIBCFileSetKeyValue(p.c_str(), "k", "2", nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN);
    EXPECT_EQ(ReadAll(p), "k=1\n");
    // Only the original file is in the directory, so no temporary was made.
    EXPECT_EQ(DirEntries(deep), std::vector<std::string>{name});
}

// A file that exists but cannot be read must never be replaced: it may hold
// lines that the writer cannot see.
TEST_F(FileSetKeyValueTest, UnreadableFileIsLeftUntouched)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the writer as another user";
    uid_t uid;
    gid_t gid;
    NobodyIds(&uid, &gid);
    // The directory belongs to the user, so a temporary could be made there; only the unreadable
    // file can cause the refusal.
    ASSERT_EQ(chown(dir_.c_str(), uid, gid), 0);
    const fs::path p = File("keep=1\nk=old\n");
    ASSERT_EQ(chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(p.c_str(), 0200), 0);  // write-only for its owner

    // Runs as the unprivileged user and returns a distinct code for each check, so a failure
    // points at its step.
    const int rc = RunAsNobody(uid, gid, [&] {
        if (access(p.c_str(), R_OK) == 0)
            return 10;  // the setup did not take
        if (VLIBCFileSetKeyValue(p.c_str(), "k", "new", nullptr) != -1)
            return 1;
        if (VLIBCErrorGetCode() != VLIBC_ERR_OPEN)
            return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // The file keeps both lines, and no temporary remains.
    EXPECT_EQ(ReadAll(p), "keep=1\nk=old\n");
    EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{"test.conf"});
}

// Failures after the temporary file exists leave the old file and no
// temporary file behind.
TEST_F(FileSetKeyValueTest, FailedRewriteLeavesOldFileAndNoTemporary)
{
    // Over 20000 bytes, far above the 4096-byte limit set in the child, so the copy must fail
    // partway.
    const std::string before = "a=1\n" + std::string(20000, '#') + "\nk=old\n";
    const fs::path p = File(before);

    // The copy cannot be written: a file-size limit below the file's size.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            _exit(10);
        if (VLIBCFileSetKeyValue(p.c_str(), "k", "new", nullptr) != -1)
            _exit(1);
        // Exit codes 10, 1 and 2 tell apart a failed setup, a call that did not fail and a wrong
        // error code.
        _exit(VLIBCErrorGetCode() == VLIBC_ERR_WRITE ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent sees the old file byte for byte, with no temporary left.
    EXPECT_EQ(ReadAll(p), before);
    EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{"test.conf"});
}

TEST_F(FileSetKeyValueTest, FailedTemporaryOrOwnerChangeLeavesOldFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the writer as another user";
    uid_t uid;
    gid_t gid;
    NobodyIds(&uid, &gid);

    // A directory the user may not write to: no temporary file can be made.
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    // Both directories must be searchable by the user, while "locked" stays owned by root, so the
    // user cannot create files in it.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
    const fs::path inLocked = locked / "a.conf";
    WriteAll(inLocked, "k=old\n");
    // The file itself is writable by anyone, so the failure can only come from making the
    // temporary in its directory.
    ASSERT_EQ(chmod(inLocked.c_str(), 0666), 0);

    // A writable directory, but the file's group is one the user cannot give
    // a file: the owner change of the copy fails.
    const fs::path open = dir_ / "open";
    fs::create_directory(open);
    // Owned by the user, so the temporary can be made here.
    ASSERT_EQ(chown(open.c_str(), uid, gid), 0);
    const fs::path inOpen = open / "b.conf";
    WriteAll(inOpen, "k=old\n");
    // Group 0 is one the user is not in once setgroups(0) has run in the child, so giving the copy
    // this group fails.
    ASSERT_EQ(chown(inOpen.c_str(), uid, 0), 0);

    const int rc = RunAsNobody(uid, gid, [&] {
        if (VLIBCFileSetKeyValue(inLocked.c_str(), "k", "new", nullptr) != -1)
            return 1;
        if (VLIBCErrorGetCode() != VLIBC_ERR_OPEN)
            return 2;
        if (VLIBCFileSetKeyValue(inOpen.c_str(), "k", "new", nullptr) != -1)
            return 3;
        // The failed owner change is expected to be reported as a write error, not an open error.
        if (VLIBCErrorGetCode() != VLIBC_ERR_WRITE)
            return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadAll(inLocked), "k=old\n");
    EXPECT_EQ(ReadAll(inOpen), "k=old\n");
    // Neither directory may keep a temporary after the failed calls.
    EXPECT_EQ(DirEntries(locked), std::vector<std::string>{"a.conf"});
    EXPECT_EQ(DirEntries(open), std::vector<std::string>{"b.conf"});
}
