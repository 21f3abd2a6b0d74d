// Yes/no traits of the model, read from the system configuration file.
// Every failure reads as "no". All but the general query remember their
// first answer for the life of the process.
#include <cstring>

#include <strings.h>

#include "vlibc.h"

namespace {

constexpr char kVarninfoConf[] = "/etc.defaults/varninfo.conf";

struct ConfCache {
    int done = 0;
    int answer = 0;
};

ConfCache gConfUsbBox;
ConfCache gConfSupportRaid;
ConfCache gConfSupportUart2;

// The flag is set before the file is read, so a failed read is remembered
// as "no" as well.
int Remembered(ConfCache &cache, const char *key)
{
    if (!cache.done) {
        cache.done = 1;
        cache.answer = VLIBCConfVarninfoKeyIsYes(key);
    }
    return cache.answer;
}

}  // namespace

extern "C" int VLIBCConfVarninfoKeyIsYes(const char *key)
{
    if (!key)
        return 0;
    // Room for "yes" in any case and a little more; a longer value fails the
    // read and so is not "yes", whatever it begins with.
    char value[5] = {};
    if (VLIBCFileGetKeyValue(kVarninfoConf, key, value, sizeof value, 0) < 0)
        return 0;
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

extern "C" int VLIBCConfIsUsbBox(void) { return Remembered(gConfUsbBox, "usbbox"); }

extern "C" int VLIBCConfSupportRaid(void) { return Remembered(gConfSupportRaid, "supportraid"); }

extern "C" int VLIBCConfSupportUart2(void)
{
    if (!gConfSupportUart2.done) {
        gConfSupportUart2.done = 1;
        // This trait alone is compared case-sensitively.
        char value[512] = {};
        if (VLIBCFileGetKeyValue(kVarninfoConf, "supportuart2", value, sizeof value, 0) > 0 &&
            std::strcmp(value, "yes") == 0)
            gConfSupportUart2.answer = 1;
    }
    return gConfSupportUart2.answer;
}
