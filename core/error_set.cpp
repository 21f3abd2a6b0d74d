// The process-wide last-error record.
#include "vlibc.h"

extern "C" {

int gErrCode = 0;
const char *gszErrFile = nullptr;
int gErrLine = 0;

// Only the pointer is stored, not a copy of the text, so the file name must outlive the record;
// each call overwrites all three fields.
void VLIBCErrorSet(int code, const char *file, int line)
{
    gErrCode = code;
    gszErrFile = file;
    gErrLine = line;
}

int VLIBCErrorGetCode(void) { return gErrCode; }
const char *VLIBCErrorGetFile(void) { return gszErrFile; }
int VLIBCErrorGetLine(void) { return gErrLine; }

}  // extern "C"
