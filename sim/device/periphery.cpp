// The device's periphery beside its flash: the serial line to the board
// controller (/dev/ttyS1), the system's power commands in /sbin, and the
// time zone. The init side builds them; the Device side reads what the
// device did with them.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "device.h"
#include "device_init.h"
#include "sim_util.h"

namespace sim {

namespace detail {

namespace {

constexpr char kPtsDir[] = "/tmp/work/pts";
constexpr char kSbinLayer[] = "/tmp/work/sbin";
constexpr char kSbinUpper[] = "/tmp/work/sbin-upper";
constexpr char kSbinWork[] = "/tmp/work/sbin-work";
constexpr char kUsrLayer[] = "/tmp/work/usr";

// The device's reboot; poweroff and halt are links to it, as on the device.
// It notes each request (the name it was started under and its arguments)
// instead of carrying it out.
constexpr char kPowerStandIn[] =
    "#!/bin/sh\n"
    "# The device's reboot, poweroff and halt, simulated: the request is noted\n"
    "# in /.varnsim/power instead of carried out.\n"
    "echo \"${0##*/}${*:+ $*}\" >> /.varnsim/power\n";

// Where the line stands before anybody set it up: as some other user left
// it, so that a set-up that forgets a setting shows.
void SetLineAsLeft(int fd)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        ThrowErrno("cannot read the serial line's settings");
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    tio.c_cflag |= CSTOPB | CRTSCTS | HUPCL;
    tio.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        ThrowErrno("cannot set the serial line up");
}

}  // namespace

int BuildSerialLine(int root_fd, const DeviceOptions &o, UniqueFd *line_keeper)
{
    if (::mkdir(kPtsDir, 0755) != 0)
        ThrowErrno(std::string("cannot create ") + kPtsDir);
    if (::mount("devpts", kPtsDir, "devpts", MS_NOSUID | MS_NOEXEC,
                "newinstance,ptmxmode=0600,mode=0600") != 0)
        ThrowErrno("cannot mount a devpts instance for /dev/ttyS1");
    UniqueFd master(::open((std::string(kPtsDir) + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master)
        ThrowErrno("cannot open a pseudo-terminal for /dev/ttyS1");
    int unlock = 0;
    unsigned number = 0;
    if (::ioctl(master.get(), TIOCSPTLCK, &unlock) != 0 || ::ioctl(master.get(), TIOCGPTN, &number) != 0)
        ThrowErrno("cannot unlock the pseudo-terminal for /dev/ttyS1");
    const std::string slave = std::string(kPtsDir) + "/" + std::to_string(number);
    // Init keeps the line open, so that a reader never sees it hang up
    // between two users.
    *line_keeper = UniqueFd(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!*line_keeper)
        ThrowErrno("cannot open " + slave);
    SetLineAsLeft(line_keeper->get());

    if (!o.serial_line)
        return master.release();
    // /dev/ttyS1 is the terminal itself (a bind mount keeps it a terminal of
    // its devpts instance, which a copied device number would not).
    WriteFileInRoot(root_fd, "/dev/ttyS1", "", 0600);
    UniqueFd target(OpenInRoot(root_fd, "/dev/ttyS1", O_PATH));
    if (!target)
        ThrowErrno("cannot open /dev/ttyS1");
    const std::string at = "/proc/self/fd/" + std::to_string(target.get());
    if (::mount(slave.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        ThrowErrno("cannot bind the pseudo-terminal to /dev/ttyS1");
    return master.release();
}

void MountSbin(int root_fd)
{
    // Where /sbin really is ("/usr/sbin" when /sbin is a link to it).
    char real[4096];
    if (!::realpath("/sbin", real))
        ThrowErrno("cannot resolve /sbin");
    const std::string sbin = real;

    for (const char *dir : {kSbinLayer, kSbinUpper, kSbinWork})
        if (::mkdir(dir, 0755) != 0)
            ThrowErrno(std::string("cannot create ") + dir);
    UniqueFd layer(::open(kSbinLayer, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!layer)
        ThrowErrno(std::string("cannot open ") + kSbinLayer);
    WriteFileInRoot(layer.get(), "/reboot", kPowerStandIn, 0755);
    SymlinkInRoot(layer.get(), "/poweroff", "/sbin/reboot");
    SymlinkInRoot(layer.get(), "/halt", "/sbin/reboot");
    WriteFileInRoot(root_fd, "/.varnsim/power", "", 0666);

    // The writable layer over the host's directory (and the device's own
    // programs there, when /sbin lies in /usr).
    std::string lower = kSbinLayer;
    if (sbin.rfind("/usr/", 0) == 0) {
        const std::string flavours = std::string(kUsrLayer) + sbin.substr(4);
        struct stat st{};
        if (::stat(flavours.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            lower += ":" + flavours;
    }
    lower += ":" + sbin;
    MakeDirsInRoot(root_fd, sbin, 0755);
    UniqueFd at(OpenInRoot(root_fd, sbin, O_PATH | O_DIRECTORY));
    if (!at)
        ThrowErrno("cannot open " + sbin + " in the root");
    const std::string data =
        "lowerdir=" + lower + ",upperdir=" + kSbinUpper + ",workdir=" + kSbinWork;
    const std::string target = "/proc/self/fd/" + std::to_string(at.get());
    if (::mount("overlay", target.c_str(), "overlay", MS_NOSUID, data.c_str()) != 0)
        ThrowErrno("cannot lay the device's " + sbin + " over the host's");
}

std::string TimeZoneFile(std::string_view rule)
{
    if (rule.empty() || rule.find_first_of("\n\r") != std::string_view::npos || rule.size() > 255)
        throw Error("bad time zone rule \"" + std::string(rule) + "\"");
    // A zone file (TZif version 2) whose one transition lies before any
    // time a device sees, so that the C library follows the rule in its
    // footer for every time.
    auto be32 = [](std::string &out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>((v >> shift) & 0xFF);
    };
    auto header = [&](std::string &out, uint32_t timecnt) {
        out += "TZif2";
        out.append(15, '\0');
        for (uint32_t count : {0u, 0u, 0u, timecnt, 1u, 4u})
            be32(out, count);
    };
    const std::string type("\0\0\0\0\0\0", 6);  // UTC, no daylight saving, name 0
    const std::string names("UTC\0", 4);
    std::string out;
    header(out, 0);
    out += type + names;
    header(out, 1);
    const uint64_t first = static_cast<uint64_t>(-(int64_t{1} << 59));
    be32(out, static_cast<uint32_t>(first >> 32));
    be32(out, static_cast<uint32_t>(first));
    out += '\0';
    out += type + names;
    out += "\n" + std::string(rule) + "\n";
    return out;
}

}  // namespace detail

std::string Device::SerialOutput()
{
    if (serial_fd_ >= 0) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(serial_fd_, buf, sizeof buf);
            if (n > 0) {
                serial_output_.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;  // EAGAIN: all there is
        }
    }
    return serial_output_;
}

termios Device::SerialSettings() const
{
    termios tio{};
    // The master's settings request reads those of the terminal's own end.
    if (serial_fd_ < 0 || ::tcgetattr(serial_fd_, &tio) != 0)
        detail::ThrowErrno("cannot read the settings of /dev/ttyS1");
    return tio;
}

std::vector<std::string> Device::PowerRequests() const
{
    std::vector<std::string> out;
    std::istringstream in(TryReadFile("/.varnsim/power").value_or(""));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

}  // namespace sim
