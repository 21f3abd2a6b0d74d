// One command to the board controller: as characters over the serial line
// on models that have it, else as a record through the driver.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "varnsdk_internal.h"
#include "vlibc_cxx.h"

namespace {

constexpr char kSrc[] = "external/external_hw_command_send";

static_assert(VARN_BIOS_IOC_HW_COMMAND == _IOWR('K', 0x01, VARN_HW_COMMAND));

struct UartCommand {
    int nHWCode;
    std::string_view szChars;
    useconds_t usPause;  // made before the port is opened
};

// What the controller understands on its serial line for each command code.
constexpr std::array VARN_UART_COMMAND_TABLE{
    UartCommand{0x4002, "4", 0},      UartCommand{0x4003, "5", 0},
    UartCommand{0x5100, "B", 0},      UartCommand{0x5101, "@", 0},
    UartCommand{0x5102, "A", 0},      UartCommand{0x5200, "8", 0},
    UartCommand{0x5201, ":", 0},      UartCommand{0x5202, ";", 0},
    UartCommand{0x5203, "7", 0},      UartCommand{0x5204, "9", 0},
    UartCommand{0x5205, "LA1", 0},    UartCommand{0x5206, "LA2", 0},
    UartCommand{0x5207, "LA3", 0},    UartCommand{0x5301, "3", 1200000},
    UartCommand{0x5302, "2", 600000}, UartCommand{0x5400, "1", 0},
    UartCommand{0x5500, "q", 0},      UartCommand{0x5600, "p", 0},
    UartCommand{0x5700, "s", 0},      UartCommand{0x5701, "r", 0},
    UartCommand{0x5800, "u", 0},      UartCommand{0x5801, "t", 0},
};

// The row of a code; codes without one go by their bits 8-15, and all
// others send a single NUL byte.
UartCommand UartCommandOf(int nHWCode)
{
    for (const UartCommand &cmd : VARN_UART_COMMAND_TABLE)
        if (cmd.nHWCode == nHWCode)
            return cmd;
    switch ((nHWCode >> 8) & 0xFF) {
    case 0x08:
    case 0x10:
        return {nHWCode, "8", 0};
    case 0x09:
    case 0x11:
        return {nHWCode, ";", 0};
    default:
        return {nHWCode, std::string_view("\0", 1), 0};
    }
}

int SendByUart(int nHWCode)
{
    const UartCommand cmd = UartCommandOf(nHWCode);
    if (cmd.usPause > 0)
        usleep(cmd.usPause);
    vlibc::UniqueFd fd(open(VARN_UART2_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        syslog(LOG_ERR, "open uart2 error, error=(%d)%s", errno, strerror(errno));
        return -1;
    }
    if (VARNUartLineSetup(fd.get()) < 0)
        return -1;
    if (VLIBCProcWrite(fd.get(), cmd.szChars.data(), cmd.szChars.size()) < 1) {
        syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", errno, strerror(errno));
        return -1;
    }
    return 0;
}

int SendByDriver(int nHWCode, int cbData, const char *pData)
{
    VARN_HW_COMMAND rec;
    std::memset(&rec, 0, sizeof rec);
    rec.nHWCode = nHWCode;
    rec.cbData = cbData;
    if (pData != nullptr && cbData > 0) {
        // Copied as strncpy copies (up to a NUL, NUL-filled to the count);
        // the last data byte always stays 0.
        const size_t n = std::min<size_t>(static_cast<size_t>(cbData), sizeof rec.szData - 1);
        std::strncpy(rec.szData, pData, n);
    }
    vlibc::UniqueFd fd(VARNBiosOpen());
    if (!fd)
        return -1;
    return ioctl(fd.get(), VARN_BIOS_IOC_HW_COMMAND, &rec);
}

}  // namespace

extern "C" int VARNHWCommandSend(int nHWCode, int cbData, const char *pData)
{
    if (cbData != 0 && pData == nullptr)
        return -1;
    // A negative length is no command at all; saying so beats reporting a
    // command that was never sent as done.
    if (cbData < 0) {
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (VLIBCConfSupportUart2())
        return SendByUart(nHWCode);
    return SendByDriver(nHWCode, cbData, pData);
}
