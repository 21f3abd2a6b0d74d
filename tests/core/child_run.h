// Helpers for tests that must look at a process from the inside: run test
// code in a forked child (credentials, signal dispositions and limits
// changed there stay there) and collect what it reports and logs.
#ifndef TESTS_CORE_CHILD_RUN_H
#define TESTS_CORE_CHILD_RUN_H

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace childrun {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const fs::path &p, const std::string &text, mode_t mode = 0644)
{
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(p.c_str(), mode);
}

// A directory of its own under /tmp; others may enter it (mode 0755), so
// that a child running as another user can reach the programs in it.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/vlibc-test-XXXXXX";
        if (mkdtemp(tmpl))
            path_ = tmpl;
        chmod(path_.c_str(), 0755);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }
    fs::path operator/(const std::string &name) const { return path_ / name; }

private:
    fs::path path_;
};

struct ChildResult {
    int status = -1;   // raw wait status of the child
    std::string out;   // what the code returned
    std::string log;   // its standard error, syslog lines included
    bool Exited() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs fn in a forked child and returns what it returned. The child's
// syslog lines are copied to its standard error (LOG_PERROR), which is
// captured, so that log texts can be checked without a syslog daemon.
inline ChildResult RunInChild(const std::function<std::string()> &fn)
{
    TempDir dir;
    const fs::path outPath = dir / "out";
    const fs::path logPath = dir / "log";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Both files are opened before fn runs: it may give up root.
        const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (logFd > STDERR_FILENO) {
            dup2(logFd, STDERR_FILENO);
            close(logFd);
        }
        const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        openlog("vlibc-test", LOG_PERROR, LOG_USER);
        const std::string result = fn();
        const bool written =
            outFd >= 0 && write(outFd, result.data(), result.size()) == static_cast<ssize_t>(result.size());
        _exit(written ? 0 : 99);
    }
    ChildResult r;
    if (pid < 0)
        return r;
    while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    r.out = ReadFile(outPath);
    r.log = ReadFile(logPath);
    return r;
}

// Waits (bounded) until a file appears with content; for results written by
// processes that nobody waits for.
inline std::string WaitForFile(const fs::path &p, std::chrono::seconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::string text = ReadFile(p);
        if (!text.empty() && text.back() == '\n')
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ReadFile(p);
}

}  // namespace childrun

#endif
