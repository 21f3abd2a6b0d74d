// The usage text the updater prints after its banner for -h.
#ifndef TESTS_SUPPORT_UPDATER_USAGE_H
#define TESTS_SUPPORT_UPDATER_USAGE_H

namespace varn::test {

inline constexpr char kUpdaterUsage[] =
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
    " -g: for group update\n"
    " -v: specify an avaible volume for upgrade task.\n"
    " -x: decompress hda1.tgz to VarnUpgrade.tar, default to mv hda1.tgz to VarnUpgrade.tar.gz\n"
    " -d: specify an upd@ter path and check version of system on disk.\n"
    " -a: check the recover patch is available or not.\n"
    " -k: execute pre/post hook\n";

}  // namespace varn::test

#endif
