// The preload shim on its own, on the host: a small probe program makes the
// calls the shim answers, with and without the shim loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "shim/journal.h"
#include "support/device_test.h"

namespace fs = std::filesystem;

namespace {

// status stays -1 when the pipe cannot be made or the child does not exit normally.
struct Result {
    int status = -1;
    std::string out;
};

// Runs argv with exactly the environment given; returns exit status and
// standard output.
Result RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    // execve does no PATH lookup, so argv[0] must be a full path; the child exits 127 if exec
    // fails, and standard error is inherited rather than captured.
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char *> a, e;
        for (auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        for (auto &s : env)
            e.push_back(const_cast<char *>(s.c_str()));
        e.push_back(nullptr);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    close(pipefd[1]);
    Result r;
    char buf[4096];
    ssize_t n;
    // The pipe is drained before waitpid so that a child with a lot of output cannot block on a
    // full pipe.
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string ReadAll(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Journal lines without the pid column: "405\t<pid>\t1\t38" -> "405 1 38".
std::vector<std::string> Events(const fs::path &journal, const std::string &kind)
{
    std::vector<std::string> out;
    for (const auto &line : Lines(ReadAll(journal))) {
        std::vector<std::string> f;
        std::string cur;
        for (char c : line) {
            if (c == '\t') {
                f.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        f.push_back(cur);
        // Field 1, the pid, is dropped, so "sleep\t12\tsleep\t30000000" becomes "sleep sleep
        // 30000000"; lines of another kind, or with fewer than three fields, are skipped.
        if (f.size() < 3 || f[0] != kind)
            continue;
        std::string ev = f[0];
        for (size_t i = 2; i < f.size(); ++i)
            ev += " " + f[i];
        out.push_back(ev);
    }
    return out;
}

class ShimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X's, giving each test its own directory, which TearDown removes
        // again.
        char tmpl[] = "/tmp/varn-shim-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Both come from the build tree, and the tests stop at once if either has not been built.
        shim_ = fs::path(sim::test::BuildDir()) / "sim/shim/libvarnshim.so";
        probe_ = fs::path(sim::test::BuildDir()) / "sim/shim/shim_probe";
        ASSERT_TRUE(fs::exists(shim_)) << shim_;
        ASSERT_TRUE(fs::exists(probe_)) << probe_;
        journal_ = dir_ / "journal";
        progress_ = dir_ / "progress";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> ShimEnv(std::vector<std::string> extra = {}) const
    {
        // Only these variables reach the child, plus any extras appended after them, because
        // RunProgram passes exactly this list.
        std::vector<std::string> env = {
            "LD_PRELOAD=" + shim_.string(),
            "VARN_SHIM_JOURNAL=" + journal_.string(),
            "VARN_SHIM_PROGRESS=" + progress_.string(),
            "PATH=/usr/bin:/bin",
        };
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    Result Probe(std::vector<std::string> args, const std::vector<std::string> &env) const
    {
        // The probe path becomes argv[0], which execve needs as a full path.
        args.insert(args.begin(), probe_.string());
        return RunProgram(args, env);
    }

    fs::path dir_, shim_, probe_, journal_, progress_;
};

}  // namespace

TEST_F(ShimTest, Syscall405AnswersEnosysByDefaultAndIsRecorded)
{
    // Each command word is followed by its argument; a 405 line prints the argument, the return
    // value and the error number, and the journal keeps the argument and error but not the return
    // value.
    auto r = Probe({"405", "1", "405", "0", "405", "7", "getpid"}, ShimEnv());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "405 1 -1 38\n405 0 -1 38\n405 7 -1 38\ngetpid ok\n");
    EXPECT_EQ(Events(journal_, "405"),
              (std::vector<std::string>{"405 1 38", "405 0 38", "405 7 38"}));
}

TEST_F(ShimTest, Syscall405ErrorsAreChosenPerArgument)
{
    // By name, by number, and 0 for success.
    auto r = Probe({"405", "1", "405", "0"}, ShimEnv({"VARN_SHIM_405_1=EIO", "VARN_SHIM_405_0=0"}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "405 1 -1 5\n405 0 0 0\n");

    // Removing the journal lets Events see only the second run's lines.
    fs::remove(journal_);
    // Argument 1 has no setting here, so it falls back to the default of 38, while argument 0
    // takes the numeric 12.
    r = Probe({"405", "1", "405", "0"}, ShimEnv({"VARN_SHIM_405_0=12"}));
    EXPECT_EQ(r.out, "405 1 -1 38\n405 0 -1 12\n");
    EXPECT_EQ(Events(journal_, "405"), (std::vector<std::string>{"405 1 38", "405 0 12"}));
}

TEST_F(ShimTest, SleepsAreRecordedAndCutShort)
{
    const auto start = std::chrono::steady_clock::now();
    // The journal records the requested time in microseconds, so sleep 30 becomes 30 × 1000000 =
    // 30000000; the 30-second sleep alone would exceed the 5-second limit.
    auto r = Probe({"sleep", "30", "usleep", "5000000", "nanosleep", "2500000"}, ShimEnv());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "sleep 0\nusleep 0\nnanosleep 0\n");
    EXPECT_LT(took, std::chrono::seconds(5)) << "sleeps were not cut short";
    EXPECT_EQ(Events(journal_, "sleep"),
              (std::vector<std::string>{"sleep sleep 30000000", "sleep usleep 5000000",
                                        "sleep nanosleep 2500000"}));
}

TEST_F(ShimTest, EveryProgressWriteIsRecordedInOrder)
{
    // Rewritten in place without truncation, as the updater does: the second
    // line is shorter and leaves the tail of the first.
    auto r = Probe({"write", progress_.string(), "P:100:      ", "write", progress_.string(),
                    "C:0:      ", "write", (dir_ / "other").string(), "X:1:"},
                   ShimEnv());
    ASSERT_EQ(r.status, 0);
    // The second entry is 12 characters long, not the 10 that were written: "C:0:" plus the two
    // trailing blanks left from "P:100:      ". So the journal records the file's content after
    // each write, and the write to "other" is not recorded at all.
    EXPECT_EQ(Events(journal_, "progress"),
              (std::vector<std::string>{"progress P:100:      ", "progress C:0:        "}));
    EXPECT_EQ(ReadAll(progress_), "C:0:        ");
}

TEST_F(ShimTest, TheClockStandsWhereItWasSet)
{
    // The sleep between the two readings does not advance the pinned time, and all three values
    // the probe prints stay equal.
    auto r = Probe({"clock", "sleep", "2", "clock"}, ShimEnv({"VARN_SHIM_CLOCK=1710000000"}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "clock 1710000000 1710000000 1710000000\nsleep 0\nclock 1710000000 1710000000 1710000000\n");
    // Unset, it is the real clock.
    r = Probe({"clock"}, ShimEnv());
    EXPECT_NE(r.out, "clock 1710000000 1710000000 1710000000\n");
    // Adding 6 skips "clock " to reach the first reading.
    EXPECT_GT(std::atoll(r.out.c_str() + 6), 1710000000LL);
}

TEST_F(ShimTest, ProgramsStartedLaterRunWithoutTheShim)
{
    // The probe reports its own environment, in which the shim has removed LD_PRELOAD and its
    // journal variable while PATH is kept.
    auto r = Probe({"env", "LD_PRELOAD", "env", "VARN_SHIM_JOURNAL", "env", "PATH"},
                   ShimEnv({"VARN_SHIM_405_1=EIO"}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "LD_PRELOAD unset\nVARN_SHIM_JOURNAL unset\nPATH=/usr/bin:/bin\n");
}

TEST_F(ShimTest, TheProgramsOwnPeakMemoryIsRecordedAtItsExit)
{
    auto r = Probe({"getpid"}, ShimEnv());
    ASSERT_EQ(r.status, 0);
    const auto peaks = Events(journal_, "peak_rss");
    ASSERT_EQ(peaks.size(), 1u);
    // Adding 9 skips "peak_rss " to reach the value in KiB.
    EXPECT_GT(std::atol(peaks[0].c_str() + 9), 0L) << peaks[0];
}

TEST_F(ShimTest, WithoutTheShimTheCallIsTheKernels)
{
    // Without LD_PRELOAD the call reaches the kernel directly, and no journal is created.
    auto r = Probe({"405", "1"}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(r.status, 0);
    // This kernel has no call 405.
    EXPECT_EQ(r.out, "405 1 -1 38\n");
    EXPECT_FALSE(fs::exists(journal_));
}

TEST(ShimJournal, ParsesEventsAndNormalizesProgress)
{
    // The "garbage" line has no tabs and is ignored; the escaped \t in "weird\\ttext" is decoded
    // to a tab, and trailing blanks plus a trailing colon are removed from progress lines.
    const std::string text =
        "405\t12\t1\t38\n"
        "sleep\t12\tsleep\t1000000\n"
        "progress\t12\tA:10:      \n"
        "progress\t12\tC:0:        \n"
        "progress\t12\tA:-21:      \n"
        "progress\t12\tweird\\ttext  \n"
        "405\t12\t0\t5\n"
        "peak_rss\t12\t5120\n"
        "garbage\n";
    const sim::ShimJournal j = sim::ParseShimJournal(text);
    EXPECT_EQ(j.SyscallTexts(), (std::vector<std::string>{"405 1", "405 0"}));
    ASSERT_EQ(j.syscalls.size(), 2u);
    EXPECT_EQ(j.syscalls[1].error, 5);
    ASSERT_EQ(j.sleeps.size(), 1u);
    EXPECT_EQ(j.sleeps[0].requested_us, 1000000);
    EXPECT_EQ(j.ProgressLines(),
              (std::vector<std::string>{"A:10", "C:0", "A:-21", "weird\ttext"}));
    EXPECT_EQ(sim::NormalizeProgress("P:100:      "), "P:100");
    EXPECT_EQ(j.peak_rss_kib, 5120);
    // With no peak_rss line in the journal, the value stays at -1.
    EXPECT_EQ(sim::ParseShimJournal("405\t12\t1\t38\n").peak_rss_kib, -1);
}

TEST(ShimJournal, FaultsBecomeTheShimsSettings)
{
    // Each fault becomes an environment setting with the error given as a number, and LD_PRELOAD
    // points at the shim's path on the device; argument 2, an unknown error name and a missing '='
    // are each refused.
    const auto env = sim::ShimEnvironment({"syscall405.1=EIO", "syscall405.0=0"});
    std::map<std::string, std::string> m(env.begin(), env.end());
    EXPECT_EQ(m.at("LD_PRELOAD"), sim::kShimDevicePath);
    EXPECT_EQ(m.at("VARN_SHIM_405_1"), "5");
    EXPECT_EQ(m.at("VARN_SHIM_405_0"), "0");
    EXPECT_THROW(sim::ShimEnvironment({"syscall405.2=EIO"}), std::invalid_argument);
    EXPECT_THROW(sim::ShimEnvironment({"syscall405.1=EWHAT"}), std::invalid_argument);
    EXPECT_THROW(sim::ShimEnvironment({"syscall405.1"}), std::invalid_argument);
}

TEST_F(ShimTest, OtherProgramsPassTheShimOn)
{
    // A wrapper that is not the target keeps the shim for what it starts;
    // the target acts and drops it.
    auto r = RunProgram({"/usr/bin/env", probe_.string(), "405", "1", "env", "LD_PRELOAD"},
                        ShimEnv({"VARN_SHIM_TARGET=shim_probe", "VARN_SHIM_405_1=EIO"}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "405 1 -1 5\nLD_PRELOAD unset\n");

    fs::remove(journal_);
    r = Probe({"405", "1", "env", "LD_PRELOAD"},
              ShimEnv({"VARN_SHIM_TARGET=updater", "VARN_SHIM_405_1=EIO"}));
    // With the target set to "updater" the probe is not the target, so its call goes to the kernel
    // (38), LD_PRELOAD stays set, and no journal is written.
    EXPECT_EQ(r.out, "405 1 -1 38\nLD_PRELOAD=" + shim_.string() + "\n");
    EXPECT_FALSE(fs::exists(journal_));
}
