// The verdict of a devsim run (see verdict.h).
#include "verdict.h"

#include <algorithm>
#include <map>

#include "kernel/flash_layout.h"
#include "package/flash_images.h"

namespace devsim {

namespace {

// The state words for flash partitions; Summarize compares against these strings and lists them in
// its fixed order.
constexpr char kWritten[] = "written and verified";
constexpr char kRolledBack[] = "rolled back";
constexpr char kChanged[] = "changed";
constexpr char kUntouched[] = "untouched";
// Files of a boot partition.
constexpr char kInstalled[] = "installed from the package";
// Marks a file whose content is unchanged but which syslog shows the updater restoring.
constexpr char kRestored[] = "restored";
constexpr char kRemoved[] = "removed";

// "state: a, b; state: c" in a fixed order of states.
std::string Summarize(const std::vector<std::pair<std::string, std::string>> &parts)
{
    std::string out;
    // States are compared by content. For example, {a: untouched, b: written and verified} gives
    // "written and verified: b; untouched: a"; a state not in this list would be dropped.
    for (const char *state : {kWritten, kInstalled, kRolledBack, kRestored, kRemoved, kChanged, kUntouched}) {
        std::string names;
        for (const auto &[name, s] : parts)
            if (s == state)
                names += (names.empty() ? "" : ", ") + name;
        if (names.empty())
            continue;
        out += (out.empty() ? "" : "; ") + std::string(state) + ": " + names;
    }
    return out;
}

// The flash: which partitions the run erased or wrote (the kernel server's
// journal), and what each holds now against the package's image for it and
// against what it held before.
class FlashWatch : public MediaWatch {
public:
    // The flash is read before the run; without a kernel in the options, a default-constructed
    // layout is used.
    explicit FlashWatch(sim::Device &dev)
        : layout_(dev.options().kernel ? dev.options().kernel->layout : simkernel::FlashLayout{}),
          before_(simkernel::ReadImage(dev.FlashImagePath(), 0, layout_.flash_size))
    {
    }

    MediaOutcome After(sim::Device &dev, const sim::UpdateOutcome &o) override
    {
        MediaOutcome out;
        out.label = "flash";
        const std::vector<uint8_t> after = simkernel::ReadImage(dev.FlashImagePath(), 0, layout_.flash_size);
        // Partitions the run changed, and where their windows are now.
        std::map<std::string, bool> touched;
        simkernel::FlashLayout now = layout_;
        // Failed journal entries are ignored. An erase or a write marks a partition as touched by
        // name, and a size change moves that partition's window in now, while layout_ keeps the
        // original windows.
        for (const simkernel::JournalEntry &e : o.kernel_journal) {
            if (!e.ok())
                continue;
            if (e.event == "MEMERASE" || e.event == "write")
                touched[e.part()] = true;
            if (e.event == "MODIFY_PART_SIZE")
                for (simkernel::Partition &p : now.parts)
                    if (p.name == e.part()) {
                        p.start = static_cast<uint32_t>(e.Num("start"));
                        p.size = static_cast<uint32_t>(e.Num("size"));
                    }
        }
        // now is a copy of layout_, so both part lists have the same length and order.
        for (size_t i = 0; i < layout_.parts.size(); ++i) {
            const simkernel::Partition &was = layout_.parts[i];
            const simkernel::Partition &is = now.parts[i];
            std::string state = kUntouched;
            if (touched.count(was.name)) {
                // The window is clamped to the image, so a partition reaching past the end gives a
                // short or empty slice instead of reading out of range.
                const auto window = [](const std::vector<uint8_t> &img, const simkernel::Partition &p) {
                    const size_t from = std::min<size_t>(p.start, img.size());
                    const size_t to = std::min<size_t>(static_cast<size_t>(p.start) + p.size, img.size());
                    return std::vector<uint8_t>(img.begin() + static_cast<std::ptrdiff_t>(from),
                                                img.begin() + static_cast<std::ptrdiff_t>(to));
                };
                const std::vector<uint8_t> held = window(after, is);
                const std::string file = sim::FlashImageFile(was.name);
                const std::optional<std::string> image =
                    file.empty() ? std::nullopt : dev.TryReadFile(std::string(sim::kUpdaterDir) + "/" + file);
                // Written means the package's image for the partition is a non-empty prefix of
                // what the window now holds; partitions with no image file name can never count as
                // written.
                if (image && !image->empty() && image->size() <= held.size() &&
                    std::equal(image->begin(), image->end(), held.begin(),
                               [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }))
                    state = kWritten;
                else if (was.start == is.start && was.size == is.size && held == window(before_, was))
                    state = kRolledBack;
                else
                    state = kChanged;
            }
            out.parts.emplace_back(was.name, state);
        }
        // Untouched as a whole only when the bytes match and the journal shows no erase or write;
        // a write that restored the same bytes gives the per-partition summary instead.
        if (after == before_ && touched.empty())
            out.summary = kUntouched;
        else
            out.summary = Summarize(out.parts);
        // Starts-with test: rolled back comes first only when no partition is written and
        // verified, so the note is added only to a summary that leads with a rollback.
        if (out.summary.rfind(kRolledBack, 0) == 0 && after == before_)
            out.summary += " (the whole flash is as before the run)";
        return out;
    }

private:
    simkernel::FlashLayout layout_;
    std::vector<uint8_t> before_;
};

// A boot partition, file by file: what it held before the run against what
// it holds after it and what the package brought.
class BootPartitionWatch : public MediaWatch {
public:
    // The boot partition and the package's sums are taken before the run, because the post-action
    // may move package files away.
    explicit BootPartitionWatch(sim::Device &dev) : before_(sim::ReadBootPartition(dev))
    {
        // The package's files as they are before the run: its post-action
        // moves some of them onto the volume.
        const std::string dir = sim::kUpdaterDir;
        for (const std::string &name : dev.ListDir(dir))
            if (!dev.IsDir(dir + "/" + name))
                if (auto sum = sim::SumOfFile(dev, dir + "/" + name, name))
                    package_.push_back(*sum);
    }

    MediaOutcome After(sim::Device &, const sim::UpdateOutcome &o) override
    {
        MediaOutcome out;
        out.label = "boot partition";
        const sim::BootPartitionView &after = o.boot_partition;
        // If either read failed, the summary is the device and its error, with the error from
        // before the run taking precedence.
        if (!before_.error.empty() || !after.error.empty()) {
            out.summary = before_.device + ": " + (before_.error.empty() ? after.error : before_.error);
            return out;
        }
        // The union of names from before and after, sorted, so files added by the run are reported
        // too.
        std::vector<std::string> names = before_.Names();
        for (const std::string &n : after.Names())
            if (!before_.Find(n))
                names.push_back(n);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            const sim::BootFile *was = before_.Find(name);
            const sim::BootFile *is = after.Find(name);
            std::string state = kChanged;
            // A file missing after the run is removed. Same content is restored if syslog has
            // "Restoring [name]", otherwise untouched. Different content matching a package file
            // by name, size and checksum is installed; anything else, including an unmatched new
            // file, is changed.
            if (!is) {
                state = kRemoved;
            } else if (was && was->content == is->content) {
                const bool restored = std::any_of(o.syslog.begin(), o.syslog.end(), [&](const std::string &l) {
                    return l.find("Restoring [" + name + "]") != std::string::npos;
                });
                state = restored ? kRestored : kUntouched;
            } else if (std::any_of(package_.begin(), package_.end(), [&](const sim::FileSum &f) {
                           return f.name == name && f.size == is->content.size() && f.cksum == is->cksum;
                       })) {
                state = kInstalled;
            }
            out.parts.emplace_back(name, state);
        }
        const std::string states = Summarize(out.parts);
        // When every file is untouched, including an empty partition, the summary is a bare
        // "untouched" without the names.
        const bool same = std::all_of(out.parts.begin(), out.parts.end(),
                                      [](const auto &p) { return p.second == kUntouched; });
        out.summary = after.device + " " + (same ? std::string(kUntouched) : states);
        return out;
    }

private:
    sim::BootPartitionView before_;
    std::vector<sim::FileSum> package_;
};

class NoBootPartition : public MediaWatch {
public:
    MediaOutcome After(sim::Device &, const sim::UpdateOutcome &) override
    {
        // Flash models have no boot partition, so a fixed outcome is reported.
        return {"boot partition", "none on this model", {}};
    }
};

}  // namespace

// Built once on first call. Rows sharing a code differ by stage: the 'A' row applies at stage A,
// and the row with stage 0 applies at any other stage.
const std::vector<ExitRow> &ExitRows()
{
    static const std::vector<ExitRow> rows = {
        {0, 0, "", "success"},
        {1, 0, "UPDT_ERR_OPEN_CWD", "opening the working directory failed"},
        {2, 0, "UPDT_ERR_FCHDIR", "the return to the saved working directory at the end failed"},
        {3, 0, "UPDT_ERR_CHDIR", "entering the updater directory failed"},
        {5, 0, "UPDT_ERR_MOUNT_ROOT", "installer environment: mounting the system partition at /tmpRoot failed"},
        {6, 0, "UPDT_ERR_SYS_VERSION", "the installed system's version record is missing or invalid"},
        {7, 0, "UPDT_ERR_PATCH_VERSION", "the package's VERSION file is missing, unreadable or invalid"},
        {8, 0, "UPDT_ERR_SYS_UNIQUE", "the installed system has no unique identifier"},
        {9, 0, "UPDT_ERR_PATCH_UNIQUE", "the package's VERSION has no unique identifier"},
        {10, 0, "UPDT_ERR_BUILD_NOT_NEWER", "the package's build number is not newer than the installed one"},
        {12, 0, "UPDT_ERR_UNIQUE_MISMATCH", "the package is built for another model"},
        {13, 0, "UPDT_ERR_MAJOR_VERSION", "a major version below 2, or no memory for the version policy check"},
        {15, 0, "UPDT_ERR_BACKUP", "backing up the old boot files or flash partitions failed"},
        {16, 'A', "UPDT_ERR_INSTALL_SPACE", "not enough space for the update"},
        {16, 0, "UPDT_ERR_INSTALL_SPACE", "installing the boot files failed"},
        {18, 0, "UPDT_ERR_PART_INFO", "reading the FIS directory of the flash failed"},
        {19, 0, "UPDT_ERR_INIT_PATCH",
         "the boot-loader script could not be started, or a patch table could not be built"},
        {20, 'A', "UPDT_ERR_VERSION_POLICY", "the version policy refused the package"},
        {20, 0, "UPDT_ERR_VERSION_POLICY", "writing the flash partitions failed"},
        {21, 0, "UPDT_ERR_BOOT_DEVICE",
         "mounting, unmounting or verifying a boot partition failed, the boot-loader update's backup or copy "
         "back failed, or no memory for the partition records"},
        {23, 0, "UPDT_ERR_DRIVER_BUFFER", "the device's system call 405 failed: reboot and update again"},
        {26, 0, "UPDT_ERR_MOVE_EXTRACT", "placing the system archive or the package files on the volume failed"},
        {61, 0, "UPDT_ERR_MIGRATION_BACKUP", "the recovery-patch backup failed on a dual-head system"},
        {62, 0, "UPDT_PRECHECK_INFORM", "the pre-check's answer (-p), not a failure"},
        {255, 0, "",
         "-1: a bad command line (A:-21), -d outside the installer environment, or a failed recovery-patch "
         "check"},
    };
    return rows;
}

// An exact stage match wins; otherwise the first stage-0 row for that code is used. For example,
// (16, 'A') means not enough space, while (16, 'P') falls back to installing the boot files
// failed. An unlisted code gets an empty name.
ExitDescription DescribeExit(int status, char stage)
{
    const ExitRow *any = nullptr;
    for (const ExitRow &r : ExitRows()) {
        if (r.code != status)
            continue;
        if (r.stage == stage)
            return {r.name, r.meaning};
        if (!any && r.stage == 0)
            any = &r;
    }
    if (any)
        return {any->name, any->meaning};
    return {"", "not an exit code of the update run (the hooks of -k return their own)"};
}

// Must be called before the run, because each watch's constructor takes its snapshot. The flash
// watch comes first and is added only when the device has a flash image; the boot partition watch
// depends on the model.
std::vector<std::unique_ptr<MediaWatch>> WatchMedia(sim::Device &dev)
{
    std::vector<std::unique_ptr<MediaWatch>> watches;
    if (!dev.FlashImagePath().empty())
        watches.push_back(std::make_unique<FlashWatch>(dev));
    switch (dev.options().model) {
    case sim::Model::Flash:
        watches.push_back(std::make_unique<NoBootPartition>());
        break;
    case sim::Model::Usb:
    case sim::Model::Emmc:
        watches.push_back(std::make_unique<BootPartitionWatch>(dev));
        break;
    }
    return watches;
}

}  // namespace devsim
