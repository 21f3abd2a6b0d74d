// Reading the shim's journal (see shim.c for the line format).
#ifndef SIM_SHIM_JOURNAL_H
#define SIM_SHIM_JOURNAL_H

#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Where the simulated device keeps the shim and its journal.
inline constexpr char kShimDevicePath[] = "/.varnsim/shim/libvarnshim.so";
inline constexpr char kShimJournalDevicePath[] = "/.varnsim/shim/journal";

struct ShimSyscall {
    int pid = 0;
    long argument = 0;
    int error = 0;  // errno returned, 0 for success
};

struct ShimSleep {
    int pid = 0;
    std::string function;  // "sleep", "usleep", "nanosleep", "clock_nanosleep"
    long long requested_us = 0;
};

// Settings asked of a terminal (tcsetattr), as the program passed them.
struct ShimLineSetting {
    int pid = 0;
    std::string path;  // the terminal ("/dev/ttyS1")
    int actions = 0;   // TCSANOW, ...
    unsigned ispeed = 0, ospeed = 0;  // B9600, ... (termios.h codes)
    unsigned iflag = 0, oflag = 0, cflag = 0, lflag = 0;
};

struct ShimJournal {
    std::vector<ShimSyscall> syscalls;   // system call 405, in order
    std::vector<ShimSleep> sleeps;       // in order
    std::vector<std::string> progress;   // raw content after each write, in order
    std::vector<ShimLineSetting> line_settings;  // in order
    long peak_rss_kib = -1;  // the program's own peak RSS at its exit; -1: not recorded

    // "405 1", "405 0": the calls as the device's kernel saw them.
    std::vector<std::string> SyscallTexts() const;
    // Each progress value as "A:10" (see NormalizeProgress).
    std::vector<std::string> ProgressLines() const;
};

ShimJournal ParseShimJournal(std::string_view text);

// The progress line without its padding: "A:10:      " -> "A:10". Content
// that is not a progress line is returned trimmed of trailing blanks.
std::string NormalizeProgress(std::string_view raw);

// The shim's settings for one run: environment variables for the command.
// faults: "syscall405.1=EIO", "syscall405.0=5" (errno name or number; 0 is
// success). Throws std::invalid_argument for an unknown fault.
std::vector<std::pair<std::string, std::string>> ShimEnvironment(
    const std::vector<std::string> &faults, long sleep_max_us = 2000);

}  // namespace sim

#endif
