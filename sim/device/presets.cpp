// The model presets and the option setters.
#include <string>

#include "device.h"
#include "package/checksum_list.h"
#include "sim_util.h"

namespace sim {

namespace {

// The installed system: KXO 6.2-7000. Tests change what they need.
constexpr char kVersion[] =
    "majorversion=\"6\"\n"
    "minorversion=\"2\"\n"
    "major=\"6\"\n"
    "minor=\"2\"\n"
    "micro=\"0\"\n"
    "productversion=\"6.2\"\n"
    "buildphase=\"GM\"\n"
    "buildnumber=\"7000\"\n"
    "smallfixnumber=\"0\"\n"
    "builddate=\"2019/05/20\"\n"
    "buildtime=\"06:03:47\"\n";

// One row per model: the contents of the device files that tell the models apart, each stored with
// its trailing newline.
struct Preset {
    Model model;
    const char *name;
    const char *varninfo;
    const char *cmdline;
    const char *dyn_module;
};

// Searched front to back by PresetOf and ModelFromName, so if a model or name were listed twice
// the first row would win.
constexpr Preset kPresets[] = {
    {Model::Flash, "flash",
     "unique=\"varn_armada370_kx213j\"\n"
     "os_name=\"KXO\"\n"
     "company_title=\"Varn\"\n"
     "upnpmodelname=\"KX213j\"\n"
     "platform_name=\"armada370\"\n"
     "support_emmc_boot=\"no\"\n"
     "usbbox=\"no\"\n"
     "supportraid=\"yes\"\n"
     "support_dual_head=\"no\"\n"
     "maxdisks=\"2\"\n",
     "console=ttyS0,115200 ip=off initrd=0x00800040,8M root=/dev/md0 rw "
     "raid=autodetect quiet\n",
     "0\n"},
    {Model::Emmc, "emmc",
     "unique=\"varn_alpine4k_kx416play\"\n"
     "os_name=\"KXO\"\n"
     "company_title=\"Varn\"\n"
     "upnpmodelname=\"KX416play\"\n"
     "platform_name=\"alpine4k\"\n"
     "support_emmc_boot=\"yes\"\n"
     "usbbox=\"no\"\n"
     "supportraid=\"yes\"\n"
     "support_dual_head=\"no\"\n"
     "maxdisks=\"4\"\n",
     "console=ttyS0,115200 ip=off initrd=0x08000040,8M root=/dev/md0 rw "
     "raid=autodetect rootwait quiet\n",
     "0\n"},
    {Model::Usb, "usb",
     "unique=\"varn_kirkwood_kx110u\"\n"
     "os_name=\"KXO\"\n"
     "company_title=\"Varn\"\n"
     "upnpmodelname=\"KX110u\"\n"
     "platform_name=\"kirkwood\"\n"
     "support_emmc_boot=\"no\"\n"
     "usbbox=\"no\"\n"
     "supportraid=\"no\"\n"
     "support_dual_head=\"no\"\n"
     "maxdisks=\"1\"\n",
     "console=ttyS0,115200 ip=off initrd=0x00800040,8M root=/dev/md0 rw "
     "rootdelay=5 quiet\n",
     "1\n"},
};

// Throws for a model with no row rather than returning anything, so ModelName and PresetFile throw
// for it too.
const Preset &PresetOf(Model model)
{
    for (const Preset &p : kPresets)
        if (p.model == model)
            return p;
    throw Error("unknown model");
}

// Rebuilds the path from the parts detail::DevicePathParts yields, each behind one "/"; when it
// yields none the result is "/". For example, parts {"etc", "x"} give "/etc/x".
std::string Normalize(const std::string &path)
{
    std::string out;
    for (const std::string &part : detail::DevicePathParts(path))
        out += "/" + part;
    return out.empty() ? "/" : out;
}

// Strips every leading slash, prefixes exactly one, normalizes, then drops that slash again, so
// the key is always relative; when Normalize returns "/" the key is empty.
std::string NormalizeRel(std::string rel)
{
    while (!rel.empty() && rel.front() == '/')
        rel.erase(0, 1);
    return Normalize("/" + rel).substr(1);
}

}  // namespace

const char *ModelName(Model model)
{
    return PresetOf(model).name;
}

std::optional<Model> ModelFromName(std::string_view name)
{
    for (const Preset &p : kPresets)
        if (name == p.name)
            return p.model;
    return std::nullopt;
}

// The preset is looked up first, so an unknown model throws even for a path that is not listed
// here. Paths are compared exactly, without Normalize, and an unlisted path yields an empty
// string.
std::string PresetFile(Model model, std::string_view device_path)
{
    const Preset &p = PresetOf(model);
    // The same version text serves every model.
    if (device_path == "/etc.defaults/VERSION")
        return kVersion;
    if (device_path == "/etc.defaults/varninfo.conf")
        return p.varninfo;
    if (device_path == "/proc/cmdline")
        return p.cmdline;
    if (device_path == "/proc/sys/kernel/varn_dyn_module")
        return p.dyn_module;
    return {};
}

// Only Usb and Emmc get a boot partition. Flash, and any value outside the switch, fall through to
// nullopt.
std::optional<BootPartitionInfo> ModelBootPartition(Model model)
{
    switch (model) {
    case Model::Usb:
        return BootPartitionInfo{"varnboot", 2, "/dev/varnboot2", "ext2"};
    case Model::Emmc:
        return BootPartitionInfo{"sda", 4, "/dev/sda4", "ext4"};
    case Model::Flash:
        break;
    }
    return std::nullopt;
}

// Models without a boot partition get an empty map. Each file's bytes come from a pattern seeded
// with the model name and the file name, so two models never share content.
std::map<std::string, std::string> InstalledBootFiles(Model model)
{
    if (!ModelBootPartition(model))
        return {};
    // Sizes that are no multiple of a block, all far below a package's.
    const std::pair<const char *, size_t> kFiles[] = {
        {"hda1.tgz", 1500}, {"indexdb.txz", 1800}, {"varnhdpack_img.txz", 2100}};
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto &[name, size] : kFiles) {
        const auto bytes = simkernel::Pattern(std::string("installed/") + ModelName(model) + "/" + name, size);
        files[name] = std::string(bytes.begin(), bytes.end());
        // The list keeps kFiles order for ChecksumList, independent of the map's key order.
        listed.emplace_back(name, files[name]);
    }
    // Added after the loop, so the checksum list covers the three files but not itself.
    files["checksum.varn"] = ChecksumList(listed);
    return files;
}

// Edits are appended, never merged, so two edits of one key are both kept in call order; Unset
// records nullopt as the value.
DeviceOptions &DeviceOptions::Set(std::string path, std::string key, std::string value)
{
    key_edits.push_back({Normalize(path), std::move(key), std::move(value)});
    return *this;
}

DeviceOptions &DeviceOptions::Unset(std::string path, std::string key)
{
    key_edits.push_back({Normalize(path), std::move(key), std::nullopt});
    return *this;
}

DeviceOptions &DeviceOptions::Put(std::string path, std::string content, mode_t mode)
{
    // Entries are appended too: putting one path twice leaves both entries.
    entries.emplace_back(Normalize(path), Entry{Entry::File, std::move(content), mode});
    return *this;
}

DeviceOptions &DeviceOptions::PutHostFile(std::string path, std::string host_file,
                                          std::optional<mode_t> mode)
{
    entries.emplace_back(Normalize(path), Entry{Entry::HostFile, std::move(host_file), mode});
    return *this;
}

DeviceOptions &DeviceOptions::MakeDir(std::string path, mode_t mode)
{
    entries.emplace_back(Normalize(path), Entry{Entry::Dir, {}, mode});
    return *this;
}

DeviceOptions &DeviceOptions::Symlink(std::string path, std::string target)
{
    entries.emplace_back(Normalize(path), Entry{Entry::Link, std::move(target), std::nullopt});
    return *this;
}

// Unlike entries, volumes are unique per normalized path. For example, AddVolume("/v", 100)
// followed by AddVolume("/v", 200) leaves a single volume of 200 MiB.
DeviceOptions &DeviceOptions::AddVolume(std::string path, unsigned size_mib)
{
    path = Normalize(path);
    for (Volume &v : volumes) {
        if (v.path == path) {
            v.size_mib = size_mib;
            return *this;
        }
    }
    volumes.push_back({std::move(path), size_mib});
    return *this;
}

DeviceOptions &DeviceOptions::SetProc(std::string rel_path, std::string content)
{
    // SetProc and LinkProc share one map, and the flag tells a link from content, so the later
    // call for a path replaces the earlier one of either kind.
    proc[NormalizeRel(std::move(rel_path))] = {false, std::move(content)};
    return *this;
}

DeviceOptions &DeviceOptions::LinkProc(std::string rel_path, std::string target)
{
    proc[NormalizeRel(std::move(rel_path))] = {true, std::move(target)};
    return *this;
}

DeviceOptions &DeviceOptions::AddUsrFlavour(std::string rel_path, std::string content, mode_t mode)
{
    // Keyed by relative path under /usr, so a second flavour for the same path replaces the first.
    usr_flavours[NormalizeRel(std::move(rel_path))] = {std::move(content), mode};
    return *this;
}

DeviceOptions &DeviceOptions::AddSetupStep(std::function<void(const SetupContext &)> step)
{
    // Steps are kept in the order they were added.
    setup_steps.push_back(std::move(step));
    return *this;
}

DeviceOptions &DeviceOptions::SetEnv(std::string name, std::string value)
{
    // A second value for the same name replaces the first.
    env[std::move(name)] = std::move(value);
    return *this;
}

}  // namespace sim
