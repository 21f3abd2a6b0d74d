// The updater program; everything it does starts in UPDTMain.
#include "updater.h"

int main(int argc, char **argv)
{
    return UPDTMain(argc, argv);
}
