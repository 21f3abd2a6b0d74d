// The volume rule of the analysis and of the pre-check: some internal volume
// must have more than twice the package files' size free. External volumes
// (USB, SATA, ...) do not count; a device with none but external ones, or
// none at all, has room.
#include <cstdio>

#include "updater_internal.h"
#include "vlibc_cxx.h"

bool UPDTVolumeHasRoom(uint64_t needKib, const char *szSrc, const char *szTag, bool blWriteMessage)
{
    bool passed = false;
    vlibc::UniqueList list(1024);
    if (list) {
        const VARN_FS_PATH_FILTER filter{"/volume", VARN_FS_PATH_RW};
        const int enumerated = VARNFSPathEnum(&filter, list.addr());  // may grow the block
        if (enumerated != 0) {
            syslog(LOG_ERR, "%s:%d Failed to enumerate file system path, errno=%d \n", szSrc, __LINE__,
                   VLIBCErrorGetCode());
        } else {
            const int items = list->nItem;
            int external = 0;
            bool found = false;
            for (int i = 0; i < items && !found; ++i) {
                const char *dir = VLIBCListGet(list.get(), i);
                VARN_VOLUME_PATH_INFO info{};
                VARNVolumePathParse(dir, &info);  // a path that does not parse stays external
                if (info.nType != VARN_VOL_TYPE_VOLUME) {
                    ++external;
                    continue;
                }
                if (VARNFSGetFSAvailSize(dir) / 1024 > needKib) {
                    found = true;
                    if (items != external)
                        syslog(LOG_ERR, "%s:%d [%s] Find [%d] internal volume, external volume count= [%d]",
                               szSrc, __LINE__, szTag, items, external);
                }
            }
            if (found || external == items) {
                passed = true;
            } else {
                syslog(LOG_ERR, "%s:%d [%s] Find [%d] internal volume, external volume count= [%d]", szSrc,
                       __LINE__, szTag, items, external);
                if (blWriteMessage) {
                    char text[256];
                    std::snprintf(text, sizeof text,
                                  "Insufficient capacity for update. Please make sure the volume has at "
                                  "least %.2f MB available.",
                                  static_cast<double>(needKib / 1024) + 1);
                    if (VLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MSG_KEY_EXTRA, text, UPDT_MSG_LINE_FORMAT) < 0)
                        syslog(LOG_ERR, "%s:%d Failed to VLIBCFileSetKeyValue[0x%04X %s:%d]", szSrc, __LINE__,
                               VLIBCErrorGetCode(), vlibc::LastErrorFile(), VLIBCErrorGetLine());
                }
            }
        }
    }
    syslog(LOG_ERR, "%s:%d %s, err=%d", szSrc, __LINE__, szTag, passed ? 0 : -1);
    return passed;
}
