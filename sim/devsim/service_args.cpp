/*
 * Checks the --services host directory while the command line is parsed and turns it into two
 * lists: device directories to create, and pairs of device path and host file to copy.
 * ParseServiceOption walks DIR's top level and accepts only the definition, override and run
 * directories. AddLayerFiles collects each layer's regular files and descends only into
 * definition/error. ApplyServiceArgs later lays both lists into the device options, and after the
 * run ReadServiceLayers reads the same device directories back for the report. Every check throws
 * ServiceUsageError before ServiceArgs is written, so a refused directory leaves no partial
 * result.
 */
#include "service_args.h"

#include <filesystem>
#include <system_error>

namespace devsim {

namespace {

namespace fs = std::filesystem;

// The subdirectories of --services DIR and where their files go.
struct Layer {
    // sub is the subdirectory name under DIR; device_dir is where that subdirectory's files land
    // on the device.
    const char *sub;
    const char *device_dir;
};
// The order is relied on elsewhere: index 0 is the definitions layer, the only one that may hold
// error/; ReadServiceLayers reads index 1 as override and index 2 as run.
constexpr Layer kLayers[] = {
    {"definition", "/usr/varn/etc/varnservice.d"},
    {"override", "/usr/varn/etc/varnservice.override"},
    {"run", "/run/varnservice/service"},
};
constexpr char kErrorSub[] = "error";
// This must stay the error subdirectory of kLayers[0].device_dir, since ReadServiceLayers reads
// both separately.
constexpr char kErrorDir[] = "/usr/varn/etc/varnservice.d/error";

// Names of the non-directory entries of a device directory. A missing directory gives an empty
// list, the same as an empty one, and subdirectories such as error/ are skipped so they never
// appear as definitions.
std::vector<std::string> Files(const sim::Device &dev, const std::string &dir)
{
    if (!dev.IsDir(dir))
        return {};
    std::vector<std::string> out;
    for (const std::string &name : dev.ListDir(dir))
        if (!dev.IsDir(dir + "/" + name))
            out.push_back(name);
    return out;
}

std::map<std::string, std::string> Contents(const sim::Device &dev, const std::string &dir)
{
    std::map<std::string, std::string> out;
    // A file that cannot be read is reported with empty content, so it looks the same as an empty
    // file.
    for (const std::string &name : Files(dev, dir))
        out[name] = dev.TryReadFile(dir + "/" + name).value_or("");
    return out;
}

using FileList = std::vector<std::pair<std::string, std::string>>;

// The regular files of one host directory, to go into device_dir. The one
// subdirectory that a device has in a layer, the definitions' error/ that
// its enumeration moves invalid definitions into, is laid in as it is (it
// holds only files); any other directory there would mean nothing to the
// device and is refused by name.
void AddLayerFiles(const fs::path &host_dir, const std::string &device_dir, bool may_hold_error_dir,
                   std::vector<std::string> *dirs, FileList *files)
{
    // The iterator takes ec instead of throwing; a directory that cannot be opened yields no
    // entries, and the failure is reported only after the loop.
    std::error_code ec;
    for (const fs::directory_entry &file : fs::directory_iterator(host_dir, ec)) {
        // Type queries get their own error code so they cannot overwrite the listing error in ec;
        // a failed query answers false, so the entry ends at the not-a-regular-file refusal.
        std::error_code type_ec;
        const std::string name = file.path().filename().string();
        // Links could lead out of DIR: only what DIR itself holds is laid in.
        if (!file.is_symlink(type_ec) && file.is_directory(type_ec)) {
            // may_hold_error_dir is true only at the top of the definitions layer; the recursive
            // call passes false, so a directory inside error/ is refused.
            if (!may_hold_error_dir || name != kErrorSub)
                throw ServiceUsageError("--services: " + file.path().string() +
                                        " is a directory (only definition/error, where the device keeps invalid "
                                        "definitions, may be one)");
            // Recorded even when error/ is empty, so that ApplyServiceArgs still creates it on the
            // device.
            dirs->push_back(kErrorDir);
            AddLayerFiles(file.path(), kErrorDir, false, dirs, files);
            continue;
        }
        if (file.is_symlink(type_ec) || !file.is_regular_file(type_ec))
            throw ServiceUsageError("--services: " + file.path().string() +
                                    " is not a regular file (links are refused)");
        // For example, DIR/override/a.conf becomes /usr/varn/etc/varnservice.override/a.conf
        // paired with its host path.
        files->emplace_back(device_dir + "/" + name, file.path().string());
    }
    if (ec)
        throw ServiceUsageError("--services: cannot list " + host_dir.string() + ": " + ec.message());
}

}  // namespace

const char kServiceUsage[] =
    "service configuration:\n"
    "  --services DIR     lay in the device's service configuration from DIR:\n"
    "                     DIR/definition/* into /usr/varn/etc/varnservice.d,\n"
    "                     DIR/override/* into /usr/varn/etc/varnservice.override,\n"
    "                     DIR/run/* into /run/varnservice/service (regular files,\n"
    "                     no links; each subdirectory optional, nothing else in DIR);\n"
    "                     DIR/definition/error/* (regular files) into the directory\n"
    "                     of invalid definitions, .../varnservice.d/error, as a kept\n"
    "                     device has it; any other directory in a layer is refused;\n"
    "                     --json then reports the layers after the run under \"services\"\n";

bool ParseServiceOption(const std::string &opt, const std::function<std::string()> &value, ServiceArgs *args)
{
    if (opt != "--services")
        return false;
    // A second --services is refused instead of replacing or merging with the first.
    if (args->dir)
        throw ServiceUsageError("--services given twice");
    const std::string dir = value();
    std::error_code ec;
    // A missing path and a path that is not a directory both end here.
    if (!fs::is_directory(dir, ec))
        throw ServiceUsageError("--services " + dir + ": not a directory");
    std::vector<std::string> dirs;
    FileList files;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        const Layer *layer = nullptr;
        for (const Layer &l : kLayers)
            if (name == l.sub)
                layer = &l;
        // Links could lead out of DIR: only what DIR itself holds is laid in.
        if (!layer || entry.is_symlink(ec) || !entry.is_directory(ec))
            throw ServiceUsageError("--services " + dir + ": unexpected " + name +
                                    " (only the directories definition, override and run)");
        // The layer directory is recorded before its files and before any error/ below it, so
        // ApplyServiceArgs creates parent directories first; an empty layer is still created.
        dirs.push_back(layer->device_dir);
        // Only the definitions layer, found by address in kLayers, may hold the error
        // subdirectory.
        AddLayerFiles(entry.path(), layer->device_dir, layer == &kLayers[0], &dirs, &files);
    }
    if (ec)
        throw ServiceUsageError("--services: cannot list " + dir + ": " + ec.message());
    // An empty DIR is refused, because it would lay in nothing.
    if (dirs.empty())
        throw ServiceUsageError("--services " + dir + ": holds none of definition, override, run");
    // The arguments are written only here, after every check has passed.
    args->dir = dir;
    args->dirs = std::move(dirs);
    args->files = std::move(files);
    return true;
}

// Directories keep the order in which they were found, so each parent comes before its error/.
// Modes are fixed at 0755 for directories and 0644 for files, whatever the host files have.
void ApplyServiceArgs(const ServiceArgs &args, sim::DeviceOptions *opts)
{
    // A layer given empty is there, empty.
    for (const std::string &dir : args.dirs)
        opts->MakeDir(dir, 0755);
    for (const auto &[device_path, host_file] : args.files)
        opts->PutHostFile(device_path, host_file, 0644);
}

// Definitions and invalid definitions are reported by name only; the override and run layers are
// reported with their contents.
ServiceLayers ReadServiceLayers(const sim::Device &dev)
{
    ServiceLayers out;
    out.definition = Files(dev, kLayers[0].device_dir);
    out.error = Files(dev, kErrorDir);
    out.override_layer = Contents(dev, kLayers[1].device_dir);
    out.run = Contents(dev, kLayers[2].device_dir);
    return out;
}

}  // namespace devsim
