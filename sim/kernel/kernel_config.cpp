/*
 * Converts a kernel server's run settings to and from their line-based text and checks them before
 * a run. Parse reads directives one line at a time into a fresh KernelConfig, ToText writes the
 * same directives back, and Validate checks what Parse does not: that the partitions named by
 * faults, corruptions, stuck bits and locks exist, and the MSys layout's shape. The kOps table is
 * the one map between FaultOp values and their names, and Hex and ParseNumber agree on 0x-prefixed
 * hex so written numbers parse again.
 */
#include "kernel_config.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

namespace simkernel {

namespace {

// Serves both FaultOpName and ParseFaultOp, so a name written by one is read back by the other; a
// FaultOp left out of it prints as "?" and cannot be parsed.
constexpr std::array<std::pair<FaultOp, std::string_view>, 15> kOps{{
    {FaultOp::GetInfo, "getinfo"},
    {FaultOp::Erase, "erase"},
    {FaultOp::Lock, "lock"},
    {FaultOp::Unlock, "unlock"},
    {FaultOp::Read, "read"},
    {FaultOp::Write, "write"},
    {FaultOp::Resize, "resize"},
    {FaultOp::Fis, "fis"},
    {FaultOp::InstallFlag, "install_flag"},
    {FaultOp::MsysFormat, "msys_format"},
    {FaultOp::MsysPartition, "msys_partition"},
    {FaultOp::MsysLayout, "msys_layout"},
    {FaultOp::BiosCommand, "bios_command"},
    {FaultOp::BiosSchedule, "bios_schedule"},
    {FaultOp::BiosTime, "bios_time"},
}};

std::string Hex(uint64_t v)
{
    char buf[32];
    // Lowercase hex with a 0x prefix, which ParseNumber reads as base 16: 65536 becomes "0x10000".
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Splits off the next blank-separated word.
std::string_view NextWord(std::string_view &rest)
{
    // After the call rest starts at the blank that ended the word, so the next call skips it; with
    // only blanks left both rest and the result are empty, which ParseNumber then rejects.
    size_t b = rest.find_first_not_of(" \t");
    if (b == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(b);
    size_t e = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, e);
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
    return word;
}

std::string_view Trim(std::string_view s)
{
    // Carriage returns are trimmed too, so a file with CRLF line ends parses.
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

template <typename T>
bool ParseNumber(std::string_view text, T *out)
{
    int base = 10;
    // The prefix needs at least one digit after it: "0x" alone is read in base 10 and fails on the
    // x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return false;
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // The whole text must be a number: "12k" fails, and so does a value that does not fit T, such
    // as 256 for the uint8_t XOR mask.
    if (ec != std::errc{} || end != text.data() + text.size())
        return false;
    *out = v;
    return true;
}

}  // namespace

std::string_view FaultOpName(FaultOp op)
{
    for (const auto &[o, name] : kOps)
        if (o == op)
            return name;
    return "?";
}

bool IsBiosOp(FaultOp op)
{
    return op == FaultOp::BiosCommand || op == FaultOp::BiosSchedule || op == FaultOp::BiosTime;
}

bool ParseFaultOp(std::string_view text, FaultOp *op)
{
    for (const auto &[o, name] : kOps)
        if (name == text) {
            *op = o;
            return true;
        }
    return false;
}

std::string ErrnoName(int err)
{
    // strerrorname_np gives a null pointer for a number it has no name for, which then prints as
    // decimal.
    if (const char *name = strerrorname_np(err))
        return name;
    return std::to_string(err);
}

int ParseErrno(std::string_view text)
{
    int n = 0;
    // A number is taken as it stands, without checking that it names an errno; zero and negative
    // numbers count as unknown.
    if (ParseNumber(text, &n))
        return n > 0 ? n : 0;
    for (int e = 1; e < 256; ++e) {
        const char *name = strerrorname_np(e);
        if (name && text == name)
            return e;
    }
    return 0;
}

KernelConfig KernelConfig::ForModel(FlashModel model, std::string image, std::string journal)
{
    KernelConfig c;
    c.image = std::move(image);
    c.journal = std::move(journal);
    c.layout = PresetLayout(model);
    c.dyn_module = model == FlashModel::UsbBoot ? 1 : 0;
    c.msys = model == FlashModel::MSys;
    return c;
}

std::string KernelConfig::ToText() const
{
    std::string t;
    // Image, journal, bios, bios_clock and msys are written only when they differ from the
    // defaults that Parse starts from.
    if (!image.empty())
        t += "image " + image + "\n";
    if (!journal.empty())
        t += "journal " + journal + "\n";
    t += "flash_size " + Hex(layout.flash_size) + "\n";
    t += "erase_size " + Hex(layout.erase_size) + "\n";
    for (const Partition &p : layout.parts)
        t += "part " + Hex(p.start) + " " + Hex(p.size) + " " + Hex(p.data_length) + " " + p.name + "\n";
    t += "dyn_module " + std::to_string(dyn_module) + "\n";
    t += "install_flag " + std::to_string(install_flag) + "\n";
    for (const Fault &f : faults) {
        const std::string when = std::to_string(f.nth) + " " + std::to_string(f.count);
        switch (f.kind) {
        case FaultKind::Fail:
            t += "fail " + std::string(FaultOpName(f.op)) + " " + when + " " + ErrnoName(f.err);
            break;
        case FaultKind::Short:
            // A short fault carries no op or errno: Parse fixes its op to write and reads no errno
            // for it.
            t += "short " + when;
            break;
        case FaultKind::Partial:
            t += "partial " + std::string(FaultOpName(f.op)) + " " + when + " " + ErrnoName(f.err);
            break;
        }
        if (!f.part.empty())
            t += " " + f.part;
        t += "\n";
    }
    for (const ReadCorruption &c : corruptions)
        t += "corrupt " + Hex(c.offset) + " " + Hex(c.xor_mask) + " " + std::to_string(c.times) + " " +
             c.part + "\n";
    for (const StuckBits &b : stuck)
        t += "stuck " + Hex(b.offset) + " " + Hex(b.mask) + " " + b.part + "\n";
    for (const std::string &name : locked)
        t += "locked " + name + "\n";
    if (!bios)
        t += "bios 0\n";
    if (bios_clock != 0)
        t += "bios_clock " + std::to_string(bios_clock) + "\n";
    if (msys)
        t += "msys 1\n";
    return t;
}

std::string KernelConfig::Parse(std::string_view text, KernelConfig *out)
{
    KernelConfig c;
    c.layout.parts.clear();
    int lineno = 0;
    // Line numbers count every line, blank and comment lines too, so the number in an error
    // matches the file.
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++lineno;
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        std::string_view rest = line;
        std::string_view key = NextWord(rest);
        auto bad = [&](std::string_view why) {
            return "line " + std::to_string(lineno) + ": " + std::string(why) + ": " + std::string(line);
        };
        bool ok = true;
        if (key == "image") {
            c.image = std::string(Trim(rest));
        } else if (key == "journal") {
            c.journal = std::string(Trim(rest));
        } else if (key == "flash_size") {
            ok = ParseNumber(NextWord(rest), &c.layout.flash_size);
        } else if (key == "erase_size") {
            ok = ParseNumber(NextWord(rest), &c.layout.erase_size);
        } else if (key == "part") {
            Partition p;
            ok = ParseNumber(NextWord(rest), &p.start) && ParseNumber(NextWord(rest), &p.size) &&
                 ParseNumber(NextWord(rest), &p.data_length);
            p.name = std::string(Trim(rest));
            c.layout.parts.push_back(std::move(p));
        } else if (key == "dyn_module") {
            ok = ParseNumber(NextWord(rest), &c.dyn_module);
        } else if (key == "install_flag") {
            ok = ParseNumber(NextWord(rest), &c.install_flag);
        } else if (key == "fail" || key == "short" || key == "partial") {
            Fault f;
            // short takes no OP word: "short 3 2 rd.gz" makes write requests 3 and 4 of rd.gz
            // short.
            f.kind = key == "fail" ? FaultKind::Fail : key == "short" ? FaultKind::Short : FaultKind::Partial;
            if (f.kind == FaultKind::Short)
                f.op = FaultOp::Write;
            else
                ok = ParseFaultOp(NextWord(rest), &f.op);
            // nth is 1-based, so 0 is malformed. Tracing "fail erase 2 0 EIO zImage": op Erase,
            // nth 2, count 0 (every erase from the second on), err EIO, part "zImage".
            ok = ok && ParseNumber(NextWord(rest), &f.nth) && ParseNumber(NextWord(rest), &f.count) && f.nth > 0;
            if (ok && f.kind != FaultKind::Short) {
                // An errno that is unknown or not positive parses as 0 and makes the line
                // malformed.
                f.err = ParseErrno(NextWord(rest));
                ok = f.err > 0;
            }
            // Whatever is left is the partition name; an empty one means any partition.
            f.part = std::string(Trim(rest));
            c.faults.push_back(std::move(f));
        } else if (key == "corrupt") {
            ReadCorruption r;
            ok = ParseNumber(NextWord(rest), &r.offset) && ParseNumber(NextWord(rest), &r.xor_mask) &&
                 ParseNumber(NextWord(rest), &r.times);
            r.part = std::string(Trim(rest));
            c.corruptions.push_back(std::move(r));
        } else if (key == "stuck") {
            StuckBits b;
            // A zero mask would stick no bits, so it is rejected.
            ok = ParseNumber(NextWord(rest), &b.offset) && ParseNumber(NextWord(rest), &b.mask) && b.mask != 0;
            b.part = std::string(Trim(rest));
            c.stuck.push_back(std::move(b));
        } else if (key == "locked") {
            c.locked.emplace_back(Trim(rest));
        } else if (key == "bios" || key == "msys") {
            int on = 0;
            // Only 0 and 1 are accepted; the flag is set before the check, but a malformed line
            // returns before the config is used.
            ok = ParseNumber(NextWord(rest), &on) && (on == 0 || on == 1);
            (key == "bios" ? c.bios : c.msys) = on == 1;
        } else if (key == "bios_clock") {
            ok = ParseNumber(NextWord(rest), &c.bios_clock) && c.bios_clock >= 0;
        } else {
            return bad("unknown directive");
        }
        if (!ok)
            return bad("malformed");
    }
    *out = std::move(c);
    // out is written only on success, so on any error the caller's config stays as it was.
    return {};
}

std::string KernelConfig::Validate() const
{
    if (image.empty())
        return "no flash image";
    if (std::string bad = layout.Validate(); !bad.empty())
        return bad;
    auto known = [this](const std::string &name) { return layout.IndexOf(name) >= 0; };
    if (msys) {
        // Eight partitions dividing the flash from its start, as the
        // partition request lays them.
        uint32_t at = 0;
        // Each start must equal the sum of the sizes before it: with units of 16 KiB, the preset's
        // second partition starts at 32 units, 0x80000.
        for (const Partition &p : layout.parts) {
            if (p.start != at)
                return "an MSys flash's partitions follow each other from its start";
            at += p.size;
        }
        if (layout.parts.size() != kMsysParts)
            return "an MSys flash has " + std::to_string(kMsysParts) + " partitions";
    }
    for (const Fault &f : faults) {
        // install_flag and board controller faults apply to no partition, so naming one is an
        // error.
        if ((f.op == FaultOp::InstallFlag || IsBiosOp(f.op)) && !f.part.empty())
            return "fault " + std::string(FaultOpName(f.op)) + " names a partition";
        // A fis fault's name is the name in the entry a request carries, not a layout partition,
        // so it is not looked up here.
        if (!f.part.empty() && f.op != FaultOp::Fis && f.op != FaultOp::InstallFlag && !known(f.part))
            return "fault on unknown partition \"" + f.part + "\"";
        // Parse always gives short faults the write op, so this catches faults built in code.
        if (f.kind == FaultKind::Short && f.op != FaultOp::Write)
            return "a short " + std::string(FaultOpName(f.op)) + ": only writes can be short";
        if (f.kind == FaultKind::Partial && f.op != FaultOp::Write && f.op != FaultOp::Erase)
            return "a partial " + std::string(FaultOpName(f.op)) + ": only writes and erases can be partial";
    }
    // Corruptions, stuck bits and locks must name a layout partition; an empty name fails unless a
    // partition has that name.
    for (const ReadCorruption &r : corruptions)
        if (!known(r.part))
            return "corruption on unknown partition \"" + r.part + "\"";
    for (const StuckBits &b : stuck)
        if (!known(b.part))
            return "stuck bits on unknown partition \"" + b.part + "\"";
    for (const std::string &name : locked)
        if (!known(name))
            return "unknown locked partition \"" + name + "\"";
    return {};
}

}  // namespace simkernel
