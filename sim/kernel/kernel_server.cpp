// The device's kernel surfaces served through FUSE.
//
// The flash is one image file mapped shared, so every change is in the file
// at once and tests can read it after (or during) a run. The device files
// are windows on it, as MTD partitions are windows on one chip; the windows,
// the erase-block locks, the install count and the fault counters live only
// in this process.
#define FUSE_USE_VERSION 35

#include "kernel_server.h"

#include <fuse.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "journal.h"
#include "unique_fd.h"

namespace simkernel {

// These pin each request constant to the direction and argument size encoded in its number; FUSE
// copies an ioctl's argument in and out by that encoded size, so the board command, for example,
// arrives as a 136-byte buffer.
static_assert(kIocModifyPartSize == _IOW('M', 0x16, uint32_t[2]));
static_assert(kIocModifyFisEntry == _IOW('M', 0x17, uint8_t[28]));
static_assert(kIocMsysFormat == _IOW('M', 0x78, uint32_t));
static_assert(kIocMsysPartition == _IOW('M', 0x79, int32_t[8]));
static_assert(kIocMsysLayout == _IOR('M', 0x7A, uint32_t[16]));
static_assert(kIocBiosHwCommand == _IOWR('K', 0x01, uint8_t[136]));
static_assert(kIocBiosAutoPowerOn == _IOWR('K', 0x13, uint8_t[308]));
static_assert(kIocBiosTimeGet == _IOWR('K', 0x05, uint8_t[7]));

namespace {

constexpr char kInstallFlagName[] = "varn_install_flag";
constexpr char kDynModuleName[] = "varn_dyn_module";

// Every path that Resolve accepts maps to one of these; IsDir picks out the five directory kinds.
enum class Kind { Root, DevDir, Mtd, Bios, ProcDir, ProcMtd, SysDir, KernelDir, InstallFlag, DynModule };

constexpr char kBiosName[] = "varnbios";
constexpr size_t kBiosCommandSize = 136;
// 8 header bytes plus 100 entries of 3 bytes each, the limit that kBiosScheduleMax sets, make
// exactly 308.
constexpr size_t kBiosScheduleSize = 308;
constexpr size_t kBiosTimeSize = 7;
constexpr int32_t kBiosScheduleMax = 100;

struct Node {
    Kind kind;
    size_t index = 0;  // partition of a Mtd node
};

bool IsDir(Kind k)
{
    return k == Kind::Root || k == Kind::DevDir || k == Kind::ProcDir || k == Kind::SysDir ||
           k == Kind::KernelDir;
}

// A device's flash offset and length. The resize and MSys requests change them at run time while
// the image stays as it is, so a device file can move over other bytes of the same chip.
struct Window {
    uint32_t start;
    uint32_t size;
};

// A run of contiguous successful reads or writes on one device, journaled as
// one event.
struct PendingRun {
    bool write = false;
    size_t dev = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t calls = 0;
    uint64_t unerased = 0;  // bytes programmed that were not erased
    uint64_t unerased_offset = 0;  // the first of them
};

// One open file. The MTD driver judges its requests by the open mode.
struct Handle {
    Kind kind = Kind::Root;
    size_t dev = 0;
    bool writable = false;
};

// A request of the fault plan: which item, and what it does.
struct Injection {
    // plan is the fault's index in cfg_.faults and goes into the journal as "plan"; a null fault
    // means no injection.
    const Fault *fault = nullptr;
    size_t plan = 0;
    explicit operator bool() const { return fault != nullptr; }
};

// Any access mode other than read-only or write-only is named O_RDWR.
const char *ModeName(int flags)
{
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return "O_RDONLY";
    case O_WRONLY:
        return "O_WRONLY";
    default:
        return "O_RDWR";
    }
}

// Holds all state of the simulated device for one server. The FUSE callbacks reach it through
// Self(), and every journaled event passes through Record or FlushWrites so that the journal keeps
// the order in which things happened.
class Kernel {
public:
    explicit Kernel(const KernelConfig &config) : cfg_(config), journal_(config.journal) {}
    // The pending run is journaled first, and msync forces the mapped changes into the image file
    // before the mapping goes away.
    ~Kernel()
    {
        FlushWrites();
        if (image_ != nullptr) {
            msync(image_, cfg_.layout.flash_size, MS_SYNC);
            munmap(image_, cfg_.layout.flash_size);
        }
    }

    // Returns an empty string or the error text that RunKernelServer reports over the ready
    // descriptor. The image is mapped before the journal check, and the destructor unmaps it
    // either way.
    std::string Open()
    {
        if (std::string bad = cfg_.Validate(); !bad.empty())
            return bad;
        UniqueFd fd(open(cfg_.image.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd)
            return "cannot open flash image " + cfg_.image + ": " + std::strerror(errno);
        struct stat st {};
        // The size must match exactly, because the mapping and every window check assume
        // flash_size bytes.
        if (fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != cfg_.layout.flash_size)
            return "flash image " + cfg_.image + " is not " + std::to_string(cfg_.layout.flash_size) + " bytes";
        void *p = mmap(nullptr, cfg_.layout.flash_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (p == MAP_FAILED)
            return "cannot map flash image: " + std::string(std::strerror(errno));
        image_ = static_cast<uint8_t *>(p);
        if (!journal_.ok())
            return "cannot open journal " + cfg_.journal;
        for (const Partition &part : cfg_.layout.parts) {
            windows_.push_back({part.start, part.size});
            data_lengths_.push_back(part.data_length);
        }
        // One flag per erase block: a flash_size of 0x800000 with an erase_size of 0x10000 gives
        // 128 flags.
        locks_.assign(cfg_.layout.flash_size / cfg_.layout.erase_size, {});
        for (const std::string &name : cfg_.locked) {
            const Partition *part = cfg_.layout.Find(name);
            // Locks whole erase blocks of each partition that the configuration names as locked.
            SetLocks(part->start, part->size, true);
        }
        corrupt_used_.assign(cfg_.corruptions.size(), 0);
        // A stuck bit is a place on the chip, whatever window covers it later.
        for (const StuckBits &b : cfg_.stuck)
            stuck_at_.push_back(uint64_t{cfg_.layout.Find(b.part)->start} + b.offset);
        // Both settings start from the configuration and change only through writes to their
        // files.
        install_count_ = cfg_.install_flag;
        dyn_module_ = cfg_.dyn_module;
        return {};
    }

    // Matches whole paths only; the board controller's file exists only when the configuration
    // enables it.
    std::optional<Node> Resolve(std::string_view path) const
    {
        if (path == "/")
            return Node{Kind::Root};
        if (path == "/dev")
            return Node{Kind::DevDir};
        if (path == "/proc")
            return Node{Kind::ProcDir};
        if (path == "/proc/mtd")
            return Node{Kind::ProcMtd};
        if (path == "/proc/sys")
            return Node{Kind::SysDir};
        if (path == "/proc/sys/kernel")
            return Node{Kind::KernelDir};
        if (path == std::string("/proc/sys/kernel/") + kInstallFlagName)
            return Node{Kind::InstallFlag};
        if (path == std::string("/proc/sys/kernel/") + kDynModuleName)
            return Node{Kind::DynModule};
        if (cfg_.bios && path == std::string("/dev/") + kBiosName)
            return Node{Kind::Bios};
        constexpr std::string_view kMtd = "/dev/mtd";
        if (path.starts_with(kMtd)) {
            std::string_view num = path.substr(kMtd.size());
            // Decimal, one to three digits and no leading zero: "/dev/mtd10" is accepted when
            // there are at least 11 devices, while "/dev/mtd01" and "/dev/mtd" are not.
            if (num.empty() || num.size() > 3 || (num.size() > 1 && num[0] == '0'))
                return std::nullopt;
            size_t n = 0;
            for (char c : num) {
                if (c < '0' || c > '9')
                    return std::nullopt;
                n = n * 10 + static_cast<size_t>(c - '0');
            }
            // The device count is fixed by the layout's partitions in Open; later requests change
            // window contents, never their number.
            if (n < windows_.size())
                return Node{Kind::Mtd, n};
        }
        return std::nullopt;
    }

    int GetAttr(const Node &node, struct stat *st) const
    {
        // Fields not set below stay zero, so /proc/mtd and the settings report size 0; their reads
        // still arrive because the files are opened with direct_io.
        std::memset(st, 0, sizeof *st);
        st->st_uid = 0;
        st->st_gid = 0;
        st->st_nlink = 1;
        switch (node.kind) {
        case Kind::Root:
        case Kind::DevDir:
        case Kind::ProcDir:
        case Kind::SysDir:
        case Kind::KernelDir:
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            break;
        case Kind::Mtd:
            // The size is the current window, and with attribute caching off a resize shows in
            // stat at once.
            st->st_mode = S_IFREG | 0600;
            st->st_size = windows_[node.index].size;
            break;
        case Kind::ProcMtd:
            st->st_mode = S_IFREG | 0444;
            break;
        case Kind::Bios:
            st->st_mode = S_IFREG | 0600;
            break;
        case Kind::InstallFlag:
        case Kind::DynModule:
            st->st_mode = S_IFREG | 0644;
            break;
        }
        return 0;
    }

    std::vector<std::string> List(const Node &node) const
    {
        switch (node.kind) {
        case Kind::Root:
            return {"dev", "proc"};
        case Kind::DevDir: {
            std::vector<std::string> names;
            for (size_t i = 0; i < windows_.size(); ++i)
                names.push_back("mtd" + std::to_string(i));
            if (cfg_.bios)
                names.push_back(kBiosName);
            return names;
        }
        case Kind::ProcDir:
            return {"mtd", "sys"};
        case Kind::SysDir:
            return {"kernel"};
        case Kind::KernelDir:
            return {kInstallFlagName, kDynModuleName};
        default:
            return {};
        }
    }

    // One line per device, for example a 0x40000-byte window with 0x10000 blocks gives mtd0:
    // 00040000 00010000 "name"; sizes follow the current windows and names come from the
    // configured layout.
    std::string ProcMtdText() const
    {
        std::string text = "dev:    size   erasesize  name\n";
        char line[96];
        for (size_t i = 0; i < windows_.size(); ++i) {
            std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%s\"\n", i, windows_[i].size,
                          cfg_.layout.erase_size, cfg_.layout.parts[i].name.c_str());
            text += line;
        }
        return text;
    }

    std::string SettingText(const Node &node) const
    {
        return std::to_string(node.kind == Kind::InstallFlag ? install_count_ : dyn_module_) + "\n";
    }

    // Handle numbers start at 1 and are never reused. Any mode other than O_RDONLY makes the
    // handle writable, and only opens of devices and of the board controller are journaled.
    uint64_t OpenFile(const Node &node, int flags)
    {
        const uint64_t fh = next_fh_++;
        handles_[fh] = Handle{node.kind, node.index, (flags & O_ACCMODE) != O_RDONLY};
        if (node.kind == Kind::Mtd)
            Record(DevEvent("open", node.index).Str("mode", ModeName(flags)).Str("result", "ok"));
        else if (node.kind == Kind::Bios)
            Record(BiosEvent("open").Str("mode", ModeName(flags)).Str("result", "ok"));
        return fh;
    }

    void ReleaseFile(uint64_t fh) { handles_.erase(fh); }

    // Erase, lock, unlock and the device's own requests need a descriptor
    // opened for writing, as the MTD driver has it.
    bool Writable(uint64_t fh) const
    {
        auto it = handles_.find(fh);
        return it != handles_.end() && it->second.writable;
    }

    // A read at or past the end returns 0, as end of file, without counting toward read faults.
    // Otherwise the length is clipped: a 0x10000 window read at 0xFF00 for 0x1000 bytes returns
    // 0x100.
    int ReadMtd(size_t dev, char *buf, size_t size, off_t off)
    {
        const Window w = windows_[dev];
        if (off < 0)
            return -EINVAL;
        if (static_cast<uint64_t>(off) >= w.size || size == 0)
            return 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, w.size - static_cast<uint64_t>(off)));
        if (Injection inj = Injected(FaultOp::Read, cfg_.layout.parts[dev].name)) {
            JournalEvent e = DevEvent("read", dev).Num("offset", static_cast<uint64_t>(off)).Num("length", n);
            return Finish(e, inj.fault->err, inj);
        }
        // Corruptions below change only the returned buffer, never the image, so later reads see
        // the true bytes again.
        std::memcpy(buf, image_ + w.start + off, n);
        AddToRun(false, dev, static_cast<uint64_t>(off), n, 0, 0);
        const std::string &name = cfg_.layout.parts[dev].name;
        for (size_t i = 0; i < cfg_.corruptions.size(); ++i) {
            const ReadCorruption &c = cfg_.corruptions[i];
            if (c.part != name || c.offset < static_cast<uint64_t>(off) ||
                c.offset >= static_cast<uint64_t>(off) + n)
                continue;
            // A times of 0 means the corruption applies on every read that covers its offset.
            if (c.times != 0 && corrupt_used_[i] >= c.times)
                continue;
            ++corrupt_used_[i];
            buf[c.offset - off] = static_cast<char>(static_cast<uint8_t>(buf[c.offset - off]) ^ c.xor_mask);
            // Corruptions are numbered after the faults: with 3 faults, corruption 0 is journaled
            // as plan 3.
            Record(DevEvent("read_corrupt", dev)
                       .Num("offset", c.offset)
                       .Str("result", "ok")
                       .Bool("fault", true)
                       .Num("plan", cfg_.faults.size() + i));
        }
        return static_cast<int>(n);
    }

    int WriteMtd(size_t dev, const char *buf, size_t size, off_t off)
    {
        const Window w = windows_[dev];
        if (off < 0)
            return -EINVAL;
        JournalEvent e = DevEvent("write", dev).Num("offset", static_cast<uint64_t>(off)).Num("length", size);
        // As the MTD character driver: a write at or past the end has no
        // room at all; one that runs over the end is cut short.
        if (static_cast<uint64_t>(off) >= w.size)
            return Finish(e, ENOSPC, {});
        // An empty write inside the device returns 0 without journaling or counting toward write
        // faults.
        if (size == 0)
            return 0;
        // A Fail injection is answered before the lock check, so an injected error is returned
        // even over a locked range, and no byte changes.
        const Injection inj = Injected(FaultOp::Write, cfg_.layout.parts[dev].name);
        if (inj && inj.fault->kind == FaultKind::Fail)
            return Finish(e, inj.fault->err, inj);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, w.size - static_cast<uint64_t>(off)));
        const uint64_t at = w.start + static_cast<uint64_t>(off);
        // Lock flags are per erase block, so one locked block anywhere in the clipped range
        // refuses the whole write.
        if (AnyLocked(at, n))
            return Finish(e, EROFS, {});
        if (inj) {
            // The chip took the first half of the bytes before it stopped.
            const size_t half = n / 2;
            uint64_t first = 0;
            const uint64_t unerased = Program(at, buf, half, &first);
            NoteData(dev, static_cast<uint64_t>(off) + half);
            e.Num("programmed", half);
            if (unerased)
                e.Num("unerased", unerased).Num("unerased_offset", first - w.start);
            if (inj.fault->kind == FaultKind::Partial)
                return Finish(e, inj.fault->err, inj);
            Finish(e, 0, inj);
            return static_cast<int>(half);
        }
        // A normal write is not journaled on its own but folded into the pending run.
        uint64_t first = 0;
        const uint64_t unerased = Program(at, buf, n, &first);
        AddToRun(true, dev, static_cast<uint64_t>(off), n, unerased, unerased ? first - w.start : 0);
        NoteData(dev, static_cast<uint64_t>(off) + n);
        return static_cast<int>(n);
    }

    // A "1" raises the install count and a "0" lowers it while it is above zero; one trailing
    // newline, as echo sends, is allowed. Writing 1 twice gives 2, and writing 0 at 0 gives
    // EINVAL. An injected fault leaves the count unchanged.
    int WriteSetting(const Node &node, const char *buf, size_t size)
    {
        if (node.kind == Kind::DynModule)
            return WriteDynModule(std::string_view(buf, size));
        if (node.kind != Kind::InstallFlag)
            return -EACCES;
        std::string_view text(buf, size);
        JournalEvent e = Event("install_flag");
        e.Str("value", text.substr(0, 16));
        const Injection inj = Injected(FaultOp::InstallFlag, "");
        int err = inj ? inj.fault->err : 0;
        const bool fault = err != 0;
        if (!fault) {
            if (text.ends_with('\n'))
                text.remove_suffix(1);
            if (text == "1")
                ++install_count_;
            else if (text == "0" && install_count_ > 0)
                --install_count_;
            else
                err = EINVAL;  // not 0 or 1, or a count that would go below 0
        }
        e.Num("count", static_cast<uint64_t>(install_count_)).Str("result", err ? ErrnoName(err) : "ok");
        if (fault)
            e.Bool("fault", true).Num("plan", inj.plan);
        Record(e);
        // Success returns the full size, newline included, so that the writer sees the whole write
        // taken.
        return err ? -err : static_cast<int>(size);
    }

    // A plain integer setting, as the kernel's integer settings take it.
    int WriteDynModule(std::string_view text)
    {
        JournalEvent e = Event("dyn_module");
        e.Str("value", text.substr(0, 16));
        const size_t size = text.size();
        if (text.ends_with('\n'))
            text.remove_suffix(1);
        int value = 0;
        // The whole text must be one integer that fits an int: "42\n" and "-3" are taken, while "4
        // 2", "+4" and an empty write give EINVAL.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        const bool ok = !text.empty() && ec == std::errc{} && end == text.data() + text.size();
        if (ok)
            dyn_module_ = value;
        e.Str("result", ok ? "ok" : "EINVAL");
        Record(e);
        return ok ? static_cast<int>(size) : -EINVAL;
    }

    // The writability check comes first, so a read-only descriptor gets EPERM before fault
    // counting or any argument checks.
    int Ioctl(size_t dev, uint64_t fh, unsigned int cmd, void *data)
    {
        // Only the queries work on a descriptor opened read-only; the driver
        // refuses everything else, unknown requests included.
        if (cmd != MEMGETINFO && !Writable(fh)) {
            JournalEvent e = DevEvent(RequestName(cmd), dev);
            // An unknown request has only the generic name, so its number is journaled in hex.
            if (e.name() == "ioctl")
                e.Str("cmd", CmdHex(cmd));
            return Finish(e, EPERM, {});
        }
        switch (cmd) {
        case MEMGETINFO:
            return GetInfo(dev, static_cast<mtd_info_user *>(data));
        case MEMERASE:
            return Erase(dev, *static_cast<const erase_info_user *>(data));
        case MEMLOCK:
            return Lock(dev, *static_cast<const erase_info_user *>(data), true);
        case MEMUNLOCK:
            return Lock(dev, *static_cast<const erase_info_user *>(data), false);
        case kIocModifyPartSize:
            return Resize(dev, static_cast<const uint8_t *>(data));
        case kIocModifyFisEntry:
            return RewriteFis(dev, static_cast<const uint8_t *>(data));
        case kIocMsysFormat:
        case kIocMsysPartition:
        case kIocMsysLayout:
            // The MSys flash's own, on its first device.
            if (cfg_.msys && dev == 0)
                return MsysRequest(cmd, data);
            // The MSys requests on any other device, or with no MSys flash configured, are
            // answered like an unknown request.
            [[fallthrough]];
        default:
            Record(DevEvent("ioctl", dev).Str("cmd", CmdHex(cmd)).Str("result", "ENOTTY"));
            return -ENOTTY;
        }
    }

    // The board controller's driver: it takes a command record or a power-on
    // schedule, and answers its clock. Changes need a descriptor opened for
    // writing.
    int BiosIoctl(uint64_t fh, unsigned int cmd, void *data)
    {
        const auto *rec = static_cast<const uint8_t *>(data);
        switch (cmd) {
        case kIocBiosHwCommand: {
            JournalEvent e = BiosEvent("BIOS_HW_COMMAND");
            // The command record is journaled with its first two little-endian words and otherwise
            // has no effect on the simulated device.
            e.Num("code", Le32(rec)).Num("length", Le32(rec + 4)).Str("record", HexBytes(rec, kBiosCommandSize));
            if (!Writable(fh))
                return Finish(e, EPERM, {});
            if (Injection inj = Injected(FaultOp::BiosCommand, ""))
                return Finish(e, inj.fault->err, inj);
            return Finish(e, 0, {});
        }
        case kIocBiosAutoPowerOn: {
            // Read as signed, so a huge unsigned value is seen as negative and refused by the
            // range check.
            const auto count = static_cast<int32_t>(Le32(rec));
            const bool enabled = Le32(rec + 4) != 0;
            JournalEvent e = BiosEvent("BIOS_AUTO_POWER_ON");
            e.Num("count", Le32(rec)).Num("enabled", enabled).Str("record", HexBytes(rec, kBiosScheduleSize));
            if (!Writable(fh))
                return Finish(e, EPERM, {});
            if (Injection inj = Injected(FaultOp::BiosSchedule, ""))
                return Finish(e, inj.fault->err, inj);
            // The controller holds 100 times of the day at most.
            if (count < 0 || count > kBiosScheduleMax)
                return Finish(e, EINVAL, {});
            // Entries are checked only when the schedule is enabled: a count of 2 checks bytes 8
            // to 13, and a count of 100 ends exactly at byte 307.
            for (int32_t i = 0; enabled && i < count; ++i)
                if (rec[8 + 3 * i] > 59 || rec[9 + 3 * i] > 23 || rec[10 + 3 * i] > 127)
                    return Finish(e, EINVAL, {});
            return Finish(e, 0, {});
        }
        case kIocBiosTimeGet: {
            JournalEvent e = BiosEvent("BIOS_TIME_GET");
            if (Injection inj = Injected(FaultOp::BiosTime, ""))
                return Finish(e, inj.fault->err, inj);
            // A nonzero bios_clock fixes the reported time, so runs give the same bytes; otherwise
            // the host clock is used.
            const time_t now = cfg_.bios_clock != 0 ? static_cast<time_t>(cfg_.bios_clock) : time(nullptr);
            tm utc{};
            gmtime_r(&now, &utc);
            auto *out = static_cast<uint8_t *>(data);
            const int fields[kBiosTimeSize] = {utc.tm_sec, utc.tm_min, utc.tm_hour, utc.tm_mday,
                                               utc.tm_mon + 1, utc.tm_year % 100, utc.tm_wday};
            for (size_t i = 0; i < kBiosTimeSize; ++i)
                out[i] = static_cast<uint8_t>(fields[i]);
            e.Str("time", HexBytes(out, kBiosTimeSize));
            return Finish(e, 0, {});
        }
        default:
            Record(BiosEvent("ioctl").Str("cmd", CmdHex(cmd)).Str("result", "ENOTTY"));
            return -ENOTTY;
        }
    }

    // The run is cleared before it is appended, so the Record calls that flush never see it twice.
    void FlushWrites()
    {
        if (!pending_)
            return;
        PendingRun p = *pending_;
        pending_.reset();
        JournalEvent e = DevEvent(p.write ? "write" : "read", p.dev);
        e.Num("offset", p.offset).Num("length", p.length).Num("calls", p.calls);
        if (p.unerased)
            e.Num("unerased", p.unerased).Num("unerased_offset", p.unerased_offset);
        journal_.Append(e.Str("result", "ok"));
    }

    void Sync() { msync(image_, cfg_.layout.flash_size, MS_SYNC); }

private:
    static JournalEvent Event(std::string_view name) { return JournalEvent(name); }

    static std::string CmdHex(unsigned cmd)
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", cmd);
        return hex;
    }

    static const char *RequestName(unsigned cmd)
    {
        switch (cmd) {
        case MEMGETINFO:
            return "MEMGETINFO";
        case MEMERASE:
            return "MEMERASE";
        case MEMLOCK:
            return "MEMLOCK";
        case MEMUNLOCK:
            return "MEMUNLOCK";
        case kIocModifyPartSize:
            return "MODIFY_PART_SIZE";
        case kIocModifyFisEntry:
            return "MODIFY_FIS_ENTRY";
        case kIocMsysFormat:
            return "MSYS_FORMAT";
        case kIocMsysPartition:
            return "MSYS_PARTITION";
        case kIocMsysLayout:
            return "MSYS_LAYOUT";
        default:
            return "ioctl";
        }
    }

    // Extends the pending run or starts a new one.
    void AddToRun(bool write, size_t dev, uint64_t off, uint64_t n, uint64_t unerased, uint64_t unerased_offset)
    {
        // Runs join only when they go the same way, on the same device, and continue exactly where
        // the last ended: writes of 512 bytes at 0 and then at 512 make one event with length 1024
        // and calls 2.
        if (pending_ && pending_->write == write && pending_->dev == dev && pending_->offset + pending_->length == off) {
            pending_->length += n;
            ++pending_->calls;
            // The offset of the first unerased byte is kept from the earliest call that had one.
            if (unerased && !pending_->unerased)
                pending_->unerased_offset = unerased_offset;
            pending_->unerased += unerased;
            return;
        }
        FlushWrites();
        pending_ = PendingRun{write, dev, off, n, 1, unerased, unerased_offset};
    }

    // NOR programming can only clear bits. Returns how many of the bytes were
    // not erased before (*first: the flash offset of the first).
    uint64_t Program(uint64_t at, const char *buf, size_t n, uint64_t *first)
    {
        // Programming ANDs each byte: 0xF0 programmed with 0x0F leaves 0x00. A byte counts as
        // unerased when it was not 0xFF before.
        uint8_t *dst = image_ + at;
        uint64_t unerased = 0;
        for (size_t i = 0; i < n; ++i) {
            if (dst[i] != 0xFF && unerased++ == 0)
                *first = at + i;
            dst[i] &= static_cast<uint8_t>(buf[i]);
        }
        return unerased;
    }

    // Sets the flash bytes to 0xFF, except the bits that no longer erase;
    // their events go to *stuck, to follow the erase's own.
    void EraseBytes(size_t dev, uint64_t at, uint64_t len, std::vector<JournalEvent> *stuck)
    {
        // After the fill, a stuck byte loses its mask bits again: a mask of 0x01 leaves it at
        // 0xFE. Stuck bits are numbered in the plan after the faults and the corruptions.
        std::memset(image_ + at, 0xFF, len);
        for (size_t i = 0; i < stuck_at_.size(); ++i) {
            const uint64_t b = stuck_at_[i];
            if (b < at || b >= at + len)
                continue;
            image_[b] &= static_cast<uint8_t>(~cfg_.stuck[i].mask);
            stuck->push_back(DevEvent("stuck", dev)
                                 .Num("offset", b - windows_[dev].start)
                                 .Num("flash", b)
                                 .Num("value", image_[b])
                                 .Str("result", "ok")
                                 .Bool("fault", true)
                                 .Num("plan", cfg_.faults.size() + cfg_.corruptions.size() + i));
        }
    }

    JournalEvent BiosEvent(std::string_view name) { return Event(name).Str("dev", kBiosName); }

    static uint32_t Le32(const uint8_t *p)
    {
        // Little-endian, whatever the host's byte order, because the records are copied raw from
        // the caller.
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }

    static std::string HexBytes(const uint8_t *p, size_t n)
    {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        out.reserve(2 * n);
        for (size_t i = 0; i < n; ++i) {
            out += digits[p[i] >> 4];
            out += digits[p[i] & 15];
        }
        return out;
    }

    // The data a partition holds reaches as far as its furthest write since
    // it was last erased there (the MSys flash's layout request reports it).
    void NoteData(size_t dev, uint64_t end)
    {
        data_lengths_[dev] = static_cast<uint32_t>(std::max<uint64_t>(data_lengths_[dev], end));
    }

    void NoteErased(size_t dev, uint64_t start, uint64_t length)
    {
        // A data length shrinks only when the erase starts below it and reaches it: with a length
        // of 10000, erasing 4096 bytes at 8192 leaves 8192, while erasing 4096 bytes at 0 changes
        // nothing.
        if (start < data_lengths_[dev] && start + length >= data_lengths_[dev])
            data_lengths_[dev] = static_cast<uint32_t>(start);
    }

    // The MSys flash's layout requests (their true sizes, see kernel_server.h).
    int MsysRequest(unsigned cmd, void *data)
    {
        // The whole flash counted in erase blocks, the unit of the MSys requests.
        const uint32_t units = cfg_.layout.flash_size / cfg_.layout.erase_size;
        const std::string &name = cfg_.layout.parts[0].name;
        if (cmd == kIocMsysFormat) {
            uint32_t asked = 0;
            std::memcpy(&asked, data, sizeof asked);
            JournalEvent e = DevEvent("MSYS_FORMAT", 0).Num("units", asked);
            if (Injection inj = Injected(FaultOp::MsysFormat, name))
                return Finish(e, inj.fault->err, inj);
            // The format must name the full unit count; any other number gives EINVAL and leaves
            // the flash untouched.
            if (asked != units)
                return Finish(e, EINVAL, {});
            if (AnyLocked(0, cfg_.layout.flash_size))
                return Finish(e, EROFS, {});
            // Formatting erases the whole flash and leaves it undivided.
            std::vector<JournalEvent> stuck;
            // After formatting, every window and data length is zero until a partition request
            // divides the flash again.
            EraseBytes(0, 0, cfg_.layout.flash_size, &stuck);
            for (size_t i = 0; i < windows_.size(); ++i) {
                windows_[i] = {0, 0};
                data_lengths_[i] = 0;
            }
            msys_undivided_ = true;
            const int rc = Finish(e, 0, {});
            for (const JournalEvent &b : stuck)
                Record(b);
            return rc;
        }
        if (cmd == kIocMsysPartition) {
            int32_t counts[kMsysParts];
            std::memcpy(counts, data, sizeof counts);
            std::string text;
            for (int32_t c : counts)
                text += (text.empty() ? "" : ",") + std::to_string(c);
            JournalEvent e = DevEvent("MSYS_PARTITION", 0).Str("units", text);
            if (Injection inj = Injected(FaultOp::MsysPartition, name))
                return Finish(e, inj.fault->err, inj);
            // A freshly formatted flash is divided once, into partitions of
            // at least one unit that fit it.
            uint64_t total = 0;
            for (int32_t c : counts)
                total += c > 0 ? static_cast<uint64_t>(c) : uint64_t{units} + 1;
            if (!msys_undivided_ || total > units)
                return Finish(e, EINVAL, {});
            uint32_t at = 0;
            // Windows are laid end to end from flash offset 0 in request order; data lengths stay
            // at the zero the format left.
            for (size_t i = 0; i < kMsysParts; ++i) {
                const uint32_t size = static_cast<uint32_t>(counts[i]) * cfg_.layout.erase_size;
                windows_[i] = {at, size};
                at += size;
            }
            msys_undivided_ = false;
            return Finish(e, 0, {});
        }
        JournalEvent e = DevEvent("MSYS_LAYOUT", 0);
        if (Injection inj = Injected(FaultOp::MsysLayout, name))
            return Finish(e, inj.fault->err, inj);
        // Reports each partition's window size and the data length NoteData and NoteErased keep,
        // in request order.
        uint32_t pairs[kMsysParts][2];
        for (size_t i = 0; i < kMsysParts; ++i) {
            pairs[i][0] = windows_[i].size;
            pairs[i][1] = data_lengths_[i];
        }
        std::memcpy(data, pairs, sizeof pairs);
        return Finish(e, 0, {});
    }

    JournalEvent DevEvent(std::string_view name, size_t dev)
    {
        JournalEvent e = Event(name);
        e.Str("dev", "mtd" + std::to_string(dev)).Str("part", cfg_.layout.parts[dev].name);
        return e;
    }

    // Events go out in the order they happen: a pending run of writes first.
    void Record(const JournalEvent &e)
    {
        // Flushing first puts any pending read or write run ahead of this event in the journal.
        FlushWrites();
        journal_.Append(e);
    }

    // The fault plan's item for this request, if any. Every request of an
    // operation that reaches the flash counts, whatever its arguments.
    Injection Injected(FaultOp op, const std::string &part)
    {
        // Two counters advance per request: one for the operation on this partition, and one for
        // the operation on any partition. Calls that pass no partition use a single counter.
        uint64_t &n = counters_[{op, part}];
        ++n;
        uint64_t any = 0;
        if (!part.empty()) {
            uint64_t &a = counters_[{op, std::string()}];
            ++a;
            any = a;
        } else {
            any = n;
        }
        for (size_t i = 0; i < cfg_.faults.size(); ++i) {
            const Fault &f = cfg_.faults[i];
            if (f.op != op)
                continue;
            // A fault with no partition counts every request of its operation, one with a
            // partition only requests on it. With nth 2 and count 1 only the second request fails;
            // with count 0 every request from the second on fails. The first matching fault in
            // plan order wins.
            const uint64_t seen = f.part.empty() ? any : (f.part == part ? n : 0);
            if (seen == 0 || seen < f.nth)
                continue;
            if (f.count == 0 || seen < static_cast<uint64_t>(f.nth) + f.count)
                return Injection{&f, i};
        }
        return {};
    }

    bool AnyLocked(uint64_t at, uint64_t len) const
    {
        const uint32_t eb = cfg_.layout.erase_size;
        // The block range includes both ends: with 0x10000 blocks, 0x10000 bytes at 0x18000 check
        // blocks 1 and 2.
        for (uint64_t b = at / eb; b <= (at + len - 1) / eb; ++b)
            if (locks_[b])
                return true;
        return false;
    }

    void SetLocks(uint64_t at, uint64_t len, bool locked)
    {
        const uint32_t eb = cfg_.layout.erase_size;
        // Only whole blocks inside the range change; callers pass ranges that CheckRange has
        // aligned, or whole partitions.
        for (uint64_t b = at / eb; b < (at + len) / eb; ++b)
            locks_[b] = locked;
    }

    // The checks of the kernel's erase and lock paths: the range inside the
    // device (an empty range then does nothing), and both ends on erase-block
    // boundaries.
    int CheckRange(const Window &w, const erase_info_user &r) const
    {
        // Written as a subtraction so that start plus length cannot overflow; a start at the end
        // fails even with zero length.
        if (r.start >= w.size || r.length > w.size - r.start)
            return EINVAL;
        if (r.length == 0)
            return 0;
        const uint32_t eb = cfg_.layout.erase_size;
        // Alignment is judged on the flash address: a window at 0x20000 with 0x10000 blocks
        // accepts a start of 0x10000, since 0x30000 is on a boundary.
        if ((w.start + r.start) % eb != 0 || r.length % eb != 0)
            return EINVAL;
        return 0;
    }

    // Returns the errno negated for FUSE, or 0 on success, after journaling the result.
    int Finish(JournalEvent e, int err, Injection inj)
    {
        e.Str("result", err ? ErrnoName(err) : "ok");
        if (inj)
            e.Bool("fault", true).Num("plan", inj.plan);
        Record(e);
        return -err;
    }

    int GetInfo(size_t dev, mtd_info_user *info)
    {
        const Window w = windows_[dev];
        JournalEvent e = DevEvent("MEMGETINFO", dev);
        if (Injection inj = Injected(FaultOp::GetInfo, cfg_.layout.parts[dev].name))
            return Finish(e, inj.fault->err, inj);
        std::memset(info, 0, sizeof *info);
        info->type = MTD_NORFLASH;
        info->flags = MTD_CAP_NORFLASH;
        info->size = w.size;
        info->erasesize = cfg_.layout.erase_size;
        // NOR flash programs single bytes, so the write unit is 1.
        info->writesize = 1;
        e.Num("size", w.size).Num("erasesize", cfg_.layout.erase_size);
        return Finish(e, 0, {});
    }

    int Erase(size_t dev, const erase_info_user &r)
    {
        const Window w = windows_[dev];
        JournalEvent e = DevEvent("MEMERASE", dev);
        e.Num("start", r.start).Num("length", r.length).Num("flash", uint64_t{w.start} + r.start);
        // The fault counter advances before the range checks, so invalid requests count toward the
        // plan too.
        const Injection inj = Injected(FaultOp::Erase, cfg_.layout.parts[dev].name);
        if (inj && inj.fault->kind == FaultKind::Fail)
            return Finish(e, inj.fault->err, inj);
        if (int err = CheckRange(w, r))
            return Finish(e, err, {});
        if (r.length == 0)
            return Finish(e, 0, {});
        const uint64_t at = uint64_t{w.start} + r.start;
        if (AnyLocked(at, r.length))
            return Finish(e, EROFS, {});
        std::vector<JournalEvent> stuck;
        int rc = 0;
        if (inj) {
            // The erase stopped half-way: what it reached is erased.
            e.Num("erased", r.length / 2);
            EraseBytes(dev, at, r.length / 2, &stuck);
            NoteErased(dev, r.start, r.length / 2);
            rc = Finish(e, inj.fault->err, inj);
        } else {
            EraseBytes(dev, at, r.length, &stuck);
            NoteErased(dev, r.start, r.length);
            rc = Finish(e, 0, {});
        }
        for (const JournalEvent &b : stuck)
            Record(b);
        return rc;
    }

    int Lock(size_t dev, const erase_info_user &r, bool lock)
    {
        const Window w = windows_[dev];
        JournalEvent e = DevEvent(lock ? "MEMLOCK" : "MEMUNLOCK", dev);
        e.Num("start", r.start).Num("length", r.length).Num("flash", uint64_t{w.start} + r.start);
        // Unlocking needs no unlocked range, and locking an already locked block succeeds.
        if (Injection inj = Injected(lock ? FaultOp::Lock : FaultOp::Unlock, cfg_.layout.parts[dev].name))
            return Finish(e, inj.fault->err, inj);
        if (int err = CheckRange(w, r))
            return Finish(e, err, {});
        SetLocks(uint64_t{w.start} + r.start, r.length, lock);
        return Finish(e, 0, {});
    }

    int Resize(size_t dev, const uint8_t *arg)
    {
        uint32_t start = 0;
        uint32_t size = 0;
        std::memcpy(&start, arg, 4);
        std::memcpy(&size, arg + 4, 4);
        Window &w = windows_[dev];
        JournalEvent e = DevEvent("MODIFY_PART_SIZE", dev);
        e.Num("start", start).Num("size", size).Num("old_start", w.start).Num("old_size", w.size);
        if (Injection inj = Injected(FaultOp::Resize, cfg_.layout.parts[dev].name))
            return Finish(e, inj.fault->err, inj);
        const uint32_t eb = cfg_.layout.erase_size;
        const uint32_t flash = cfg_.layout.flash_size;
        // The new window must be non-empty, block-aligned and inside the flash; it may overlap
        // other windows.
        if (size == 0 || start % eb != 0 || size % eb != 0 || start >= flash || size > flash - start)
            return Finish(e, EINVAL, {});
        // Only the window moves; the data length and block locks stay as they were.
        w = {start, size};
        return Finish(e, 0, {});
    }

    // Finds the named record in the FIS directory partition and rewrites its
    // start, size and data length in place, as the kernel's erase-and-program
    // of the directory block would leave it. The kernel does that on its
    // own, past the block locks that guard user requests (a device that
    // ships with its directory locked still takes the request; the updater
    // unlocks only the partitions it writes): the journal notes a locked
    // block.
    int RewriteFis(size_t dev, const uint8_t *arg)
    {
        // One byte more than the field, so the name is terminated even when the field is full.
        char name[kFisNameSize + 1] = {};
        std::memcpy(name, arg, kFisNameSize);
        uint32_t start = 0;
        uint32_t size = 0;
        uint32_t datalen = 0;
        std::memcpy(&start, arg + 16, 4);
        std::memcpy(&size, arg + 20, 4);
        std::memcpy(&datalen, arg + 24, 4);
        const size_t name_len = strnlen(name, kFisNameSize);
        JournalEvent e = DevEvent("MODIFY_FIS_ENTRY", dev);
        e.Str("name", std::string_view(name, name_len)).Num("start", start).Num("size", size).Num("datalen", datalen);
        // The fault counter is keyed by the partition named in the request, not by the directory
        // device.
        if (Injection inj = Injected(FaultOp::Fis, std::string(name, name_len)))
            return Finish(e, inj.fault->err, inj);
        // The request belongs on the directory's own device, and names a
        // partition with a terminated name.
        if (cfg_.layout.parts[dev].name != kFisDirectoryName || name_len == 0 || name_len >= kFisNameSize)
            return Finish(e, EINVAL, {});
        const Window w = windows_[dev];
        // Records are scanned in order until one does not fit or its first byte is 0xFF, an erased
        // slot that ends the directory.
        for (uint64_t off = 0; off + kFisRecordSize <= w.size; off += kFisRecordSize) {
            uint8_t *rec = image_ + w.start + off;
            if (rec[0] == 0xFF)
                break;
            // The stored name must have exactly the requested length and bytes, so one name being
            // a prefix of another does not match.
            if (strnlen(reinterpret_cast<const char *>(rec), kFisNameSize) != name_len ||
                std::memcmp(rec, name, name_len) != 0)
                continue;
            if (AnyLocked(w.start + off, kFisRecordSize))
                e.Bool("locked", true);
            e.Num("record", off / kFisRecordSize);
            // Start, size and data length are stored little-endian at record offsets 16, 24 and
            // 32.
            for (int i = 0; i < 4; ++i) {
                rec[16 + i] = static_cast<uint8_t>(start >> (8 * i));
                rec[24 + i] = static_cast<uint8_t>(size >> (8 * i));
                rec[32 + i] = static_cast<uint8_t>(datalen >> (8 * i));
            }
            return Finish(e, 0, {});
        }
        return Finish(e, ENOENT, {});
    }

    const KernelConfig cfg_;
    JournalWriter journal_;
    uint8_t *image_ = nullptr;
    std::vector<Window> windows_;
    std::vector<uint32_t> data_lengths_;  // per device, see NoteData
    bool msys_undivided_ = false;         // formatted, not yet partitioned
    std::vector<bool> locks_;
    std::vector<uint32_t> corrupt_used_;
    std::vector<uint64_t> stuck_at_;  // flash offsets of cfg_.stuck
    std::map<std::pair<FaultOp, std::string>, uint64_t> counters_;
    std::optional<PendingRun> pending_;
    std::map<uint64_t, Handle> handles_;
    uint64_t next_fh_ = 1;
    int install_count_ = 0;
    int dyn_module_ = 0;
};

// The Kernel passed to fuse_new, which OpInit returns so that it stays the context's private data.
Kernel *Self() { return static_cast<Kernel *>(fuse_get_context()->private_data); }

void *OpInit(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    // Device files and kernel settings change under the reader: no caching
    // of data or attributes, every read and write reaches this process.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    // O_TRUNC comes with the open instead of as a truncation, so that a real
    // ftruncate can be refused as the device refuses it.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC)
        conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // libfuse makes the value returned from init the private data of later calls; returning it
    // unchanged keeps Self working.
    return fuse_get_context()->private_data;
}

int OpGetAttr(const char *path, struct stat *st, struct fuse_file_info *)
{
    auto node = Self()->Resolve(path);
    if (!node)
        return -ENOENT;
    return Self()->GetAttr(*node, st);
}

int OpReadDir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
              enum fuse_readdir_flags)
{
    auto node = Self()->Resolve(path);
    if (!node)
        return -ENOENT;
    if (!IsDir(node->kind))
        return -ENOTDIR;
    // The dot entries come first, then the same names Resolve accepts.
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string &name : Self()->List(*node))
        fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int OpOpen(const char *path, struct fuse_file_info *fi)
{
    auto node = Self()->Resolve(path);
    if (!node)
        return -ENOENT;
    if (IsDir(node->kind))
        return -EISDIR;
    const bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
    // /proc/mtd is read-only; the settings files accept writes.
    if (writing && node->kind == Kind::ProcMtd)
        return -EACCES;
    // Set per file as well, so that reads and writes bypass the page cache whatever the mount
    // defaults.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->fh = Self()->OpenFile(*node, fi->flags);
    return 0;
}

// Serves a snapshot of text by offset; an offset at or past its end returns 0, as end of file.
int ReadText(const std::string &text, char *buf, size_t size, off_t off)
{
    if (off < 0)
        return -EINVAL;
    if (static_cast<size_t>(off) >= text.size())
        return 0;
    size_t n = std::min(size, text.size() - static_cast<size_t>(off));
    std::memcpy(buf, text.data() + off, n);
    return static_cast<int>(n);
}

int OpRead(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    auto node = Self()->Resolve(path);
    if (!node)
        return -ENOENT;
    switch (node->kind) {
    case Kind::Mtd:
        return Self()->ReadMtd(node->index, buf, size, off);
    case Kind::ProcMtd:
        // The text is rebuilt on every read, so a reader sees the windows and settings as they are
        // now.
        return ReadText(Self()->ProcMtdText(), buf, size, off);
    case Kind::InstallFlag:
    case Kind::DynModule:
        return ReadText(Self()->SettingText(*node), buf, size, off);
    case Kind::Bios:
        return -EINVAL;  // the driver is reached by its requests only
    default:
        return -EISDIR;
    }
}

int OpWrite(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    auto node = Self()->Resolve(path);
    if (!node)
        return -ENOENT;
    if (node->kind == Kind::Mtd)
        return Self()->WriteMtd(node->index, buf, size, off);
    if (node->kind == Kind::Bios)
        return -EINVAL;
    if (IsDir(node->kind))
        return -EISDIR;
    // /proc/mtd is opened only read-only, so in practice only the two settings reach here.
    return Self()->WriteSetting(*node, buf, size);
}

// Opening with O_TRUNC (dd, shell redirection) truncates nothing: it comes
// with the open, not here. A truncation of a device is refused as for any
// character device; a kernel setting ignores it as procfs does.
int OpTruncate(const char *path, off_t, struct fuse_file_info *)
{
    auto node = Self()->Resolve(path);
    if (!node)
        return -ENOENT;
    if (IsDir(node->kind))
        return -EISDIR;
    // Settings accept a truncation and ignore it.
    return node->kind == Kind::Mtd || node->kind == Kind::Bios ? -EINVAL : 0;
}

int OpFlush(const char *, struct fuse_file_info *)
{
    // close() sends a flush, so a run ends in the journal once the writer closes.
    Self()->FlushWrites();
    return 0;
}

int OpRelease(const char *, struct fuse_file_info *fi)
{
    Self()->FlushWrites();
    Self()->ReleaseFile(fi->fh);
    return 0;
}

int OpFsync(const char *, int, struct fuse_file_info *)
{
    Self()->FlushWrites();
    Self()->Sync();
    return 0;
}

int OpUtimens(const char *path, const struct timespec[2], struct fuse_file_info *)
{
    // Lets touch and similar tools succeed on any existing path without changing anything.
    return Self()->Resolve(path) ? 0 : -ENOENT;
}

int OpIoctl(const char *path, unsigned int cmd, void *, struct fuse_file_info *fi, unsigned int flags, void *data)
{
    // Requests on a directory are refused before any path lookup.
    if (flags & FUSE_IOCTL_DIR)
        return -ENOTTY;
    auto node = Self()->Resolve(path);
    if (!node)
        return -ENOENT;
    if (node->kind == Kind::Bios)
        return Self()->BiosIoctl(fi->fh, cmd, data);
    if (node->kind != Kind::Mtd)
        return -ENOTTY;
    return Self()->Ioctl(node->index, fi->fh, cmd, data);
}

struct FuseArgs {
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    // Frees the arguments on every return path of RunKernelServer.
    ~FuseArgs() { fuse_opt_free_args(&args); }
};

// A negative descriptor means no starter is waiting. Closing after the write gives the starter end
// of file, which ends its read loop.
void Report(int fd, std::string_view text)
{
    if (fd < 0)
        return;
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.remove_prefix(static_cast<size_t>(n));
    }
    close(fd);
}

}  // namespace

// Opens the image and journal before mounting so that their errors reach the starter as "ERR"
// lines; "OK" is sent only once the mount and the signal handlers are in place. Returns the
// process's exit code.
int RunKernelServer(const KernelConfig &config, const std::string &mountpoint, int ready_fd)
{
    Kernel kernel(config);
    if (std::string err = kernel.Open(); !err.empty()) {
        std::fprintf(stderr, "varnkernel: %s\n", err.c_str());
        Report(ready_fd, "ERR " + err + "\n");
        return 1;
    }

    struct fuse_operations ops {};
    ops.init = OpInit;
    ops.getattr = OpGetAttr;
    ops.readdir = OpReadDir;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.truncate = OpTruncate;
    ops.flush = OpFlush;
    ops.release = OpRelease;
    ops.fsync = OpFsync;
    ops.utimens = OpUtimens;
    ops.ioctl = OpIoctl;

    FuseArgs fa;
    // allow_other lets processes other than the server's user open the device files.
    for (const char *arg : {"varnkernel", "-o", "fsname=varnkernel,subtype=varnkernel,allow_other"})
        fuse_opt_add_arg(&fa.args, arg);
    struct fuse *fuse = fuse_new(&fa.args, &ops, sizeof ops, &kernel);
    if (!fuse) {
        Report(ready_fd, "ERR fuse_new failed\n");
        return 1;
    }
    if (fuse_mount(fuse, mountpoint.c_str()) != 0) {
        fuse_destroy(fuse);
        Report(ready_fd, "ERR cannot mount at " + mountpoint + "\n");
        return 1;
    }
    struct fuse_session *se = fuse_get_session(fuse);
    int rc = 1;
    if (fuse_set_signal_handlers(se) == 0) {
        Report(ready_fd, "OK\n");
        // A stop by signal is the normal end; libfuse reports it as the
        // signal's number.
        const int r = fuse_loop(fuse);
        // A return of 0 or one of SIGTERM, SIGINT and SIGHUP gives exit code 0, which
        // KernelServer::Stop reports as a clean stop.
        rc = (r == 0 || std::abs(r) == SIGTERM || std::abs(r) == SIGINT || std::abs(r) == SIGHUP) ? 0 : 1;
        fuse_remove_signal_handlers(se);
    } else {
        Report(ready_fd, "ERR cannot set signal handlers\n");
    }
    // Runs on both paths, so the mount is taken down even when the signal handlers could not be
    // set.
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    return rc;
}

}  // namespace simkernel
