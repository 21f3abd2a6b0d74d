// The verdict of a devsim run: what the exit status means and what the run
// did to the device's storage (the flash, the boot partition).
#ifndef SIM_DEVSIM_VERDICT_H
#define SIM_DEVSIM_VERDICT_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"
#include "updaterun/updaterun.h"

namespace devsim {

// An exit status of the updater as the calling process sees it (0..255):
// its name and meaning, for the stage letter the run ended in (codes 16 and
// 20 mean one thing in the analysis and another in the flash stage).
struct ExitDescription {
    std::string name;     // "UPDT_ERR_VERSION_POLICY"; "" for 0 and -1
    std::string meaning;  // "the version policy refused the package"
};
ExitDescription DescribeExit(int status, char stage);

// The exit statuses, one row per code and stage, for the README and --help.
struct ExitRow {
    int code;
    char stage;  // 0: any stage
    const char *name;
    const char *meaning;
};
const std::vector<ExitRow> &ExitRows();

// What the run did to one storage piece of the device.
struct MediaOutcome {
    std::string label;    // "flash", "boot partition"
    std::string summary;  // one line: "written and verified: zImage, rd.gz; untouched: ..."
    // Per partition or file: (name, state) with the states "written and
    // verified", "rolled back", "changed", "untouched", and for the files
    // of a boot partition "installed from the package", "restored",
    // "removed".
    std::vector<std::pair<std::string, std::string>> parts;
};

// Looks at one storage piece before the run and says afterwards what
// happened to it. WatchMedia holds one per piece the device has; a model's
// new storage (its boot partition) gets its watcher there.
class MediaWatch {
public:
    virtual ~MediaWatch() = default;
    virtual MediaOutcome After(sim::Device &dev, const sim::UpdateOutcome &outcome) = 0;
};
// Call on the built device, before the run.
std::vector<std::unique_ptr<MediaWatch>> WatchMedia(sim::Device &dev);

}  // namespace devsim

#endif
