// What devsim shows of a run: the live progress bar, the report with the
// verdict as its last lines, and the JSON for scripts.
#ifndef SIM_DEVSIM_REPORT_H
#define SIM_DEVSIM_REPORT_H

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "service_args.h"
#include "updaterun/updaterun.h"
#include "verdict.h"

namespace devsim {

// Everything the report and the JSON say about one run.
struct RunReport {
    const sim::UpdateOutcome *outcome = nullptr;
    int exit = 0;            // as the calling process sees it (128 + signal when killed)
    char stage = 0;          // the stage letter of the last progress line, 0 without one
    std::vector<MediaOutcome> media;
    std::string root;        // where the device root was kept, or ""
    std::string keep_error;  // why it could not be kept, or ""
    ServiceLayers services;  // the service configuration after the run
    bool services_given = false;  // --services: the report lists it
    // What the post-action left: the results on /volume1 and the recovery
    // directory of the system partition (none: it has none) with its list.
    std::vector<sim::FileSum> placement;
    std::optional<std::vector<sim::FileSum>> recovery;
    std::string recovery_list;
};

// "[#####-----]  P   45%  flash", drawn over itself; a failure shows the
// failed stage and its code instead of a negative percentage.
class ProgressBar {
public:
    ProgressBar(std::FILE *out, bool on) : out_(out), on_(on) {}
    void Draw(const std::string &raw);
    void Finish();

private:
    std::FILE *out_;
    bool on_;
    bool drawn_ = false;
    int last_shown_ = 0;
    std::string last_;
};

// The report: progress, system calls, history, message file, syslog, the
// updater's own output, then the verdict (exit status with its name, the
// flash, the boot partition, the kept root) as the last lines.
void PrintReport(std::FILE *out, const RunReport &r);

// The JSON of the run (devsim --json).
std::string Json(const RunReport &r);

}  // namespace devsim

#endif
