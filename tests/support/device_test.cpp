// GoogleTest helper for tests that run inside the simulated device.
#include "device_test.h"

#include <gtest/gtest-spi.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>


namespace sim::test {

namespace {

// Inside the device every part result of gtest goes to this reporter (it
// replaces whatever reporter the test had, fake ones included), and each
// failure travels to the test at once (the code may crash later) as
// u32 length, then "type\0file\0line\0message".
class ForwardingReporter : public ::testing::ScopedFakeTestPartResultReporter {
public:
    // The scoped fake reporter is bound to an array it never fills, because the override below
    // takes every result; fd is the write end back to the test.
    explicit ForwardingReporter(int fd)
        : ScopedFakeTestPartResultReporter(INTERCEPT_ALL_THREADS, &unused_), fd_(fd)
    {
    }

    void ReportTestPartResult(const ::testing::TestPartResult &r) override
    {
        if (!r.failed() || fd_ < 0)
            return;
        std::string payload = std::to_string(static_cast<int>(r.type()));
        payload += '\0';
        payload += r.file_name() ? r.file_name() : "";
        payload += '\0';
        payload += std::to_string(r.line_number());
        payload += '\0';
        payload += r.message() ? r.message() : "";
        const uint32_t len = static_cast<uint32_t>(payload.size());
        std::string frame(reinterpret_cast<const char *>(&len), sizeof len);
        frame += payload;
        const char *p = frame.data();
        size_t left = frame.size();
        // Writes are repeated until the whole frame is sent; on an error the rest of the frame is
        // dropped.
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n <= 0)
                return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

private:
    ::testing::TestPartResultArray unused_;
    int fd_;
};

// A truncated last frame (for example, the child died mid-write) ends parsing. A payload with
// fewer than three NULs is skipped, and the message is everything after the third NUL, embedded
// NULs included. AssertHelper re-raises each failure at its original file and line.
void ReissueFailures(const std::string &reports)
{
    size_t i = 0;
    while (i + sizeof(uint32_t) <= reports.size()) {
        uint32_t len;
        std::memcpy(&len, reports.data() + i, sizeof len);
        i += sizeof len;
        if (i + len > reports.size())
            break;
        const std::string payload = reports.substr(i, len);
        i += len;
        std::vector<std::string> f;
        size_t s = 0;
        for (int k = 0; k < 3; ++k) {
            const size_t z = payload.find('\0', s);
            if (z == std::string::npos)
                break;
            f.push_back(payload.substr(s, z - s));
            s = z + 1;
        }
        if (f.size() != 3)
            continue;
        f.push_back(payload.substr(s));
        const auto type = static_cast<::testing::TestPartResult::Type>(std::atoi(f[0].c_str()));
        const char *file = f[1].empty() ? nullptr : f[1].c_str();
        const int line = std::atoi(f[2].c_str());
        ::testing::internal::AssertHelper(type, file, line,
                                          ("(inside the device) " + f[3]).c_str()) =
            ::testing::Message();
    }
}

// Teardown hook: the root is kept only on failure or with VARN_SIM_KEEP=always. A failure to keep
// is printed rather than thrown, so the syslog is still shown.
void KeepFailedDevice(Device &dev)
{
    const char *keep = std::getenv("VARN_SIM_KEEP");
    const bool always = keep && std::strcmp(keep, "always") == 0;
    if (!always && !::testing::Test::HasFailure())
        return;
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string label =
        info ? std::string(info->test_suite_name()) + "_" + info->name() : "device";
    const std::vector<SyslogLine> &log = dev.Syslog();
    std::ostringstream msg;
    try {
        const std::string dir = dev.KeepToNewDir(label);
        msg << "[ device ] " << (always ? "kept" : "test failed; kept") << " the " << dev.Describe()
            << "\n[ device ] as " << dir << " (syslog in " << dir << "/.varnsim/syslog.txt)\n";
    } catch (const std::exception &e) {
        msg << "[ device ] cannot keep the " << dev.Describe() << ": " << e.what() << "\n";
    }
    constexpr size_t kShown = 400;
    msg << "[ device ] syslog (" << log.size() << " lines):\n";
    // Only the last 400 lines are printed; for example, 1000 lines start at 600 and report 600
    // earlier lines.
    const size_t from = log.size() > kShown ? log.size() - kShown : 0;
    if (from > 0)
        msg << "  ... " << from << " earlier lines in the kept syslog\n";
    for (size_t i = from; i < log.size(); ++i)
        msg << "  <" << log[i].priority << "> " << log[i].ident << ": " << log[i].text << "\n";
    std::cerr << msg.str() << std::flush;

    // VARN_SIM_HOLD=1, run from a terminal: the device stays as it is until
    // Enter, to be looked at from inside.
    const char *hold = std::getenv("VARN_SIM_HOLD");
    // Holds only when the value is non-empty and not "0" and stdin is a terminal, since otherwise
    // nobody could press Enter.
    if (hold && *hold && std::strcmp(hold, "0") != 0 && ::isatty(0)) {
        std::cerr << "[ device ] alive: nsenter -t " << dev.init_pid()
                  << " -m -i -p chroot /tmp/root /bin/sh   (press Enter to go on)" << std::endl;
        std::string line;
        std::getline(std::cin, line);
    }
}

}  // namespace

bool InstallDeviceTestHooks()
{
    // The static initialiser runs once per process, even though kHooks calls this function from
    // every translation unit that includes the header.
    static const bool installed = [] {
        FunctionHooks hooks;
        hooks.in_child = [](int fd) {
            // Never destroyed: this process ends with _exit.
            new ForwardingReporter(fd);
        };
        hooks.in_parent = ReissueFailures;
        SetFunctionHooks(std::move(hooks));
        SetTeardownHook(KeepFailedDevice);
        SetDefaultRunTimeLimit(kRunTimeLimit);
        return true;
    }();
    return installed;
}

bool DevicesAvailable(std::string *reason)
{
    // The note is printed once, but the reason is returned on every call.
    static bool told = false;
    std::string why;
    const bool ok = CanBuildDevices(&why);
    if (!ok && !told) {
        told = true;
        std::cerr << "NOTE: " << why << "; skipping the tests that use it.\n" << std::flush;
    }
    if (reason)
        *reason = why;
    return ok;
}

std::string UpdaterPath()
{
    // Throwing when the binary is missing makes InstallUpdater fail while the options are being
    // built, before any device exists.
    const std::string path = BuildDir() + "/updater/updater";
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        throw Error("the updater is not built: " + path);
    return path;
}

void InstallUpdater(DeviceOptions &opts, const std::string &dir)
{
    opts.PutHostFile(dir + "/updater", UpdaterPath(), 0755);
}

RunResult RunUpdater(Device &dev, const std::vector<std::string> &args, RunOptions options,
                     const std::string &dir)
{
    std::vector<std::string> argv{dir + "/updater"};
    argv.insert(argv.end(), args.begin(), args.end());
    // An explicit cwd from the caller is kept; only an empty one becomes "/".
    if (options.cwd.empty())
        options.cwd = "/";
    return dev.Run(argv, options);
}

std::string Dump(const RunResult &r)
{
    std::ostringstream os;
    os << r.Describe() << "\n";
    // A newline is added when the output lacks one, so each section header starts on its own line.
    if (!r.stdout_text.empty())
        os << "--- stdout\n" << r.stdout_text << (r.stdout_text.back() == '\n' ? "" : "\n");
    if (!r.stderr_text.empty())
        os << "--- stderr\n" << r.stderr_text << (r.stderr_text.back() == '\n' ? "" : "\n");
    os << "--- syslog (" << r.syslog.size() << " lines)\n";
    for (const SyslogLine &l : r.syslog)
        os << "<" << l.priority << "> " << l.ident << ": " << l.text << "\n";
    return os.str();
}

void DeviceTest::SetUp()
{
    VARN_REQUIRE_DEVICE();
}

}  // namespace sim::test

namespace sim {
// gtest finds PrintTo by argument-dependent lookup, so it must sit in RunResult's namespace, sim.
void PrintTo(const RunResult &r, std::ostream *os)
{
    *os << test::Dump(r);
}
}  // namespace sim
