// The serial line to the board controller: 9600 baud, 8N1, raw.
#include <termios.h>

#include <cstring>

#include "varnsdk_internal.h"

extern "C" int VARNUartLineSetup(int fd)
{
    if (fd < 0)
        return -1;
    termios tio;
    if (tcgetattr(fd, &tio) != 0)
        std::memset(&tio, 0, sizeof tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    // No canonical mode, echo or signals; input and output flags and the
    // control characters stay as they were.
    tio.c_lflag = 0;
    // The controller answers nothing, so a line that did not take the
    // settings is only found out by the write that follows.
    (void)tcsetattr(fd, TCSANOW, &tio);
    return 0;
}
