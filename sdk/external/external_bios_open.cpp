// Opens the board controller's driver node.
#include <fcntl.h>

#include "varnsdk_internal.h"

extern "C" int VARNBiosOpen(void)
{
    return open(VARN_BIOS_DEVICE, O_RDWR | O_CLOEXEC);
}
