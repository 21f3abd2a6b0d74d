#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(FILE *fp)
{
    std::string out;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
    return out;
}

std::string ReadFile(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a shell command line through a pipe and returns what it printed
// together with the close result.
struct ShResult {
    std::string out;
    int status;
};

ShResult Sh(const char *mode, const char *script)
{
    FILE *fp = VLIBCProcPopen("/bin/sh", mode, "-c", script, nullptr);
    if (!fp)
        return {"<open failed>", -2};
    std::string out = ReadAll(fp);
    return {out, VLIBCProcPclose(fp)};
}

std::set<int> OpenFds()
{
    std::set<int> fds;
    for (const auto &e : fs::directory_iterator("/proc/self/fd"))
        fds.insert(std::stoi(e.path().filename().string()));
    return fds;
}

// Waits up to about five seconds for a forked child; one still running then
// is killed, so that a child stuck on the lock fails the test, not hangs it.
int WaitBounded(pid_t pid)
{
    int status = -1;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/vlibc-popen-XXXXXX";
        if (mkdtemp(tmpl))
            path_ = tmpl;
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

TEST(ProcPopen, ReadsWhatTheProgramPrints)
{
    FILE *fp = VLIBCProcPopen("/bin/echo", "r", "hello", "world", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "hello world\n");
    EXPECT_EQ(VLIBCProcPclose(fp), 0);
    EXPECT_EQ(gPopenList, nullptr);

    // The path is argument zero; no search of PATH.
    EXPECT_EQ(Sh("r", "echo \"$0\"").out, "/bin/sh\n");
    char arg0[] = "named", arg1[] = "-c", arg2[] = "head -c 6 /proc/$$/cmdline; echo \"$0\" \"$1\"";
    char arg3[] = "x", arg4[] = "y z";
    char *const argv[] = {arg0, arg1, arg2, arg3, arg4, nullptr};
    fp = VLIBCProcPopenV("/bin/sh", "r", argv);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), std::string("named\0x y z\n", 12));
    EXPECT_EQ(VLIBCProcPclose(fp), 0);
}

// The shell applies a command's redirections to its own descriptors while the
// command runs: the scripts read the shell's descriptors in a substitution.
TEST(ProcPopen, ReadModesRouteOutputAndError)
{
    const char *script = "echo out; echo err >&2; l=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$l\" >&2";
    const struct {
        const char *mode;
        std::string want;
    } cases[] = {
        {"r", "out\n"},  // error and input on /dev/null
        {"rB", "out\nerr\n/dev/null\npipe:X\npipe:X\n"},
        {"rE", "err\n/dev/null\n/dev/null\npipe:X\n"},
        {"rEB", "out\nerr\n/dev/null\npipe:X\npipe:X\n"},  // the later letter wins
        {"rBE", "err\n/dev/null\n/dev/null\npipe:X\n"},
        {"rrBeB", "out\nerr\n/dev/null\npipe:X\npipe:X\n"},  // repeats are harmless
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ShResult r = Sh(c.mode, script);
        // Pipe inode numbers differ per run.
        std::string out;
        for (std::size_t i = 0; i < r.out.size(); ++i) {
            if (r.out.compare(i, 6, "pipe:[") == 0) {
                out += "pipe:X";
                i = r.out.find(']', i);
            } else {
                out += r.out[i];
            }
        }
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(r.status, 0);
    }
    // With "r" alone, the error line went to /dev/null, not into the pipe.
    EXPECT_EQ(Sh("r", "readlink /proc/$$/fd/0 /proc/$$/fd/2").out, "/dev/null\n/dev/null\n");
}

TEST(ProcPopen, WriteModeFeedsTheProgramsInput)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const char *mode : {"w", "wB", "wE"}) {  // "B" and "E" do nothing with "w"
        SCOPED_TRACE(mode);
        const fs::path data = dir.path() / "data", fds = dir.path() / "fds";
        FILE *fp = VLIBCProcPopen("/bin/sh", mode, "-c",
                                  "cat > \"$0\"; l=$(readlink /proc/$$/fd/1 /proc/$$/fd/2); echo \"$l\" > \"$1\"",
                                  data.c_str(), fds.c_str(), nullptr);
        ASSERT_NE(fp, nullptr);
        ASSERT_GE(std::fputs("line one\nline two\n", fp), 0);
        EXPECT_EQ(VLIBCProcPclose(fp), 0);  // flushes, closes, waits
        EXPECT_EQ(ReadFile(data), "line one\nline two\n");
        EXPECT_EQ(ReadFile(fds), "/dev/null\n/dev/null\n");
    }
}

TEST(ProcPclose, ReturnsTheRawWaitStatus)
{
    const struct {
        const char *script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 1", 256},
        {"exit 255", 255 << 8},
        {"kill -TERM $$", SIGTERM},  // ended by a signal: not decoded
    };
    for (const auto &c : cases)
        EXPECT_EQ(Sh("r", c.script).status, c.status) << c.script;

    // A program that cannot be executed: the child ends with 127.
    for (const char *path : {"/nonexistent/program", "/dev/null", "sh"}) {
        FILE *fp = VLIBCProcPopen(path, "r", nullptr);
        ASSERT_NE(fp, nullptr) << path;
        EXPECT_EQ(ReadAll(fp), "");
        EXPECT_EQ(VLIBCProcPclose(fp), 32512) << path;
    }
}

TEST(ProcPclose, NoChildToWaitForGivesZero)
{
    // With SIGCHLD ignored the kernel reaps the child itself.
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ign, &old), 0);
    ShResult r = Sh("r", "echo hi; exit 3");
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_EQ(r.status, 0);
}

TEST(ProcPclose, StreamsNotFromTheOpensAreLeftAlone)
{
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);

    FILE *plain = std::fopen("/dev/null", "r");
    ASSERT_NE(plain, nullptr);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcPclose(plain), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_PCLOSE);
    EXPECT_EQ(std::fclose(plain), 0);  // still open, still ours

    FILE *fp = VLIBCProcPopen("/bin/true", "r", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(VLIBCProcPclose(fp), 0);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcPclose(fp), -1);  // compares the pointer only
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_PCLOSE);
    EXPECT_STREQ(VLIBCErrorGetFile(), "proc_popen");
}

TEST(ProcPopen, BadArgumentsAreRefusedBeforeAnyPipe)
{
    const std::set<int> before = OpenFds();
    char arg0[] = "/bin/true";
    char *const argv[] = {arg0, nullptr};
    for (const char *mode : {"", "rw", "wr", "x", "rq", "r ", "R", "Be"}) {
        SCOPED_TRACE(mode);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCProcPopenV("/bin/true", mode, argv), nullptr);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    }
    const struct {
        const char *what;
        std::function<FILE *()> open;
    } missing[] = {
        {"vector, no path", [&] { return VLIBCProcPopenV(nullptr, "r", argv); }},
        {"vector, no mode", [&] { return VLIBCProcPopenV("/bin/true", nullptr, argv); }},
        {"vector, no arguments", [] { return VLIBCProcPopenV("/bin/true", "r", nullptr); }},
        {"list, no path", [] { return VLIBCProcPopen(nullptr, "r", nullptr); }},
        {"list, no mode", [] { return VLIBCProcPopen("/bin/true", nullptr, nullptr); }},
    };
    for (const auto &c : missing) {
        SCOPED_TRACE(c.what);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(c.open(), nullptr);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    }
    EXPECT_EQ(OpenFds(), before);
    EXPECT_EQ(gPopenList, nullptr);
}

TEST(ProcPopen, NoPipeMeansExecError)
{
    // Lower the descriptor limit to the lowest free descriptor.
    const int lowest = open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    VLIBCErrorSet(0, nullptr, 0);
    FILE *fp = VLIBCProcPopen("/bin/true", "r", nullptr);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_EXEC);
    EXPECT_EQ(gPopenList, nullptr);
}

TEST(ProcPopen, CallersEndIsInheritableUnlessAskedOtherwise)
{
    for (const char *mode : {"r", "re"}) {
        SCOPED_TRACE(mode);
        const bool keep = mode[1] == 'e';
        FILE *fp = VLIBCProcPopen("/bin/sh", mode, "-c", "sleep 5", nullptr);
        ASSERT_NE(fp, nullptr);
        const int fd = fileno(fp);
        EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, keep);
        // A program started some other way sees the stream only without "e".
        const std::string test = "test -e /proc/self/fd/" + std::to_string(fd);
        EXPECT_EQ(std::system(test.c_str()) == 0, !keep);
        // Closing our end before the child is done: collect it all the same.
        kill(gPopenList->pid, SIGKILL);
        EXPECT_EQ(VLIBCProcPclose(fp), SIGKILL);
    }
}

TEST(ProcPopen, NewChildHoldsNoEndOfOtherOpenPipes)
{
    FILE *writer = VLIBCProcPopen("/bin/cat", "w", nullptr);  // waits for our input
    ASSERT_NE(writer, nullptr);
    FILE *reader = VLIBCProcPopen("/bin/sh", "r", "-c", "ls /proc/$$/fd", nullptr);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(gPopenList->fp, reader);  // newest first
    ASSERT_EQ(gPopenList->next->fp, writer);
    EXPECT_EQ(gPopenList->next->next, nullptr);

    std::set<int> child_fds;
    std::istringstream in(ReadAll(reader));
    for (int fd; in >> fd;)
        child_fds.insert(fd);
    EXPECT_EQ(child_fds.count(0) + child_fds.count(1) + child_fds.count(2), 3u);
    EXPECT_EQ(child_fds.count(fileno(writer)), 0u) << "the writer's end leaked into the second child";
    EXPECT_EQ(VLIBCProcPclose(reader), 0);
    // Only this process held the writer's end: closing it ends cat.
    EXPECT_EQ(VLIBCProcPclose(writer), 0);
    EXPECT_EQ(gPopenList, nullptr);
}

TEST(ProcPopen, CredentialResetBeforeTheExec)
{
    constexpr uid_t kOwner = 65534;  // the system's "nobody", group 65534
    if (geteuid() != 0)
        GTEST_SKIP() << "running a program as another user needs root";
    const passwd *pw = getpwuid(kOwner);
    if (!pw || pw->pw_gid != kOwner)
        GTEST_SKIP() << "no user 65534:65534 here";

    // A shell of that user's, in a directory the user can enter. No set-ID
    // bit: the switch is the library's doing.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const fs::path sh = dir.path() / "sh";
    ASSERT_TRUE(fs::copy_file("/bin/sh", sh));
    ASSERT_EQ(chown(sh.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(chmod(sh.c_str(), 0755), 0);

    FILE *fp = VLIBCProcPopen(sh.c_str(), "rp", "-c", "grep -E '^(Uid|Gid|Groups):' /proc/self/status", nullptr);
    ASSERT_NE(fp, nullptr);
    // Real, effective, saved and file-system ids, and the groups: all the owner's.
    EXPECT_EQ(ReadAll(fp), "Uid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\nGroups:\t65534 \n");
    EXPECT_EQ(VLIBCProcPclose(fp), 0);
}

TEST(ProcPopenForkHandler, ChildOfAHeldLockFindsItFree)
{
    VLIBCProcPopenListLock();
    ASSERT_EQ(gPopenListLock, 1);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(gPopenListLock == 0 ? 0 : 1);
    VLIBCProcPopenListUnlock();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitBounded(pid), 0);
    EXPECT_EQ(gPopenListLock, 0);
}

TEST(ProcPopenForkHandler, ChildCanOpenPipesWhileAnotherThreadHoldsTheLock)
{
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        VLIBCProcPopenListLock();
        held = true;
        while (!release)
            std::this_thread::yield();
        VLIBCProcPopenListUnlock();
    });
    while (!held)
        std::this_thread::yield();

    const pid_t pid = fork();
    if (pid == 0) {
        // Would spin forever on the copied lock without the handler.
        FILE *fp = VLIBCProcPopen("/bin/echo", "r", "child", nullptr);
        if (!fp)
            _exit(2);
        char line[16] = {};
        const bool ok = std::fgets(line, sizeof line, fp) && std::string(line) == "child\n";
        _exit(ok && VLIBCProcPclose(fp) == 0 ? 0 : 3);
    }
    const int status = pid > 0 ? WaitBounded(pid) : -1;
    release = true;
    holder.join();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
