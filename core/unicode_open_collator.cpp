// The process-wide root collator, opened on first use.
#include <unicode/ucol.h>

#include "vlibc_internal.h"

namespace {
constexpr char kSrc[] = "unicode_open_collator";
}

extern "C" {

UCollator *gUnicodeCollator = nullptr;

UCollator *VLIBCUnicodeOpenCollator(void)
{
    if (gUnicodeCollator)
        return gUnicodeCollator;
    UErrorCode status = U_ZERO_ERROR;
    UCollator *collator = ucol_open("", &status);
    if (U_FAILURE(status) && collator) {
        ucol_close(collator);
        collator = nullptr;
    }
    // A failure is not remembered: the next call tries again.
    gUnicodeCollator = collator;
    if (!collator) {
        VLIBC_SET_ERROR(VLIBC_ERR_OPEN);
        return nullptr;
    }
    return collator;
}

}  // extern "C"
