// The board controller's power-on schedule. The caller gives local time;
// the controller keeps UTC, so every entry is moved by the zone's offset,
// into the day before or after when it crosses midnight.
#include <sys/ioctl.h>

#include <cstring>
#include <ctime>

#include "varnsdk_internal.h"
#include "vlibc_cxx.h"

namespace {
constexpr char kSrc[] = "external/external_auto_power_on_hw_set";
}

static_assert(VARN_BIOS_IOC_AUTO_POWER_ON == _IOWR('K', 0x13, VARN_AUTO_POWER_ON));

extern "C" const int32_t VARN_WEEKDAY_SHIFT_TABLE[9] = {64, 1, 2, 4, 8, 16, 32, 64, 1};

namespace {

// The entries in use must fit the record, and a schedule that is converted
// must hold real times: the day shift of anything else would fall outside
// the shift table.
bool IsValidSchedule(const VARN_AUTO_POWER_ON &s)
{
    if (s.nCount < 0 || s.nCount > VARN_POWER_ON_TIME_MAX)
        return false;
    if (s.blEnabled == 0)
        return true;
    for (int32_t i = 0; i < s.nCount; ++i)
        if (s.rgTime[i].ucMinute > 59 || s.rgTime[i].ucHour > 23)
            return false;
    return true;
}

// Seconds to add to a local time to get UTC, daylight saving included.
long LocalToUtcOffset()
{
    const time_t now = time(nullptr);
    // localtime (not localtime_r) also sets `timezone` for this instant.
    const tm *lt = localtime(&now);
    if (lt == nullptr)
        return 0;
    tm local = *lt;
    long dst_shift = 0;
    if (local.tm_isdst == 1) {
        local.tm_isdst = 0;
        dst_shift = static_cast<long>(mktime(&local) - now);
    }
    return timezone - dst_shift;
}

VARN_POWER_ON_TIME ToUtc(VARN_POWER_ON_TIME t, long hour_shift, long minute_shift)
{
    const long m = t.ucMinute + minute_shift;
    const long carry = m < 0 ? -1 : m > 59 ? 1 : 0;
    const long h = t.ucHour + hour_shift + carry + 24;
    const long day = h / 24;  // 0 the day before, 1 the same day, 2 the day after
    uint8_t mask = 0;
    for (int bit = 0; bit < 7; ++bit)
        if (t.ucWeekdays & (1u << bit))
            mask |= static_cast<uint8_t>(VARN_WEEKDAY_SHIFT_TABLE[day + bit]);
    return {static_cast<uint8_t>((m + 60) % 60), static_cast<uint8_t>(h % 24), mask};
}

}  // namespace

extern "C" int VARNExternalAutoPowerOnHwSet(VARN_AUTO_POWER_ON *pSchedule)
{
    if (pSchedule == nullptr || !IsValidSchedule(*pSchedule)) {
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueFd fd(VARNBiosOpen());
    if (!fd)
        return -1;

    VARN_AUTO_POWER_ON utc;
    std::memset(&utc, 0, sizeof utc);
    utc.nCount = pSchedule->nCount;
    utc.blEnabled = pSchedule->blEnabled;
    VARN_AUTO_POWER_ON *arg = pSchedule;  // a schedule that is off goes as given
    if (pSchedule->blEnabled != 0) {
        const long offset = LocalToUtcOffset();
        const long hour_shift = offset / 3600;
        const long minute_shift = (offset % 3600) / 60;
        for (int32_t i = 0; i < pSchedule->nCount; ++i)
            utc.rgTime[i] = ToUtc(pSchedule->rgTime[i], hour_shift, minute_shift);
        arg = &utc;
    }
    if (ioctl(fd.get(), VARN_BIOS_IOC_AUTO_POWER_ON, arg) < 0)
        return -1;
    // The schedule is set; the command that follows is the controller's
    // cue only, and its failure does not undo the schedule.
    (void)VARNHWCommandSend(pSchedule->blEnabled != 0 ? VARN_HW_CODE_SCHEDULE_ON : VARN_HW_CODE_SCHEDULE_OFF,
                            0, nullptr);
    return 0;
}
